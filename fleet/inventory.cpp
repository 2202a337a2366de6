/*
 * Checks an inventory CSV text, turns its rows into Gateways and collects every problem with its
 * line number instead of stopping at the first. check_inventory passes the CSV reader's own
 * problems to a Checker, then gives it the first record as the header and the rest as rows. A
 * header missing a required column stops the rows from being read. A row becomes a Gateway only
 * when its field count fits and no cell holds a control character; it is kept even if other cells
 * have problems. The Checker keeps maps of names, address keys and resolved places seen so far, so
 * a repeat is reported against the first line that used it.
 */
#include "fleet/inventory.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>

#include "fleet/csv.h"
#include "link/address.h"

namespace kestro::fleet {
namespace {

// Header cells are matched to these names after trimming and lowercasing. Other header columns are
// allowed, and their cells are not read.
constexpr std::array<std::string_view, 5> required_columns = {"name", "link", "address", "package",
                                                              "mode"};
constexpr std::array<std::string_view, 2> optional_columns = {"baud", "flow"};

std::string lower(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Only space, tab, CR and LF are trimmed; a cell of nothing but blanks becomes empty.
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// Bytes below 0x20 and DEL count as control characters; bytes of 0x80 and above, as in UTF-8 text,
// do not.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// "gw-1" and "GW.2" pass. "-gw", "_x", ".hidden", "fleet.json", a name with a space and one longer
// than 64 characters fail.
bool good_name(std::string_view name) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    };
    if (name.empty() || name.size() > 64 || name == "fleet.json") return false;
    if (name.front() == '.' || name.front() == '_' || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), allowed);
}

// The port as written after the host, for the message about it.
std::string port_text(std::string_view address) {
    // Empty when the address cannot be split or has no port.
    auto parts = split_address(address);
    return parts && parts->port ? std::string(*parts->port) : std::string();
}

std::optional<LinkKind> parse_link(std::string_view text) {
    if (text == "serial") return LinkKind::serial;
    if (text == "telnet") return LinkKind::telnet;
    if (text == "rfc2217") return LinkKind::rfc2217;
    return std::nullopt;
}

std::string joined_path(std::string_view folder, std::string_view path) {
    // An absolute path is kept as written. A relative one is joined to the inventory's folder:
    // folder "/inv" and "pkg/a.bin" give "/inv/pkg/a.bin". With an empty folder the path stays
    // relative.
    if (path.starts_with('/') || folder.empty()) return std::string(path);
    std::string joined(folder);
    if (!joined.ends_with('/')) joined += '/';
    return joined + std::string(path);
}

// An IPv4 address written as an IPv6 one (::ffff:1.2.3.4) is the IPv4
// address: a dual-stack socket reaches the same device through either.
Endpoint plain(const Endpoint& e) {
    // Only v4-mapped IPv6 addresses are rewritten. The port is kept, and the IPv4 address is the
    // last 4 of the 16 address bytes.
    if (e.address.ss_family != AF_INET6) return e;
    const auto& six = reinterpret_cast<const sockaddr_in6&>(e.address);
    if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return e;
    Endpoint four;
    auto& in = reinterpret_cast<sockaddr_in&>(four.address);
    in.sin_family = AF_INET;
    in.sin_port = six.sin6_port;
    std::memcpy(&in.sin_addr, six.sin6_addr.s6_addr + 12, 4);
    four.length = sizeof in;
    return four;
}

// A serial device's path with its symbolic links followed and "." and ".."
// taken out, as far as it exists; the rest as written.
std::string device_path(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    // If weakly_canonical fails, the path is only normalised by its text, with no links followed.
    return ec ? std::filesystem::path(path).lexically_normal().string() : resolved.string();
}

class Checker {
   public:
    Checker(std::string_view folder, const PackageCheck& check, const Resolver& resolve)
        : folder_(folder), check_(check), resolve_(resolve) {}

    void header(const CsvRecord& record) {
        // Trimming and lowercasing let " Name " match "name". Missing and repeated columns are all
        // reported against the header's line.
        for (const std::string& f : record.fields) header_.push_back(lower(trimmed(f)));
        for (std::string_view c : required_columns)
            if (column(c) < 0)
                problem(record.line, "the header has no column '" + std::string(c) + "'");
        for (std::string_view c : required_columns)
            if (std::count(header_.begin(), header_.end(), c) > 1)
                problem(record.line, "the header names the column '" + std::string(c) + "' twice");
        for (std::string_view c : optional_columns)
            if (std::count(header_.begin(), header_.end(), c) > 1)
                problem(record.line, "the header names the column '" + std::string(c) + "' twice");
        // Completeness checks presence only. A required column named twice still counts as
        // complete, and rows then read its first occurrence.
        complete_ = std::all_of(required_columns.begin(), required_columns.end(),
                                [&](std::string_view c) { return column(c) >= 0; });
    }
    bool complete() const { return complete_; }

