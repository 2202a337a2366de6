/*
 * Opens the link the settings ask for: a serial device, a plain telnet connection or an RFC 2217
 * connection. Each opened link is given the settings' wait limits. When a serial path cannot be
 * opened, the path is tested against the telnet address syntax, and a hint to add -x is printed if
 * it matches.
 */
#include "link/open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "link/address.h"
#include "link/rfc2217.h"
#include "link/serial.h"
#include "link/telnet.h"

namespace kestro {

namespace {

// Whether a serial device path that could not be opened reads as a telnet
// address with its port ("127.0.0.1:10014", "gw17:10001", "[::1]:10014"):
// the -x was most likely forgotten. A path that exists is a device after all.
bool looks_like_tcp_address(const std::string& path) {
    struct stat st;
    // A path that stat finds, or that fails for any reason other than "no such file", is taken as
    // a device, and no hint is given.
    if (stat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
    // A slash marks a file system path, never a host.
    if (path.find('/') != std::string::npos) return false;
    const size_t colon = path.rfind(':');
    // Without a colon, or with nothing after the last one, there is no port to point to.
    if (colon == std::string::npos || colon + 1 == path.size()) return false;
    // A bare IPv6 address has colons of its own and no port.
    if (path.front() != '[' && std::count(path.begin(), path.end(), ':') != 1) return false;
    auto address = parse_telnet_address(path);
    // The parsed port must read back exactly as written, so "gw17:08" parses to port 8 but is not
    // taken as an address, because "8" differs from "08".
    return address && std::to_string(address->port) == path.substr(colon + 1);
}

}  // namespace

Result<std::unique_ptr<Link>, LinkError> open_link(const LinkSettings& settings, Reporter& report,
                                                   Clock& clock) {
    // A kind outside the enum fails with no message of its own.
    if (settings.kind != LinkKind::serial && settings.kind != LinkKind::telnet &&
        settings.kind != LinkKind::rfc2217)
        return fail(LinkError::open);
    if (settings.kind == LinkKind::serial) {
        // With no name given, the serial link's built-in path is used.
        std::string path = SerialLink::default_path;
        if (settings.name) {
            path = std::string(*settings.name);
            report.info("Set device name '%s'.\n", path.c_str());
        }
        auto link = SerialLink::open(path, settings.line, report, clock);
        if (!link) {
            if (looks_like_tcp_address(path))
                report.info("'%s' looks like a TCP address: add -x\n", path.c_str());
            return fail(link.error());
        }
        (*link)->set_wait_limits(settings.wait_limits);
        return std::unique_ptr<Link>(std::move(*link));
    }
    // The telnet and RFC 2217 links have no default address.
    if (!settings.name) {
        report.error(ErrorKind::usage, "connection address unset!\n");
        return fail(LinkError::open);
    }
    std::string address(*settings.name);
    report.info("Set telnet address '%s'.\n", address.c_str());
    if (settings.kind == LinkKind::rfc2217) {
        auto link =
            ComPortLink::open(address, settings.line, settings.read_timeout_ms, report, clock);
        if (!link) return fail(link.error());
        (*link)->set_wait_limits(settings.wait_limits);
        // ComPortLink::open already hands back a Link pointer, so there is nothing to convert.
        return link;
    }
    auto link = TelnetLink::open(std::move(address), settings.read_timeout_ms, report, clock);
    if (!link) return fail(link.error());
    (*link)->set_wait_limits(settings.wait_limits);
    return std::unique_ptr<Link>(std::move(*link));
}

}  // namespace kestro
