// Helpers for the tests of the gateway and session phases: update packages
// (parsed from text with the program's own parser, or built record by record),
// inventories of their nodes with the run's state of each, node descriptions
// for table comparisons, the boot command frames, and two compact renderings
// of the fake link's timeline.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/inventory.h"
#include "gateway/node_state.h"
#include "package/package.h"
#include "package/parser.h"
#include "tests/support/fake_link.h"
#include "xmodem/xmodem.h"

namespace ktest {

// ------------------------------------------------------------- packages

// The record of the package's node of that name, to change the package before
// a run (its address, its image); throws when the package has none.
inline kestro::Node& package_record(kestro::Package& pkg, std::string_view name) {
    int32_t i = pkg.node_index(name);
    if (i < 0) throw std::invalid_argument("no package node " + std::string(name));
    return pkg.nodes[static_cast<size_t>(i)];
}

// A small package of format 0: ABCd has an image, XYZa has none, QRS1t has
// a five-character name.
inline constexpr std::string_view small_package =
    "[dax_v0]\n"
    "A:ABCd,01,00,ABCd 2.0,IMAGE-ABCd\n"
    "B:XYZa,04,00,XYZa 1.1,\n"
    "n:QRS1t,08,02,QRS1t 3.0,IMG\n"
    "q:pair,ABCd,XYZa\n";

// An update package parsed from text with the program's own parser.
class Package {
   public:
    kestro::Package pkg;
    kestro::Result<void, kestro::PackageError> parse_result;

    explicit Package(std::string_view text = small_package) : parse_result(parse(pkg, text)) {}
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    const kestro::Node* node(std::string_view name) const { return pkg.find_node(name); }
    // The record of that name, to change the package before a run.
    kestro::Node& record(std::string_view name) { return package_record(pkg, name); }

   private:
    static kestro::Result<void, kestro::PackageError> parse(kestro::Package& pkg,
                                                            std::string_view text) {
        pkg.bytes.assign(text.begin(), text.end());
        return kestro::parse_package(pkg);
    }
};

// A package whose records are built directly. Texts and images live in the
// object (as they would in the file buffer).
class TestPackage {
   public:
    kestro::Package pkg;

    // Room for the records of any test, so that pointers to them stay valid.
    explicit TestPackage(uint8_t format_version = 0) {
        pkg.format_version = format_version;
        pkg.nodes.reserve(256);
        pkg.controllers.reserve(64);
        pkg.configurations.reserve(64);
    }
    TestPackage(const TestPackage&) = delete;
    TestPackage& operator=(const TestPackage&) = delete;

    kestro::Node* add_node(std::string_view name, uint32_t addr = 1, std::string_view target = {},
                           std::string_view image = "img", char kind = 'A') {
        kestro::Node n;
        n.set_name(name);
        n.addr = addr;
        n.kind = kind;
        n.target_version = text(target.empty() ? std::string(name) + " 2.0" : std::string(target));
        std::string_view img = text(image);
        n.image = {reinterpret_cast<const uint8_t*>(img.data()), img.size()};
        pkg.add_node(n);
        return &record(name);
    }

    kestro::Controller* add_ctrl(std::string_view name, std::string_view node_name,
                                 std::string_view image) {
        kestro::Controller c;
        c.name = text(name);
        c.node = static_cast<uint32_t>(pkg.node_index(node_name));
        std::string_view img = text(image);
        c.image = {reinterpret_cast<const uint8_t*>(img.data()), img.size()};
        pkg.add_controller(c);
        return &pkg.controllers.back();
    }

    kestro::Configuration* add_config(std::string_view name,
                                      std::initializer_list<std::string_view> nodes) {
        kestro::Configuration c;
        c.name = text(name);
        for (std::string_view n : nodes)
            c.nodes.push_back(static_cast<uint32_t>(pkg.node_index(n)));
        pkg.add_configuration(std::move(c));
        return &pkg.configurations.back();
    }

    const kestro::Node* node(std::string_view name) const { return pkg.find_node(name); }
    // The record of that name, to change the package before a run.
    kestro::Node& record(std::string_view name) { return package_record(pkg, name); }

