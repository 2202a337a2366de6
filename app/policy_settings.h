// The site's policy file applied to a run's options: the file's settings
// hold where the command line set nothing.
#pragma once

#include <string>

#include "app/options.h"
#include "trust/site_policy.h"

namespace kestro {

// Whether the link has a serial line to set: the serial link, or a device
// server reached by RFC 2217. A plain telnet link has none.
bool carries_line_settings(const LinkSettings& link);

// Applies `site` to the options of `cl` (the command line wins): the
// trusted keys of KESTRO_TRUSTED_KEYS and of the file are added to the
// command line's, require_signature is taken, and the downgrade rule, the
// wait and byte limits and, for a link that carries them, the [serial]
// settings are taken where the command line gave none. The reader has
// refused a [serial] value the link cannot take.
void apply_site_policy(CommandLine& cl, const SitePolicy& site);

}  // namespace kestro