    void row(const CsvRecord& record) {
        const uint32_t line = record.line;
        int needed = 0;
        // needed is one past the highest required column. With the header
        // name,link,address,package,mode,baud, needed is 5, so a row may leave out baud but not
        // mode, and may never have more fields than the header.
        for (std::string_view c : required_columns) needed = std::max(needed, column(c) + 1);
        const auto count = static_cast<int>(record.fields.size());
        if (count > static_cast<int>(header_.size()) || count < needed) {
            problem(line, std::to_string(count) + " fields, but the header has " +
                              std::to_string(header_.size()));
            return;
        }
        // An optional column that is absent, or that lies past the row's last field, reads as an
        // empty cell.
        auto cell = [&](std::string_view c) {
            const int i = column(c);
            return i >= 0 && i < count ? trimmed(record.fields[static_cast<size_t>(i)])
                                       : std::string();
        };
        // Every column is checked before the row is dropped, so each control character problem on
        // the line is reported. Such a row gives no Gateway.
        bool control = false;
        for (auto columns : {std::span<const std::string_view>(required_columns),
                             std::span<const std::string_view>(optional_columns)})
            for (std::string_view c : columns)
                if (has_control_character(cell(c))) {
                    problem(line, std::string(c) + ": control character");
                    control = true;
                }
        if (control) return;

        Gateway g;
        g.line = line;
        g.name = cell("name");
        const std::string link = cell("link");
        g.address = cell("address");
        g.package_cell = cell("package");
        const std::string mode = cell("mode");
        const std::string baud = cell("baud");
        const std::string flow = cell("flow");

        if (!good_name(g.name)) {
            problem(line, "name '" + g.name +
                              "': use 1 to 64 letters, digits, '.', '_' or '-', starting with a "
                              "letter or digit (not fleet.json)");
        } else if (auto [it, fresh] = names_.emplace(lower(g.name), line); !fresh) {
            problem(line,
                    "name '" + g.name + "' is already used on line " + std::to_string(it->second));
        }

        // The address is checked only when the link parsed and the address is present. Otherwise
        // g.link keeps its default.
        const std::optional<LinkKind> kind = parse_link(link);
        if (!kind) {
            problem(line, "link '" + link + "': use serial, telnet or rfc2217");
        } else if (g.address.empty()) {
            problem(line, "no address");
        } else {
            g.link = *kind;
            address(line, g);
        }

        if (g.package_cell.empty()) {
            problem(line, "no package");
        } else {
            // check_ returns a reason when the package at the joined path is unusable. The message
            // quotes the cell as written, not the joined path.
            g.package = joined_path(folder_, g.package_cell);
            if (auto why = check_(g.package))
                problem(line, "package '" + g.package_cell + "' " + *why);
        }

        // Mode and line settings are checked even after earlier cells failed, so one line can
        // report several problems.
        run_mode(line, mode, g);
        line_settings(line, kind, baud, flow, g);
        gateways_.push_back(std::move(g));
    }

    // An empty mode cell is the update, said out loud to kestro_up.
    void run_mode(uint32_t line, const std::string& mode, Gateway& g) {
        // Mode letters are lowercased before parsing. The interactive mode parses but gets its own
        // refusal, because the fleet runs without an operator.
        const std::optional<RunMode> run_mode =
            mode.empty() ? RunMode::update : parse_mode(lower(mode));
        if (run_mode == RunMode::interactive)
            problem(line, "mode '" + mode +
                              "': the interactive menu needs an operator at the keyboard; use u, "
                              "v, r or s");
        else if (!run_mode)
            problem(line, "mode '" + mode + "': use u (update), v (view), r (reset) or s (stop)");
        else
            g.mode = *run_mode;
    }

    // The serial line's speed and flow control, where the link can set them.
    void line_settings(uint32_t line, std::optional<LinkKind> kind, const std::string& baud,
                       const std::string& flow, Gateway& g) {
        // Baud and flow are parsed for every link kind. For telnet, either cell adds a further
        // problem even when its value parsed; an unknown link adds none.
        if (!baud.empty()) {
            g.baud = parse_baud(baud);
            if (!g.baud) problem(line, "baud '" + baud + "': not a standard serial speed");
        }
        if (!flow.empty()) {
            g.flow = parse_flow(lower(flow));
            if (!g.flow) problem(line, "flow '" + flow + "': use rtscts or none");
        }
        if (kind == LinkKind::telnet && (!baud.empty() || !flow.empty()))
            problem(line,
                    "baud and flow need the serial link or rfc2217; a plain telnet link cannot "
                    "set them");
    }

    void problem(uint32_t line, std::string reason) {
        problems_.push_back({line, std::move(reason)});
    }

    // The rvalue qualifier moves the gateways and problems out, so this is the last call on a
    // Checker. stable_sort keeps each line's problems in the order they were found, with the CSV
    // reader's first.
    Inventory result() && {
        std::stable_sort(problems_.begin(), problems_.end(),
                         [](const auto& a, const auto& b) { return a.line < b.line; });
        return {std::move(gateways_), std::move(problems_)};
    }
    // True only when no row gave a gateway and no problem of any kind was recorded.
    bool empty() const { return gateways_.empty() && problems_.empty(); }

