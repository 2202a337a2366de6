#include "link/open.h"

#include <string>

#include "link/rfc2217.h"
#include "link/serial.h"
#include "link/telnet.h"

namespace kestro {

Result<std::unique_ptr<Link>, LinkError> open_link(const LinkSettings& settings, Reporter& report,
                                                   Clock& clock) {
    if (settings.kind != LinkKind::serial && settings.kind != LinkKind::telnet &&
        settings.kind != LinkKind::rfc2217)
        return fail(LinkError::open);
    if (settings.kind == LinkKind::serial) {
        std::string path = SerialLink::default_path;
        if (settings.name) {
            path = std::string(*settings.name);
            report.info("Set device name '%s'.\n", path.c_str());
        }
        auto link = SerialLink::open(std::move(path), settings.line, report, clock);
        if (!link) return fail(link.error());
        (*link)->set_wait_limits(settings.wait_limits);
        return std::unique_ptr<Link>(std::move(*link));
    }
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
        return link;
    }
    auto link = TelnetLink::open(std::move(address), settings.read_timeout_ms, report, clock);
    if (!link) return fail(link.error());
    (*link)->set_wait_limits(settings.wait_limits);
    return std::unique_ptr<Link>(std::move(*link));
}

}  // namespace kestro
