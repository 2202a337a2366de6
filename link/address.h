// The telnet link's address: the text given with -p, split into host and
// port, and the addresses a host stands for.
//
// Accepted forms, port 10001 when none is given:
//   gw17.example.net:10001   a host name, resolved when the link opens
//   1.2.3.4:10001            an IPv4 address (dotted quad)
//   [::1]:10001              an IPv6 address, in brackets when a port follows
//   [fe80::1%eth0]:10001     ... with its zone (interface name or number,
//                            no colon in it)
//   gw17, 1.2.3.4, [::1]     without a port
//   ::1, fe80::1%eth0        an IPv6 address alone: a text with two colons or
//                            more is an IPv6 address as a whole, never host
//                            and port, so "::1:23" is the address ::1:23
//                            on port 10001
// A host of digits and dots alone must be a dotted quad: "10.0.0.300" is a
// typing error, not a name to ask the name service about.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestro {

inline constexpr uint16_t default_telnet_port = 10001;

struct TelnetAddress {
    std::string host;  // a name, an IPv4 address or an IPv6 address with its zone, no brackets
    uint16_t port = default_telnet_port;

    bool operator==(const TelnetAddress&) const = default;
};

enum class AddressError {
    port,  // the text after the host's colon is no decimal number from 1 to 65535
    host,  // an empty host, an unclosed bracket, text after ']' other than a port,
           // no IPv6 address in brackets, digits and dots that are no IPv4 address
};

// An address as written, in its parts: the host (without brackets) and the
// text after the host's colon, if one follows. The one place that splits
// HOST:PORT; what the parts hold is not checked.
struct AddressParts {
    std::string_view host;
    std::optional<std::string_view> port;
    bool bracketed = false;
};

// An unclosed bracket or text after ']' other than ":PORT" is a bad host.
Result<AddressParts, AddressError> split_address(std::string_view text);

// Splits the text and checks its parts. A bad port is reported before a bad
// host, so that ":0" is a bad port.
Result<TelnetAddress, AddressError> parse_telnet_address(std::string_view text);

// One address to connect to.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// "1.2.3.4:10001" or "[::1]:10001" (with the zone: "[fe80::1%eth0]:10001").
std::string endpoint_text(const Endpoint& endpoint);

// Why a host gave no address: the name service's own words.
struct ResolveError {
    std::string reason;
};

// The addresses of the host, at least one, in the order to try them.
using Resolution = Result<std::vector<Endpoint>, ResolveError>;
using Resolver = std::function<Resolution(const TelnetAddress&)>;

// The system's resolver (getaddrinfo; IPv4 and IPv6, TCP), which puts the
// addresses in the order the system prefers (/etc/gai.conf).
Resolution resolve_address(const TelnetAddress& address);

}  // namespace kestro
