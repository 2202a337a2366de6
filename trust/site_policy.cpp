/*
 * Reads a site's TOML policy file into a SitePolicy and chooses which file to read.
 * read_site_policy first scans the raw text for non-ASCII characters and too deep nesting, then
 * parses it and walks the known keys in a fixed order through a Reader, which checks each value's
 * type and range and keeps only the first error with its file and line. load_site_policy takes the
 * file from the --config option, else KESTRO_CONFIG, else the default place, tolerates only a
 * missing default file, and then appends the *.pub files of the keys folder to trusted_keys.
 */
#include "trust/site_policy.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <system_error>

#include "trust/minisign.h"
#include "trust/toml_text.h"
#include "util/file.h"

namespace kestro {

namespace {

// The keys a policy file may hold at its top level; unknown_keys refuses any other and lists these
// in its message.
constexpr std::string_view top_keys[] = {"trusted_keys",
                                         "trusted_keys_dir",
                                         "require_signature",
                                         "downgrade",
                                         "serial",
                                         "wait_limit",
                                         "byte_limit",
                                         "revoked_keys",
                                         "signatures_required",
                                         "require_expiry",
                                         "expiry_warning_days",
                                         "minimum_versions"};
constexpr std::string_view serial_keys[] = {"baud", "flow"};

std::string in_quotes(std::string_view s) {
    return "'" + std::string(s) + "'";
}

// Collects the first error of a file, with its line.
class Reader {
   public:
    // Keeps a reference to the caller's path, which must outlive the Reader.
    explicit Reader(const std::string& path) : path_(path) {}

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    void fail_at(const toml::node& n, const std::string& reason) {
        // Later calls do nothing, so the message names the first failing check in the order they
        // run, not always the earliest line.
        if (failed()) return;
        error_ = path_ + ":" + std::to_string(n.source().begin.line) + ": " + reason;
    }

    void unknown_keys(const toml::table& t, std::span<const std::string_view> known,
                      std::string_view prefix) {
        // For each key not in `known` the message lists all known keys, e.g. "unknown key
        // 'serial.parity' (the keys are baud, flow)"; the prefix puts the table's name before the
        // key.
        for (auto&& [key, value] : t) {
            if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
            std::string list;
            for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            fail_at(value, "unknown key " +
                               in_quotes(std::string(prefix) + std::string(key.str())) +
                               " (the keys are " + list + ")");
        }
    }

    void wrong_type(const toml::node& n, std::string_view key, std::string_view wanted) {
        fail_at(n, in_quotes(key) + " must be " + std::string(wanted) + ", not " +
                       std::string(toml_type_name(n)));
    }

    // A path of the file: a relative one from the file's folder.
    std::string resolved(std::string_view p) const {
        std::filesystem::path path(p);
        if (path.is_absolute()) return path.string();
        // With the file at "/etc/kestro/policy.toml", "keys/a.pub" becomes
        // "/etc/kestro/keys/a.pub"; when the file's path has no folder, the relative path comes
        // back unchanged and is read from the working directory.
        return (std::filesystem::path(path_).parent_path() / path).string();
    }

    // The pointer is into the parsed TOML node and stays valid while that table lives; null after
    // a non-string or an empty string was reported.
    const std::string* path_at(const toml::node& n, std::string_view key) {
        const auto* s = n.as_string();
        if (!s) {
            wrong_type(n, key, "a path (a string)");
            return nullptr;
        }
        if (s->get().empty()) {
            fail_at(n, in_quotes(key) + " holds an empty path");
            return nullptr;
        }
        return &s->get();
    }

    // A whole number from 1 to 2147483647, as the command line takes.
    std::optional<int32_t> positive_at(const toml::node& n, std::string_view key,
                                       std::string_view unit) {
        return number_at(n, key, unit, 1, INT32_MAX);
    }

