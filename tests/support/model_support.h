// Helpers for the tests of the gateway and session phases: update packages
// (parsed from text with the program's own parser, or built record by record),
// inventories that free themselves, node descriptions for table comparisons,
// the boot command frames, and two compact renderings of the fake link's
// timeline.
#pragma once

#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "package/model.h"
#include "package/parser.h"
#include "tests/support/fake_link.h"
#include "util/util.h"
#include "xmodem/xmodem.h"

namespace ktest {

// ------------------------------------------------------------- packages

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
    update_package pkg{};
    int parse_result = 0;

    explicit Package(std::string_view text = small_package) {
        pkg_init(&pkg);
        pkg.data = static_cast<uint8_t*>(util_calloc(text.size() + 1));
        memcpy(pkg.data, text.data(), text.size());
        pkg.size = static_cast<uint32_t>(text.size());
        parse_result = pkg_parse("test.dax", &pkg);
    }
    ~Package() { pkg_release(&pkg); }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    node_entry* node(const char* name) const {
        return static_cast<node_entry*>(list_find(pkg.nodes, name));
    }
};

// A package whose records are built directly; released with pkg_release like
// the program's own. Texts live in the object (as they would in the file buffer).
class TestPackage {
   public:
    update_package pkg{};

    explicit TestPackage(uint8_t format_version = 0) {
        pkg_init(&pkg);
        pkg.format_version = format_version;
    }
    ~TestPackage() { pkg_release(&pkg); }
    TestPackage(const TestPackage&) = delete;
    TestPackage& operator=(const TestPackage&) = delete;

    node_entry* add_node(std::string_view name, uint32_t addr = 1, std::string_view target = {},
                         std::string_view image = "img", char kind = 'A') {
        auto* n = static_cast<node_entry*>(util_calloc(sizeof(node_entry)));
        n->name = text(name);
        n->name_len = static_cast<uint8_t>(name.size());
        n->addr = addr;
        n->kind = kind;
        n->target_version = text(target.empty() ? std::string(name) + " 2.0" : target);
        std::string_view img = texts_.emplace_back(image);
        n->image = reinterpret_cast<const uint8_t*>(img.data());
        n->image_len = static_cast<uint32_t>(img.size());
        list_append(pkg.nodes, n, false);
        return n;
    }

    ctrl_entry* add_ctrl(std::string_view name, node_entry* node, std::string_view image) {
        auto* c = static_cast<ctrl_entry*>(util_calloc(sizeof(ctrl_entry)));
        c->name = text(name);
        c->node = node;
        std::string_view img = texts_.emplace_back(image);
        c->image = reinterpret_cast<const uint8_t*>(img.data());
        c->image_len = static_cast<uint32_t>(img.size());
        list_append(pkg.ctrls, c, false);
        return c;
    }

    config_entry* add_config(std::string_view name, std::initializer_list<node_entry*> nodes) {
        auto* c = static_cast<config_entry*>(util_calloc(sizeof(config_entry)));
        c->name = text(name);
        c->nodes = list_new();
        for (node_entry* n : nodes) list_append(c->nodes, n, false);
        c->node_count = static_cast<uint32_t>(nodes.size());
        list_append(pkg.configs, c, false);
        return c;
    }

   private:
    std::deque<std::string> texts_;
    char* text(std::string_view s) { return texts_.emplace_back(s).data(); }
};

// ----------------------------------------------------------- inventories

// An unknown-node record as the inventory query makes it (owns its name).
inline node_entry* unknown_node(std::string_view name, char kind = '!') {
    auto* n = static_cast<node_entry*>(util_calloc(sizeof(node_entry)));
    n->name = static_cast<char*>(util_calloc(name.size() + 1));
    name.copy(n->name, name.size());
    n->name_len = static_cast<uint8_t>(name.size());
    n->kind = kind;
    return n;
}