   private:
    std::deque<std::string> texts_;
    std::string_view text(std::string_view s) { return texts_.emplace_back(s); }
};

// ----------------------------------------------------------- inventories

// A version text as a node reports it (cut to 63 characters).
inline kestro::VersionText version_text(std::string_view text) {
    kestro::VersionText v{};
    text.copy(v.data(), std::min(text.size(), v.size() - 1));
    return v;
}

// The run's state of a node: its flags and the version last read, which is
// also the version the inventory reported unless `prev` is given.
inline kestro::NodeState node_state(uint8_t flags, std::string_view cur = {},
                                    std::optional<std::string_view> prev = std::nullopt) {
    kestro::NodeState s;
    s.flags = flags;
    s.cur_version = version_text(cur);
    s.prev_version = version_text(prev.value_or(cur));
    return s;
}

// An inventory for a run on the package, as yet without lines: room for the
// state of each of its nodes.
inline kestro::Inventory inventory_for(const kestro::Package& pkg) {
    return kestro::Inventory(pkg.nodes.size());
}

// Appends a line naming the package's node of that name (throws when the
// package has none). A node named twice has one state for both lines.
inline kestro::FoundNode& add_known(kestro::Inventory& inv, const kestro::Package& pkg,
                                    std::string_view name) {
    int32_t i = pkg.node_index(name);
    if (i < 0) throw std::invalid_argument("no package node " + std::string(name));
    return inv.add_known(pkg, static_cast<uint32_t>(i));
}

// Appends a line of a node the package does not know, as the inventory query
// describes it.
inline kestro::FoundNode& add_unknown(kestro::Inventory& inv, std::string_view name,
                                      char kind = '!') {
    kestro::Node own;
    own.set_name(name);
    own.kind = kind;
    return inv.add_unknown(own);
}

// An inventory of the package's nodes of those names, in that order, each
// with a state as new.
inline kestro::Inventory inventory_of(const kestro::Package& pkg,
                                      std::initializer_list<std::string_view> names) {
    kestro::Inventory inv = inventory_for(pkg);
    for (std::string_view name : names) add_known(inv, pkg, name);
    return inv;
}

// The state of the first line that names a node of that name; throws when
// no line does.
inline kestro::NodeState& state_of(kestro::Inventory& inv, std::string_view name) {
    for (const kestro::FoundNode& f : inv)
        if (f.node().name() == name) return inv.state(f);
    throw std::invalid_argument("no inventory line for " + std::string(name));
}
inline const kestro::NodeState& state_of(const kestro::Inventory& inv, std::string_view name) {
    for (const kestro::FoundNode& f : inv)
        if (f.node().name() == name) return inv.state(f);
    throw std::invalid_argument("no inventory line for " + std::string(name));
}

inline std::vector<std::string> names(const kestro::Inventory& inv) {
    std::vector<std::string> v;
    for (const auto& f : inv) v.emplace_back(f.node().name());
    return v;
}

// Flag letters: K known, V version read, U up to date, P pending, D updated.
inline std::string flag_letters(uint8_t flags) {
    using namespace kestro;
    std::string s;
    if (flags & NODE_KNOWN) s += 'K';
    if (flags & NODE_VERSION_READ) s += 'V';
    if (flags & NODE_UP_TO_DATE) s += 'U';
    if (flags & NODE_UPDATE_PENDING) s += 'P';
    if (flags & NODE_UPDATED) s += 'D';
    return s;
}

// One line of the inventory with its state: package nodes
// "ABCd [KVP] 'ABCd 1.9'", unknown nodes "a02% t'%' @2,0 ''" (" flags!" when
// their state has any flag); prev_version is shown only when it differs.
inline std::string describe(const kestro::FoundNode& f, const kestro::NodeState& s) {
    char b[256];
    const kestro::Node& n = f.node();
    std::string prev = strcmp(s.prev_version.data(), s.cur_version.data()) == 0
                           ? ""
                           : std::string(" prev '") + s.prev_version.data() + "'";
    if (f.known())
        snprintf(b, sizeof b, "%s [%s] '%s'%s", n.c_name(), flag_letters(s.flags).c_str(),
                 s.cur_version.data(), prev.c_str());
    else
        snprintf(b, sizeof b, "%s t'%c' @%X,%X '%s'%s%s", n.c_name(), n.kind, n.addr, n.sub_addr,
                 s.cur_version.data(), prev.c_str(), s.flags ? " flags!" : "");
    return b;
}

inline std::vector<std::string> describe(const kestro::Inventory& inv) {
    std::vector<std::string> v;
    for (const auto& f : inv) v.push_back(describe(f, inv.state(f)));
    return v;
}

// ------------------------------------------------------------ events

// The phases among the captured events, each with what it is about:
// "unlock", "controller ctrl-1", "protocol 2", "inventory 3",
// "configuration pair" ("configuration" when none matched), "node_update ABCd".
inline std::vector<std::string> phases(const fake::Capture& cap) {
    std::vector<std::string> v;
    for (const std::string& line : cap.lines) {
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
        if (j["type"] != "phase") continue;
        std::string p = j["phase"].get<std::string>();
        for (const auto& [key, value] : j.items()) {
            if (key == "ms" || key == "type" || key == "phase" || value.is_null()) continue;
            p += " " + (value.is_string() ? value.get<std::string>() : value.dump());
        }
        v.push_back(p);
    }
    return v;
}

// ------------------------------------------------------------ link bytes

inline constexpr std::string_view command_prefix = "BOOT_GW_COMMAND:";

// The frame of a boot command, as written to the link.
inline std::string frame(char letter, std::string_view payload = {}) {
    return std::string(command_prefix) + letter + std::string(payload);
}

// Renders bytes readable: printable ASCII as is, the rest as \xNN.
inline std::string printable(std::string_view bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            s += b;
        }
    }
    return s;
}