   private:
    // The first matching header cell wins; -1 means the column is absent.
    int column(std::string_view name) const {
        auto it = std::find(header_.begin(), header_.end(), name);
        return it == header_.end() ? -1 : static_cast<int>(it - header_.begin());
    }

    // Duplicates are caught in two layers. First comes the exact key: the serial path as written,
    // or the lowercased host plus the port. Then come places: the device path with links followed,
    // and each resolved endpoint. A rejected address records nothing in places_.
    void address(uint32_t line, Gateway& g) {
        std::string key;
        // Where the address leads, shown as "both are PATH" or "both reach
        // ADDRESS:PORT" when another record leads there too.
        std::vector<std::pair<std::string, std::string>> places;
        std::optional<TelnetAddress> telnet;
        if (g.link == LinkKind::serial) {
            if (!g.address.starts_with('/')) {
                problem(line, "address '" + g.address + "': a serial device is an absolute path");
                return;
            }
            // For a serial link the host and the key are the same "serial" string built from the
            // path as written.
            key = "serial " + g.address;
            g.host = key;
            const std::string path = device_path(g.address);
            places.emplace_back("serial " + path, "both are " + path);
        } else {
            auto parsed = parse_telnet_address(g.address);
            if (!parsed) {
                if (parsed.error() == AddressError::port)
                    problem(line, "address '" + g.address + "': port '" + port_text(g.address) +
                                      "' is not 1 to 65535");
                else
                    problem(line, "address '" + g.address +
                                      "': no host name, IPv4 address or [IPv6 address]");
                return;
            }
            g.host = "host " + lower(parsed->host);
            // The key is the host plus the port, so the same host on two ports is not an exact
            // duplicate, e.g. "host gw1 23" and "host gw1 2217".
            key = g.host + " " + std::to_string(parsed->port);
            telnet = std::move(*parsed);
        }
        // The exact-key check comes before resolving, so a repeated address is reported without a
        // lookup.
        if (auto [it, fresh] = addresses_.emplace(key, line); !fresh) {
            problem(line, "address '" + g.address + "' is already used on line " +
                              std::to_string(it->second));
            return;
        }
        // If resolving fails, the address adds no endpoint places and is compared by its key
        // alone.
        if (telnet)
            if (auto endpoints = resolve_(*telnet))
                for (const Endpoint& e : *endpoints) {
                    const std::string text = endpoint_text(plain(e));
                    places.emplace_back("endpoint " + text, "both reach " + text);
                }
        // Places are recorded only when none of them clash, so a rejected address cannot make
        // later lines clash with it.
        for (const auto& [place, shown] : places)
            if (auto it = places_.find(place); it != places_.end()) {
                problem(line, "address '" + g.address + "' is already used on line " +
                                  std::to_string(it->second.first) + ", as '" + it->second.second +
                                  "' (" + shown + ")");
                return;
            }
        for (const auto& [place, shown] : places)
            places_.emplace(place, std::pair(line, g.address));
    }

    std::string folder_;
    const PackageCheck& check_;
    const Resolver& resolve_;
    std::vector<std::string> header_;
    bool complete_ = false;
    std::map<std::string, uint32_t> names_;
    std::map<std::string, uint32_t> addresses_;
    // Each place an address leads to, with the first record's line and address.
    std::map<std::string, std::pair<uint32_t, std::string>> places_;
    std::vector<Gateway> gateways_;
    std::vector<InventoryProblem> problems_;
};

}  // namespace

std::string_view link_name(LinkKind kind) {
    switch (kind) {
        case LinkKind::serial:
            return "serial";
        case LinkKind::telnet:
            return "telnet";
        case LinkKind::rfc2217:
            return "rfc2217";
    }
    // Reached only for a value outside the enumerators.
    return "serial";
}

Inventory check_inventory(std::string_view text, std::string_view folder,
                          const PackageCheck& check_package, const Resolver& resolve) {
    const CsvFile csv = read_csv(text);
    Checker checker(folder, check_package, resolve);
    // CSV problems are added first, so after the stable sort they come ahead of the Checker's own
    // problems on the same line.
    for (const CsvProblem& p : csv.problems) checker.problem(p.line, p.reason);
    bool have_header = false;
    bool stopped = false;
    for (const CsvRecord& record : csv.records) {
        if (!have_header) {
            checker.header(record);
            have_header = true;
            // When the header lacks a required column, no row is checked, and stopped keeps "no
            // gateways" from being added on top.
            if (!checker.complete()) {
                stopped = true;
                break;
            }
            continue;
        }
        checker.row(record);
    }
    const uint32_t last = std::max<uint32_t>(1, csv.lines);
    if (!have_header)
        checker.problem(last, "no header line (name,link,address,package,mode)");
    else if (!stopped && checker.empty())
        checker.problem(last, "no gateways");
    return std::move(checker).result();
}

}  // namespace kestro::fleet