// An inventory list, released at the end of the scope as main releases it
// (with its unknown-node records). Either made here, empty or from the given
// nodes, or taken over from the inventory query (which may leave no list).
class Inventory {
   public:
    list_cell* head = nullptr;

    Inventory() : head(list_new()) {}
    explicit Inventory(list_cell* h) : head(h) {}
    Inventory(std::initializer_list<node_entry*> nodes) : head(list_new()) {
        for (node_entry* n : nodes) add(n);
    }
    ~Inventory() { list_free(head, unknown_node_release); }
    Inventory(const Inventory&) = delete;
    Inventory& operator=(const Inventory&) = delete;

    void add(node_entry* n) { list_append(head ? head : (head = list_new()), n, false); }
    std::vector<node_entry*> items() const {
        std::vector<node_entry*> v;
        if (head)
            for (list_cell* c = head->next; c; c = c->next)
                v.push_back(static_cast<node_entry*>(c->item));
        return v;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (const node_entry* n : items()) v.emplace_back(n->name);
        return v;
    }
};

// Flag letters: K known, V version read, U up to date, P pending, D updated.
inline std::string flag_letters(uint8_t flags) {
    std::string s;
    if (flags & NODE_KNOWN) s += 'K';
    if (flags & NODE_VERSION_READ) s += 'V';
    if (flags & NODE_UP_TO_DATE) s += 'U';
    if (flags & NODE_UPDATE_PENDING) s += 'P';
    if (flags & NODE_UPDATED) s += 'D';
    return s;
}

// One node as a line: package nodes "ABCd [KVP] 'ABCd 1.9'", unknown nodes
// "a02% t'%' @2,0 ''"; prev_version is shown only when it differs.
inline std::string describe(const node_entry* n) {
    char b[256];
    std::string prev = strcmp(n->prev_version, n->cur_version) == 0
                           ? ""
                           : std::string(" prev '") + n->prev_version + "'";
    if (n->flags & NODE_KNOWN)
        snprintf(b, sizeof b, "%s [%s] '%s'%s", n->name, flag_letters(n->flags).c_str(),
                 n->cur_version, prev.c_str());
    else
        snprintf(b, sizeof b, "%s t'%c' @%X,%X '%s'%s%s", n->name, n->kind, n->addr, n->sub_addr,
                 n->cur_version, prev.c_str(), n->flags ? " flags!" : "");
    return b;
}

inline std::vector<std::string> describe(const std::vector<node_entry*>& nodes) {
    std::vector<std::string> v;
    for (const node_entry* n : nodes) v.push_back(describe(n));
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
    const char* timeouts;    // set_timeouts: the first value, `between`, the second
    const char* between;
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
            case fake::Event::SetTimeouts:
                v.push_back(style.timeouts + std::to_string(e.value) + style.between +
                            std::to_string(e.value2));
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
    if (w.size() == XM_FRAME && w[0] == XM_SOH)
        return "block " + std::to_string(static_cast<uint8_t>(w[1]));
    if (w == std::string_view("\x04", 1)) return "eot";
    if (w == "\x18\x18") return "can can";
    return "write " + fake::hex(w);
}

// Writes as decoded frames; "wait 200" (a read that timed out),
// "read error -1", "sleep 600", "timeouts 1500/-2", "close".
inline std::vector<std::string> frame_timeline(const fake::FakeLink& link) {
    return render_timeline(link,
                           {describe_frame, "wait ", "read error ", "sleep ", "timeouts ", "/"});
}

// Writes as "w:<bytes>" (printable); "t200" (read time-out), "e-5" (read
// error), "s100" (sleep), "o3000,-1" (time-outs set), "close".
inline std::vector<std::string> byte_timeline(const fake::FakeLink& link) {
    static constexpr auto written = [](std::string_view w) { return "w:" + printable(w); };
    return render_timeline(link, {+written, "t", "e", "s", "o", ","});
}

}  // namespace ktest
