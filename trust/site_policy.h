// The host's policy file: the site's rules for every run on this machine,
// in TOML. kestro_up and kestro_pkg read it the same way.
//
//   trusted_keys = ["/etc/kestro/keys/release.pub"]   # minisign public keys
//   trusted_keys_dir = "/etc/kestro/trusted-keys.d"   # every *.pub in it
//   require_signature = true                          # no key: every package refused
//   downgrade = "refuse"                              # or "allow"
//   wait_limit = 10000                                # ms, as --wait-limit
//   byte_limit = 16384                                # as --byte-limit
//   revoked_keys = ["4203F1B519806173"]               # key ids that never count
//   signatures_required = 2                           # distinct keys (default 1)
//   require_expiry = true                             # an expires= date in each
//   expiry_warning_days = 30                          # warn this close to one
//   [minimum_versions]                                # per node: no target below
//   RLY2b = "1.04"
//   [serial]                                          # the serial link and rfc2217:// only
//   baud = 115200
//   flow = "rtscts"                                   # or "none"
//
// A relative path in the file is taken from the file's own folder, so that a
// policy and its keys can move together. Every key is optional; an unknown
// key, a value of the wrong type or one out of range is an error with its
// line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/serial_line.h"

namespace kestro {

// Where the policy file and its keys folder are when neither --config nor
// KESTRO_CONFIG names a file. Tests point these elsewhere.
struct PolicyPlaces {
    std::string file = "/etc/kestro/kestro.toml";
    std::string keys_dir = "/etc/kestro/trusted-keys.d";
};

// How the policy file was chosen.
enum class PolicySource {
    option,       // --config FILE: must exist
    environment,  // KESTRO_CONFIG: must exist
    default_file  // PolicyPlaces::file: may be absent
};

// What the policy file says; a setting the file leaves out is none.
struct SitePolicy {
    std::string path;  // the file read, or looked for when it is absent
    PolicySource source = PolicySource::default_file;
    bool found = false;  // false only for an absent default file
    // trusted_keys, then the *.pub files of the keys folder by name; paths
    // as they are opened.
    std::vector<std::string> trusted_keys;
    // The keys folder read (trusted_keys_dir, or the default one for the
    // default file); none when there is none.
    std::optional<std::string> keys_dir;
    bool require_signature = false;
    std::optional<bool> refuse_downgrades;  // downgrade = "refuse" / "allow"
    std::optional<int32_t> wait_limit_ms;
    std::optional<int32_t> byte_limit;
    // [serial]: a standard rate, and a flow control the link can take.
    std::optional<uint32_t> baud;
    std::optional<FlowControl> flow;
    // The rules for what a package's signatures must show.
    std::vector<std::string> revoked_keys;  // key ids as minisign prints them, upper case
    std::optional<int32_t> signatures_required;
    bool require_expiry = false;
    std::optional<int32_t> expiry_warning_days;
    // [minimum_versions]: node name and the lowest version its target may have.
    std::vector<std::pair<std::string, std::string>> minimum_versions;
};

// Reads a policy file's text: kestro_up, kestro_pkg and kestro-fleet refuse
// the same files for the same reasons. `path` names the file in messages and
// is where relative paths start from. The keys folder is not listed here:
// `keys_dir` holds the folder that trusted_keys_dir names, resolved. The
// error is "FILE:LINE: reason" (FILE:LINE:COLUMN for TOML syntax).
Result<SitePolicy, std::string> read_site_policy(std::string_view text, const std::string& path);

// Finds and reads the policy file: `option` (--config), else the file
// KESTRO_CONFIG names (an empty value names none), else places.file, which
// alone may be absent. Then lists the keys folder: the one the file names
// (it must exist), else, for the default file only, places.keys_dir (when
// it exists). The error names the file or folder and says why.
Result<SitePolicy, std::string> load_site_policy(std::optional<std::string_view> option,
                                                 const PolicyPlaces& places);

// "--config", "KESTRO_CONFIG" or "default": where the file's name came from.
std::string_view policy_source_name(PolicySource source);

}  // namespace kestro
