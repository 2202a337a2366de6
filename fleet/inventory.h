// The fleet's inventory: a CSV file with a header line naming at least the
// columns name, link, address, package and mode (and optionally baud and
// flow), one gateway per record. Every record is checked before anything
// runs, with kestro_up's own readers of addresses, run modes and line
// settings, and every problem is named with the line it is on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/run_mode.h"
#include "link/address.h"
#include "link/open.h"

namespace kestro::fleet {

// "serial", "telnet", "rfc2217".
std::string_view link_name(LinkKind kind);

struct Gateway {
    uint32_t line = 0;  // the inventory line its record starts on
    std::string name;   // also its folder's name
    LinkKind link = LinkKind::serial;
    std::string address;       // as written: a device path, or HOST[:PORT]
    std::string package;       // absolute (relative ones are taken from the inventory's folder)
    std::string package_cell;  // as written
    RunMode mode = RunMode::update;
    std::optional<uint32_t> baud;
    std::optional<FlowControl> flow;
    // The runs through one place at a time are limited by this key: the
    // device server's host for a network link, the device for a serial one.
    std::string host;
    bool serial() const { return link == LinkKind::serial; }
};

struct InventoryProblem {
    uint32_t line = 0;
    std::string reason;
};

// What is wrong with a package file, said after "package 'NAME' " ("does not
// exist", "is not a regular file", ...); nothing when it can be used. Asked
// once per record; the caller keeps what it found for each file.
using PackageCheck = std::function<std::optional<std::string>(const std::string& path)>;

struct Inventory {
    std::vector<Gateway> gateways;           // in inventory order
    std::vector<InventoryProblem> problems;  // in line order
};

// Reads and checks the inventory's text. `folder`: where the inventory lies,
// for the packages named relative to it. Two records that name one device
// are a problem of the later one: a serial device by its path with the
// symbolic links followed and "." and ".." taken out, a device server by
// each address `resolve` finds for its host, with the port (a host it finds
// none for is compared by its name).
Inventory check_inventory(std::string_view text, std::string_view folder,
                          const PackageCheck& check_package,
                          const Resolver& resolve = resolve_address);

}  // namespace kestro::fleet
