/*
 * Merges the site policy into parsed options. Trusted keys add up, while the downgrade rule, the
 * limits and the serial line settings are taken only where the command line left them unset.
 */
#include "app/policy_settings.h"

namespace kestro {

bool carries_line_settings(const LinkSettings& link) {
    if (link.kind == LinkKind::serial || link.kind == LinkKind::rfc2217) return true;
    return link.name && link.name->starts_with("rfc2217://");
}

void apply_site_policy(CommandLine& cl, const SitePolicy& site) {
    Options& opts = cl.options;
    add_keys_from_env(opts.signature);
    add_site_policy(opts.signature, site);
    if (!opts.downgrade && site.refuse_downgrades)
        opts.downgrade = *site.refuse_downgrades ? DowngradeRule::refuse : DowngradeRule::allow;
    if (!opts.byte_limit && site.byte_limit)
        opts.link.wait_limits.byte_budget = static_cast<size_t>(*site.byte_limit);
    // The wait limit goes through set_wait_limit, so the -t warning is fitted again to the new
    // limit rather than left naming the old one.
    if (!opts.wait_limit && site.wait_limit_ms) set_wait_limit(cl, *site.wait_limit_ms);
    // A plain telnet link has no line to set: the device server keeps its own.
    if (carries_line_settings(opts.link)) {
        if (!opts.baud && site.baud) opts.link.line.baud = *site.baud;
        if (!opts.flow && site.flow) opts.link.line.flow = *site.flow;
    }
}

}  // namespace kestro