    // A whole number from `low` to `high`.
    std::optional<int32_t> number_at(const toml::node& n, std::string_view key,
                                     std::string_view unit, int32_t low, int32_t high) {
        const auto* i = n.as_integer();
        if (!i) {
            wrong_type(n, key, "a whole number of " + std::string(unit));
            return std::nullopt;
        }
        // The range is checked on the 64-bit TOML integer before the cast, so the cast keeps the
        // value: signatures_required = 0 gives "'signatures_required' must be from 1 to 64
        // signatures, not 0".
        if (i->get() < low || i->get() > high) {
            fail_at(n, in_quotes(key) + " must be from " + std::to_string(low) + " to " +
                           std::to_string(high) + " " + std::string(unit) + ", not " +
                           std::to_string(i->get()));
            return std::nullopt;
        }
        return static_cast<int32_t>(i->get());
    }

   private:
    const std::string& path_;
    std::string error_;
};

void read_serial(const toml::node& n, Reader& r, SitePolicy& policy) {
    const toml::table* t = n.as_table();
    if (!t) {
        r.wrong_type(n, "serial", "a table ([serial])");
        return;
    }
    r.unknown_keys(*t, serial_keys, "serial.");
    // standard_baud's result is stored even when empty; an empty one is reported as not a standard
    // rate.
    if (const toml::node* baud = t->get("baud")) {
        if (const auto* i = baud->as_integer(); !i)
            r.wrong_type(*baud, "serial.baud", "a whole number of baud");
        else if (!(policy.baud = standard_baud(i->get())))
            r.fail_at(*baud, "serial.baud " + std::to_string(i->get()) +
                                 " is not a standard rate (1200 to 4000000 baud)");
    }
    if (const toml::node* flow = t->get("flow")) {
        if (const auto* s = flow->as_string(); !s)
            r.wrong_type(*flow, "serial.flow", "\"rtscts\" or \"none\"");
        else if (!(policy.flow = parse_flow(s->get())))
            r.fail_at(
                *flow,
                "serial.flow " + in_quotes(s->get()) + " is not \"rtscts\" or \"none\"" +
                    (s->get() == "xonxoff" ? " (XMODEM's binary data holds the XON and XOFF bytes)"
                                           : ""));
    }
}

void read_revoked(const toml::node& n, Reader& r, SitePolicy& policy) {
    const toml::array* a = n.as_array();
    if (!a) {
        r.wrong_type(n, "revoked_keys", "an array of key ids");
        return;
    }
    // The first item that is not a string or not a key id stops the list; the error then fails the
    // whole read.
    for (const toml::node& item : *a) {
        const auto* s = item.as_string();
        if (!s) {
            r.wrong_type(item, "revoked_keys", "an array of key ids (strings)");
            return;
        }
        auto id = parse_key_id_text(s->get());
        if (!id) {
            r.fail_at(item, "revoked_keys: " + in_quotes(s->get()) +
                                " is not a key id (up to 16 hex digits, as minisign prints it)");
            return;
        }
        // Ids are stored as key_id_text writes them: "0001a2" is kept as "1A2", so every later
        // comparison sees one form.
        policy.revoked_keys.push_back(key_id_text(*id));
    }
}

// A version a floor can be compared by: no space, at least one digit.
bool is_floor_version(std::string_view v) {
    // "1.04" passes; "", "v" and "1 04" do not.
    return !v.empty() && v.find_first_of(" \t") == std::string_view::npos &&
           v.find_first_of("0123456789") != std::string_view::npos;
}

void read_floors(const toml::node& n, Reader& r, SitePolicy& policy) {
    const toml::table* t = n.as_table();
    if (!t) {
        r.wrong_type(n, "minimum_versions", "a table ([minimum_versions])");
        return;
    }
    for (auto&& [key, value] : *t) {
        // Each floor is named in messages with its table, e.g. "minimum_versions.RLY2b".
        const std::string name = "minimum_versions." + std::string(key.str());
        const auto* s = value.as_string();
        if (!s) {
            r.wrong_type(value, name, "a version (a string such as \"1.04\")");
            return;
        }
        if (!is_floor_version(s->get())) {
            r.fail_at(value, in_quotes(name) + " must be a version with a digit and no space " +
                                 "(such as \"1.04\"), not " + in_quotes(s->get()));
            return;
        }
        // The key is the node's name and the value its lowest version, stored in the order the
        // table is walked.
        policy.minimum_versions.emplace_back(key.str(), s->get());
    }
}

// Every "*.pub" in `dir`, by name; the error when the folder cannot be read.
Result<std::vector<std::string>, std::string> key_files_in(const std::string& dir) {
    std::error_code ec;
    std::vector<std::string> files;
    // Failures to open or to step come back through ec instead of exceptions, and the loop stops
    // at the first one.
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (p.extension() == ".pub" && p.stem() != "") files.push_back(p.string());
    }
    if (ec)
        return fail("cannot read the trusted keys folder " + in_quotes(dir) + ": " + ec.message());
    // Sorted by full path, so the keys' order does not depend on the order the directory lists
    // them in.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::string_view policy_source_name(PolicySource source) {
    // default_file, and any value not named above, gives "default".
    switch (source) {
        case PolicySource::option:
            return "--config";
        case PolicySource::environment:
            return "KESTRO_CONFIG";
        case PolicySource::default_file:
            break;
    }
    return "default";
}

Result<SitePolicy, std::string> read_site_policy(std::string_view text, const std::string& path) {
    SitePolicy policy;
    policy.path = path;
    policy.found = true;
    // The raw text is scanned before parsing, so a non-ASCII character or too deep nesting is
    // reported with its line before the parser sees it.
    const TomlTextScan scan = scan_toml_text(text);
    if (scan.non_ascii)
        return fail(path + ":" + std::to_string(*scan.non_ascii) +
                    ": a character outside ASCII: only comments may hold one (write it as "
                    "\\uXXXX in a string)");
    if (scan.too_deep)
        return fail(path + ":" + std::to_string(*scan.too_deep) + ": " + toml_too_deep_reason());
    toml::table root;
    try {
        // Parse errors arrive as toml::parse_error exceptions and become "path:line:column: not a
        // TOML file: ...".
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        return fail(path + ":" + std::to_string(e.source().begin.line) + ":" +
                    std::to_string(e.source().begin.column) +
                    ": not a TOML file: " + std::string(e.description()));
    }
    Reader r(path);
    // Unknown top-level keys are checked first, so under the Reader's first-error rule they are
    // reported ahead of any bad value.
    r.unknown_keys(root, top_keys, "");
    if (const toml::node* n = root.get("trusted_keys")) {
        if (const toml::array* a = n->as_array()) {
            // Each relative key path is resolved from the policy file's folder; a bad item is
            // reported and the loop goes on.
            for (const toml::node& item : *a)
                if (const std::string* p = r.path_at(item, "trusted_keys"))
                    policy.trusted_keys.push_back(r.resolved(*p));
        } else {
            r.wrong_type(*n, "trusted_keys", "an array of paths");
        }
    }
    if (const toml::node* n = root.get("trusted_keys_dir"))
        if (const std::string* p = r.path_at(*n, "trusted_keys_dir"))
            policy.keys_dir = r.resolved(*p);
    if (const toml::node* n = root.get("require_signature")) {
        if (const auto* b = n->as_boolean())
            policy.require_signature = b->get();
        else
            r.wrong_type(*n, "require_signature", "true or false");
    }
    if (const toml::node* n = root.get("downgrade")) {
        const auto* s = n->as_string();
        // refuse_downgrades becomes true only for "refuse"; "allow" sets it false.
        if (!s)
            r.wrong_type(*n, "downgrade", "\"allow\" or \"refuse\"");
        else if (s->get() == "allow" || s->get() == "refuse")
            policy.refuse_downgrades = s->get() == "refuse";
        else
            r.fail_at(*n,
                      "'downgrade' must be \"allow\" or \"refuse\", not " + in_quotes(s->get()));
    }
    // The Reader's result, empty after an error, is stored as is; the error fails the whole read
    // at the end.
    if (const toml::node* n = root.get("wait_limit"))
        policy.wait_limit_ms = r.positive_at(*n, "wait_limit", "milliseconds");
    if (const toml::node* n = root.get("byte_limit"))
        policy.byte_limit = r.positive_at(*n, "byte_limit", "bytes");
    if (const toml::node* n = root.get("serial")) read_serial(*n, r, policy);
    if (const toml::node* n = root.get("revoked_keys")) read_revoked(*n, r, policy);
    if (const toml::node* n = root.get("signatures_required"))
        policy.signatures_required = r.number_at(*n, "signatures_required", "signatures", 1, 64);
    if (const toml::node* n = root.get("require_expiry")) {
        if (const auto* b = n->as_boolean())
            policy.require_expiry = b->get();
        else
            r.wrong_type(*n, "require_expiry", "true or false");
    }
    if (const toml::node* n = root.get("expiry_warning_days"))
        policy.expiry_warning_days = r.number_at(*n, "expiry_warning_days", "days", 0, 3650);
    if (const toml::node* n = root.get("minimum_versions")) read_floors(*n, r, policy);
    // Every key is checked even after an error; only the first error is returned.
    if (r.failed()) return fail(r.error());
    return policy;
}

Result<SitePolicy, std::string> load_site_policy(std::optional<std::string_view> option,
                                                 const PolicyPlaces& places) {
    // The --config option wins over a non-empty KESTRO_CONFIG, which wins over places.file; an
    // empty KESTRO_CONFIG counts as unset.
    std::string path = places.file;
    PolicySource source = PolicySource::default_file;
    const char* env = getenv("KESTRO_CONFIG");
    if (option) {
        path = std::string(*option);
        source = PolicySource::option;
    } else if (env && *env) {
        path = env;
        source = PolicySource::environment;
    }
    auto bytes = load_file(path.c_str(), file_limit::text);
    SitePolicy policy;
    if (bytes) {
        auto read = read_site_policy(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path);
        if (!read) return fail(read.error());
        policy = std::move(*read);
    } else if (source == PolicySource::default_file && bytes.error().kind == FileError::open &&
               bytes.error().sys_errno == ENOENT) {
        // No policy on this host: nothing is changed.
        policy.path = path;
    } else {
        // A missing file named by --config or KESTRO_CONFIG ends here too; only such a file gets
        // "(from ...)", e.g. "cannot read the policy file 'p.toml' (from --config): ...".
        const std::string from = source == PolicySource::default_file
                                     ? std::string()
                                     : " (from " + std::string(policy_source_name(source)) + ")";
        return fail("cannot read the policy file " + in_quotes(path) + from + ": " +
                    bytes.error().reason());
    }
    // Set after reading, so a tolerated missing default file also records default_file.
    policy.source = source;

    // The folder a file names must be there; the default one may be absent.
    bool named = policy.keys_dir.has_value();
    // Without trusted_keys_dir in the file, only the default source falls back to places.keys_dir;
    // a policy from --config or KESTRO_CONFIG then reads no folder.
    if (!named && source == PolicySource::default_file) policy.keys_dir = places.keys_dir;
    if (policy.keys_dir) {
        std::error_code ec;
        // std::filesystem::exists also reports false when the check itself fails, so such a
        // fallback folder is dropped as well.
        if (!named && !std::filesystem::exists(*policy.keys_dir, ec)) {
            policy.keys_dir.reset();
        } else {
            auto files = key_files_in(*policy.keys_dir);
            if (!files)
                return fail(files.error() + (named ? " (named in " + in_quotes(path) + ")" : ""));
            // The folder's keys come after the file's trusted_keys, sorted among themselves.
            policy.trusted_keys.insert(policy.trusted_keys.end(), files->begin(), files->end());
        }
    }
    return policy;
}

}  // namespace kestro
