/*
 * Turns the telnet address text into a host and port and a host into the endpoints to connect to.
 * split_address only cuts the text at its brackets or at a lone colon. parse_telnet_address then
 * checks the port first and the host second. The host is taken as IPv6 when it was bracketed or
 * still holds a colon, and otherwise as a name or a dotted quad. resolve_address copies each
 * address getaddrinfo returns into an Endpoint, and endpoint_text prints one back in numeric form.
 */
#include "link/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace kestro {

namespace {

// 1 to 65535 in decimal digits (leading zeros allowed).
std::optional<uint16_t> parse_port(std::string_view text) {
    // An empty port text, as from "gw17:" or "[::1]:", is no port.
    if (text.empty()) return std::nullopt;
    unsigned port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The bound is checked after every digit, so the value cannot overflow however many digits
        // come: "70000" fails at its fifth digit, while "0080" gives 80.
        port = port * 10 + static_cast<unsigned>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    // "0" or "000" passes the loop but is no port.
    if (port == 0) return std::nullopt;
    return static_cast<uint16_t>(port);
}

// An IPv6 address, optionally followed by "%zone": an interface name or
// number, not empty and without a colon (a port that belongs behind
// brackets). Whether the interface exists is the resolver's question.
bool is_ipv6(std::string_view text) {
    // split_address has already removed the brackets, so any bracket still here is a bad host.
    if (text.find_first_of("[]") != std::string_view::npos) return false;
    size_t percent = text.find('%');
    if (percent != std::string_view::npos) {
        std::string_view zone = text.substr(percent + 1);
        // "fe80::1%" (empty zone) and a zone with a colon, such as "fe80::1%eth0:23", are rejected
        // before any address check.
        if (zone.empty() || zone.find(':') != std::string_view::npos) return false;
    }
    // Without a '%', percent is npos and substr keeps the whole text. Only the part before the
    // zone goes to inet_pton, which needs a NUL-terminated copy.
    std::string address(text.substr(0, percent));
    in6_addr a;
    return inet_pton(AF_INET6, address.c_str(), &a) == 1;
}

// A host outside brackets: not empty, no bracket, and digits and dots only
// when they make an IPv4 address.
bool is_plain_host(std::string_view text) {
    if (text.empty() || text.find_first_of("[]") != std::string_view::npos) return false;
    // Any character other than a digit or a dot makes the text a name, which is left to the
    // resolver.
    if (text.find_first_not_of("0123456789.") != std::string_view::npos) return true;
    std::string address(text);
    in_addr a;
    return inet_pton(AF_INET, address.c_str(), &a) == 1;
}

}  // namespace

Result<AddressParts, AddressError> split_address(std::string_view text) {
    AddressParts parts;
    parts.host = text;
    // In the bracketed form the host ends at the first ']', and only ":PORT" may follow it.
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return fail(AddressError::host);
        parts.host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            // "[::1]x" is rejected, while "[::1]" with nothing after it has no port.
            if (rest.front() != ':') return fail(AddressError::host);
            parts.port = rest.substr(1);
        }
        parts.bracketed = true;
    } else if (size_t colon = text.find(':'); colon != std::string_view::npos &&
                                              text.find(':', colon + 1) == std::string_view::npos) {
        // Exactly one colon outside brackets separates host and port: "gw17:10001" gives "gw17"
        // and "10001".
        parts.host = text.substr(0, colon);
        parts.port = text.substr(colon + 1);
    }
    // Two colons or more without brackets: the whole text is the host.
    return parts;
}

Result<TelnetAddress, AddressError> parse_telnet_address(std::string_view text) {
    auto parts = split_address(text);
    if (!parts) return fail(parts.error());
    const std::string_view host = parts->host;
    const std::optional<std::string_view>& port_text = parts->port;
    const bool bracketed = parts->bracketed;

    TelnetAddress address;
    // The port is checked before the host, so ":0" fails as a bad port even though its host is
    // empty.
    if (port_text) {
        std::optional<uint16_t> port = parse_port(*port_text);
        if (!port) return fail(AddressError::port);
        address.port = *port;
    }
    // An unbracketed host keeps a colon only when the text had two or more, so it must then be an
    // IPv6 address as a whole.
    bool ipv6_form = bracketed || host.find(':') != std::string_view::npos;
    if (ipv6_form ? !is_ipv6(host) : !is_plain_host(host)) return fail(AddressError::host);
    address.host = std::string(host);
    return address;
}

std::string endpoint_text(const Endpoint& endpoint) {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    // The numeric flags print the address and port as numbers without asking the name service. On
    // failure the text is "?".
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length, host,
                    sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    // IPv6 gets brackets so that the port's colon cannot be read as part of the address.
    if (endpoint.address.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
    return std::string(host) + ":" + port;
}

Resolution resolve_address(const TelnetAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // The port is passed as decimal text, and AI_NUMERICSERV stops any lookup of it as a service
    // name.
    int r = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
    if (r != 0) {
        // EAI_SYSTEM leaves the reason in errno.
        return fail(ResolveError{r == EAI_SYSTEM ? strerror(errno) : gai_strerror(r)});
    }
    // From here on the list is freed on every return.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    std::vector<Endpoint> endpoints;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // An entry longer than sockaddr_storage would not fit the Endpoint, so it is skipped.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint e;
        std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
        e.length = a->ai_addrlen;
        endpoints.push_back(e);
    }
    // When every entry was skipped, the failure reads as the name service's "no such name"
    // message.
    if (endpoints.empty()) return fail(ResolveError{gai_strerror(EAI_NONAME)});
    return endpoints;
}

}  // namespace kestro