// How a timeline names each kind of event: the rendering of the bytes
// written, and the words put before the values of the others.
struct TimelineStyle {
    std::string (*write)(std::string_view bytes);
    const char* wait;        // a read that timed out: its time-out
    const char* read_error;  // the error code
    const char* sleep;       // the pause
    const char* timeout;     // set_read_timeout: the value
};

// One entry per event of the fake link, in the given style.
inline std::vector<std::string> render_timeline(const fake::FakeLink& link,
                                                const TimelineStyle& style) {
    std::vector<std::string> v;
    for (const auto& e : link.events) {
        switch (e.kind) {
            case fake::Event::Write:
                v.push_back(style.write(e.bytes));
                break;
            case fake::Event::Timeout:
                v.push_back(style.wait + std::to_string(e.value));
                break;
            case fake::Event::ReadError:
                v.push_back(style.read_error + std::to_string(e.value));
                break;
            case fake::Event::Sleep:
                v.push_back(style.sleep + std::to_string(e.value));
                break;
            case fake::Event::SetTimeout:
                v.push_back(style.timeout + std::to_string(e.value));
                break;
            case fake::Event::Delay:
                v.push_back("delay " + std::to_string(e.value));
                break;
            case fake::Event::Close:
                v.push_back("close");
                break;
        }
    }
    return v;
}

// A write decoded into the frame it carries: "cmd A", "cmd Y 01 00" (boot
// command frames: letter, payload in hex), "block 1", "eot", "can can"
// (XMODEM frames), "write <hex>" (anything else).
inline std::string describe_frame(std::string_view w) {
    if (w.substr(0, command_prefix.size()) == command_prefix && w.size() > command_prefix.size()) {
        std::string s = "cmd ";
        s += w[command_prefix.size()];
        std::string payload = fake::hex(w.substr(command_prefix.size() + 1));
        if (!payload.empty()) s += " " + payload;
        return s;
    }
    if (w.size() == kestro::xm::frame_size && w[0] == kestro::xm::SOH)
        return "block " + std::to_string(static_cast<uint8_t>(w[1]));
    if (w == std::string_view("\x04", 1)) return "eot";
    if (w == "\x18\x18") return "can can";
    return "write " + fake::hex(w);
}

// Writes as decoded frames; "wait 200" (a read that timed out),
// "read error -1", "sleep 600", "timeout 1500", "close".
inline std::vector<std::string> frame_timeline(const fake::FakeLink& link) {
    return render_timeline(link, {describe_frame, "wait ", "read error ", "sleep ", "timeout "});
}

// Writes as "w:<bytes>" (printable); "t200" (read time-out), "e-5" (read
// error), "s100" (sleep), "o3000" (read time-out set), "close".
inline std::vector<std::string> byte_timeline(const fake::FakeLink& link) {
    static constexpr auto written = [](std::string_view w) { return "w:" + printable(w); };
    return render_timeline(link, {+written, "t", "e", "s", "o"});
}

}  // namespace ktest
