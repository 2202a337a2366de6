#include "app/policy_settings.h"

namespace kestro {

bool carries_line_settings(const LinkSettings& link) {
    if (link.kind == LinkKind::serial || link.kind == LinkKind::rfc2217) return true;
    return link.name && link.name->starts_with("rfc2217://");
}

Result<void, std::string> apply_site_policy(CommandLine& cl, const SitePolicy& site) {
    Options& opts = cl.options;
    // The values are checked whatever the link: a wrong file is wrong for
    // every run.
    std::optional<uint32_t> baud;
    if (site.baud) {
        baud = parse_baud(std::to_string(site.baud->value));
        if (!baud)
            return fail(site.path + ":" + std::to_string(site.baud->line) + ": serial.baud " +
                        std::to_string(site.baud->value) +
                        " is not a standard rate (1200 to 4000000 baud)");
    }
    std::optional<FlowControl> flow;
    if (site.flow) {
        flow = parse_flow(site.flow->value);
        if (!flow)
            return fail(site.path + ":" + std::to_string(site.flow->line) + ": serial.flow '" +
                        site.flow->value + "' is not \"rtscts\" or \"none\"" +
                        (site.flow->value == "xonxoff"
                             ? " (XMODEM's binary data holds the XON and XOFF bytes)"
                             : ""));
    }

    add_keys_from_env(opts.signature);
    add_site_policy(opts.signature, site);
    if (!opts.downgrade && site.refuse_downgrades)
        opts.downgrade = *site.refuse_downgrades ? DowngradeRule::refuse : DowngradeRule::allow;
    if (!opts.byte_limit && site.byte_limit)
        opts.link.wait_limits.byte_budget = static_cast<size_t>(*site.byte_limit);
    if (!opts.wait_limit && site.wait_limit_ms) set_wait_limit(cl, *site.wait_limit_ms);
    // A plain telnet link has no line to set: the device server keeps its own.
    if (carries_line_settings(opts.link)) {
        if (!opts.baud && baud) opts.link.line.baud = *baud;
        if (!opts.flow && flow) opts.link.line.flow = *flow;
    }
    return {};
}

}  // namespace kestro
