/*
 * Runs the kestro_pkg command line. run_kestro_pkg sends all standard output through one Output
 * and turns a failed write into a file status. run_command picks a row of the commands table,
 * reads its arguments with parse_arguments and calls that row's run function. info and check share
 * one path: trust_of gathers keys and the site policy before the package is loaded, signature_of
 * and floors_of turn the verdicts into JSON and text, and trust_refusal picks the status after the
 * output is written. build goes from manifest to images to package bytes, reads them back with the
 * updater's parser, then writes; extract parses, turns the records into a manifest and writes the
 * images before the manifest.
 */
#include "pkgtool/commands.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/parser.h"
#include "pkgtool/build.h"
#include "pkgtool/bulk_sha256.h"
#include "pkgtool/files.h"
#include "pkgtool/manifest.h"
#include "pkgtool/report.h"
#include "trust/policy.h"
#include "trust/site_policy.h"
#include "trust/verdict.h"
#include "util/command_line.h"
#include "util/file.h"
#include "util/terminal_text.h"
#include "util/version.h"

namespace kestro::pkgtool {

namespace {

using nlohmann::json;

// Shown for --help, -h or help given in the command position; the statuses it lists are the exit_*
// constants of commands.h.
const char program_help[] =
    "usage: kestro_pkg COMMAND ARGUMENTS\n"
    "\n"
    "Reads, checks, builds and takes apart kestro_up update packages (.dax files).\n"
    "It never opens a link to a gateway.\n"
    "\n"
    "commands:\n"
    "  info PKG [--json]        the format, every record with its image size and SHA-256,\n"
    "                           the file's size and SHA-256, the signature state\n"
    "  check PKG [--json]       every problem of the package: line, byte offset, reason;\n"
    "                           the signature when keys are configured\n"
    "  build MANIFEST -o PKG [--allow-outside]\n"
    "                           a package from a TOML manifest and its image files\n"
    "  extract PKG -d DIR [--force]\n"
    "                           the images as files and a manifest that builds the package\n"
    "\n"
    "  kestro_pkg COMMAND --help tells more about one command;\n"
    "  kestro_pkg --version shows the version.\n"
    "\n"
    "exit status:\n"
    "  0   done (check: the package is clean)\n"
    "  1   a problem in the package or the manifest\n"
    "  2   a file that cannot be read or written, standard output included, or a setting\n"
    "      that cannot be used: the policy file, a trusted key file\n"
    "  8   a signature refused (as kestro_up)\n"
    "  64  a wrong command line: unknown command or option, missing or extra argument\n";

const char info_help[] =
    "usage: kestro_pkg info PKG [--json] [--trusted-key FILE]... [--signature FILE]...\n"
    "                           [--config FILE]\n"
    "\n"
    "Shows the package: its format; each node record (kind, name, address, sub-address,\n"
    "target version, image size and SHA-256); each controller record (name, node, image\n"
    "size and SHA-256); each configuration (name, nodes); the file's size and SHA-256;\n"
    "the signature state: with --trusted-key FILE (repeatable) or KESTRO_TRUSTED_KEYS\n"
    "(key files separated by ':') or the host's policy file (--config FILE, else\n"
    "KESTRO_CONFIG, else /etc/kestro/kestro.toml: trusted_keys, trusted_keys_dir), the\n"
    "minisign signatures PKG.minisig, PKG.*.minisig and each --signature FILE must\n"
    "hold for signatures_required of the keys (default 1), none revoked or expired;\n"
    "without any key they are not checked (\"not_checked\" in JSON), unless the\n"
    "policy file has require_signature = true: then it is refused. Each signature\n"
    "is shown (key, trusted comment, expiry, counted or why not), with the count\n"
    "and the policy's minimum_versions, met or missed.\n"
    "With --json the same as one JSON object on standard output; for a package the\n"
    "updater refuses it holds the problem instead of the records.\n"
    "\n"
    "exit status: 0 shown, 1 the updater refuses the package (the first problem is\n"
    "shown), 2 the file or standard output cannot be read or written, or the policy\n"
    "file or a trusted key file cannot be used, 8 the signature refused or a target\n"
    "below its minimum version, 64 usage.\n";

const char check_help[] =
    "usage: kestro_pkg check PKG [--json] [--trusted-key FILE]... [--signature FILE]...\n"
    "                            [--config FILE]\n"
    "\n"
    "Reports every problem of the package, not just the first: each line the updater\n"
    "refuses (the check skips it and goes on), then what it accepts but a package\n"
    "should not ship with: two nodes with one address and sub-address, an empty image.\n"
    "Each problem comes with its line number, byte offsets and reason. An image that\n"
    "held a line feed shows up as a cut record: the rest is a line of its own.\n"
    "With trusted keys (as for info), or require_signature in the policy file, the\n"
    "signature is checked too: a refused one is shown after the problems, and the\n"
    "package is not clean. With --json the same as one JSON object on standard\n"
    "output, with the signature's state as info shows it.\n"
    "\n"
    "exit status: 0 clean, 1 one or more problems, 2 the file cannot be read or standard\n"
    "output cannot be written, or the policy file or a trusted key file cannot be used,\n"
    "8 the signature refused or a target below its minimum version, 64 usage.\n";

const char build_help[] =
    "usage: kestro_pkg build MANIFEST -o PKG [--allow-outside]\n"
    "\n"
    "Builds a package from a TOML manifest:\n"
    "\n"
    "  format = 2                          # 0, 1 or 2\n"
    "  comment = [\"first line\"]            # optional \"#\" lines after the header\n"
    "  [[node]]                            # one table per node, in package order\n"
    "  kind = \"A\"                          # \"A\", \"B\" or \"n\"\n"
    "  name = \"GWCa\"                       # like ABCd or ABC1d\n"
    "  address = \"01\"                      # hex: two digits, eight in format 1\n"
    "  sub_address = \"00\"\n"
    "  version = \"GWCa 2.10\"               # at most 64 bytes, no ',' or line feed\n"
    "  image = \"images/GWCa.bin\"           # within the manifest's folder\n"
    "  [[controller]]\n"
    "  name = \"gw-r2\"                      # no ',' or line feed\n"
    "  node = \"GWCa\"                       # a node of kind \"A\"\n"
    "  image = \"images/ctrl-gw-r2.bin\"\n"
    "  [[configuration]]\n"
    "  name = \"basic\"\n"
    "  nodes = [\"GWCa\"]\n"
    "\n"
    "Every problem of the manifest is reported, with its line. Images are taken only\n"
    "from within the manifest's folder: an absolute path, or a path that leads out of\n"
    "the folder by '..' or a symbolic link, is a problem of its line unless\n"
    "--allow-outside is given. An image holding a\n"
    "line feed is refused with its file and offset: a line feed ends a record. The\n"
    "package is read back with the updater's parser before it is written, and written\n"
    "through a temporary file in the same folder (flushed, then renamed). What the\n"
    "updater accepts but check reports (two nodes at one address, an empty image)\n"
    "is shown as a warning.\n"
    "\n"
    "exit status: 0 written, 1 a problem in the manifest or an image, 2 the manifest\n"
    "or an image cannot be read or the package or standard output cannot be written,\n"
    "64 usage.\n";

const char extract_help[] =
    "usage: kestro_pkg extract PKG -d DIR [--force]\n"
    "\n"
    "Writes the package's images as files into DIR/images and a manifest DIR/NAME.toml\n"
    "(NAME from PKG) that build turns into a package with the same records and image\n"
    "bytes; for a package that build wrote, byte for byte the same. The comment lines\n"
    "right after the header become the manifest's comment; other comments and blank\n"
    "lines are left out. DIR is created if needed; a DIR that holds anything is\n"
    "refused, unless --force: then files of the same names are replaced and the\n"
    "others stay.\n"
    "\n"
    "exit status: 0 written, 1 the updater refuses the package or a text of it is not\n"
    "UTF-8 (a manifest cannot hold it), 2 the package cannot be read, DIR is not empty\n"
    "(without --force) or a file or standard output cannot be written, 64 usage.\n";

// A line on standard error; what it holds of a file is shown escaped.
void say(const std::string& text) {
    fputs(("kestro_pkg: " + for_terminal(text) + "\n").c_str(), stderr);
}

int usage_error(const std::string& text, const std::string& command) {
    say(text);
    // With no command the hint reads "Try 'kestro_pkg --help'."; with "build" it reads "Try
    // 'kestro_pkg build --help'.". Every usage error returns exit_usage (64).
    fprintf(stderr, "Try 'kestro_pkg %s--help'.\n", command.empty() ? "" : (command + " ").c_str());
    return exit_usage;
}

// A command's arguments: positional ones, flags and options with a value.
struct Arguments {
    // Operands in the order given; parse_arguments takes any number of them and run_command then
    // demands exactly one.
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // by long name
    SignaturePolicy signature;                   // --trusted-key, --signature (info, check)
    std::optional<std::string> config;           // --config (info, check)
    bool json = false;
    bool help = false;
    bool flag = false;  // the command's flag: --allow-outside, --force
};

// One row of the commands table. takes_json also turns on --trusted-key, --signature and --config,
// so only the commands with JSON read trust settings; parse_arguments reads long_option and
// option_value whenever short_option is set.
struct Command {
    const char* name;
    const char* help;
    bool takes_json;
    const char* short_option;  // "-o", or nullptr
    const char* long_option;   // "--output"
    const char* option_value;  // what the option names, for messages
    const char* flag;          // "--force", or nullptr
    int (*run)(const Arguments&, Output&);
};

// Reads the arguments after the command name; an error message when they
// are wrong.
std::optional<std::string> parse_arguments(const Command& cmd, std::span<const char* const> args,
                                           Arguments& out) {
    // Ids that the reader hands back in item->option->id, so the second switch below can tell the
    // entries apart.
    enum Opt { help, json, trusted_key, signature, config, option, flag };
    std::vector<OptionSpec> table = {{help, 'h', "help"}};
    // Only the commands that report a signature take these; for build and extract, --json and the
    // trust options come back as unknown.
    if (cmd.takes_json)
        table.insert(table.end(), {{json, 0, "json"},
                                   {trusted_key, 0, "trusted-key", true},
                                   {signature, 0, "signature", true},
                                   {config, 0, "config", true}});
    // The command's value option under both spellings: "-o" gives the letter 'o' and "--output"
    // the name "output".
    if (cmd.short_option)
        table.push_back(
            {option, cmd.short_option[1], std::string_view(cmd.long_option).substr(2), true, true});
    // --allow-outside or --force, named without its leading dashes.
    if (cmd.flag) table.push_back({flag, 0, std::string_view(cmd.flag).substr(2)});
    CommandLineReader reader(args, table);
    while (const std::optional<ArgumentItem> item = reader.next()) {
        const std::string a(item->name);
        switch (item->kind) {
            case ArgumentItem::Kind::end_of_options:
                continue;
            case ArgumentItem::Kind::operand:
                out.positional.emplace_back(item->value);
                continue;
            // Both kinds get the same message, quoting the raw argument from item->text.
            case ArgumentItem::Kind::unknown:
            case ArgumentItem::Kind::unexpected_value:
                return "unknown option '" + std::string(item->text) + "'";
            case ArgumentItem::Kind::missing_value:
                // For build a missing value reads "... needs the package to write"; trusted-key,
                // signature and config each need a file.
                return a + " needs " + (item->option->id == option ? cmd.option_value : "a file");
            case ArgumentItem::Kind::option:
                break;
        }
        switch (item->option->id) {
            case help:
                out.help = true;
                break;
            case flag:
                out.flag = true;
                break;
            case json:
                out.json = true;
                break;
            case trusted_key:
                out.signature.key_files.emplace_back(item->value);
                break;
            case signature:
                out.signature.signature_files.emplace_back(item->value);
                break;
            case config:
                // Only --config is refused when repeated; --trusted-key and --signature pile up in
                // the order given.
                if (out.config) return a + " is given twice";
                out.config = item->value;
                break;
            case option:
                // The value is stored under the long name whichever spelling was used, so "-o a -o
                // b" and "-o a --output b" are both refused.
                if (out.options.count(cmd.long_option))
                    return std::string(item->text) + " is given twice";
                out.options[cmd.long_option] = item->value;
                break;
        }
    }
    // On an error the partly filled Arguments is left as it is; run_command drops it.
    return std::nullopt;
}

// Loads a regular file of at most `max_size` bytes for a command; the
// message when it cannot be read.
std::optional<std::vector<uint8_t>> load(const std::string& path, const char* what,
                                         uint64_t max_size) {
    // A failure is reported here, naming what the file is for, so each caller only has to return
    // exit_file.
    auto bytes = load_file(path.c_str(), max_size);
    if (!bytes) {
        say("cannot read " + std::string(what) + " '" + path + "': " + bytes.error().reason());
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The trusted keys of the command line, KESTRO_TRUSTED_KEYS and the host's
// policy file, read, with require_signature; as kestro_up takes them.
struct Trust {
    SignaturePolicy policy;
    // Keys read from every file the merged policy names, ready for check_signatures.
    std::vector<PublicKey> keys;
};

// The trust settings; none after the message of a setting that cannot be
// used (the policy file, a trusted key file).
std::optional<Trust> trust_of(const Arguments& a) {
    // Command-line key and signature files come first; the environment's and then the site
    // policy's are added to the same SignaturePolicy before any key file is read.
    Trust t{a.signature, {}};
    // Uses --config if given, else the places PolicyPlaces names; a policy file that cannot be
    // used stops the command before the package is read.
    auto site = load_site_policy(a.config, PolicyPlaces{});
    if (!site) {
        say(site.error());
        return std::nullopt;
    }
    add_keys_from_env(t.policy);
    add_site_policy(t.policy, *site);
    // All key files are read in one go after the sources are merged, so one unreadable key fails
    // the whole command with exit_file.
    auto keys = read_trusted_keys(t.policy);
    if (!keys) {
        say("trusted key: " + keys.error().reason);
        return std::nullopt;
    }
    t.keys = std::move(*keys);
    return t;
}

// The signature of the bytes under the trusted keys and the site's rules.
// Without a key and without require_signature it is not looked at.
SignatureState signature_of(const Trust& t, const std::string& path,
                            std::span<const uint8_t> bytes) {
    const SignaturePolicy& policy = t.policy;
    // With no key and no require_signature, no signature file is looked for and the state is
    // "not_checked".
    if (!policy.enabled() && !policy.refuses_all()) {
        SignatureState state;
        state.json = {{"state", "not_checked"}};
        state.text = "not checked (no trusted key configured)";
        return state;
    }
    // The signature files come from the policy and the package path, and today's UTC date decides
    // expiry.
    const SignatureVerdict v =
        check_signatures(t.keys, policy, signature_files(policy, path), bytes, today_utc());
    SignatureState state;
    for (const SignatureCheck& c : v.signatures) {
        const std::string key = c.key_id ? key_id_text(*c.key_id) : std::string();
        const std::string expires = c.expires ? day_text(*c.expires) : std::string();
        // Fields a check lacks are JSON null rather than left out, so every row has the same keys.
        state.signatures.push_back(
            {{"file", c.file},
             {"key", c.key_id ? json(key) : json(nullptr)},
             {"trusted_comment", c.trusted_comment ? json(*c.trusted_comment) : json(nullptr)},
             {"expires", c.expires ? json(expires) : json(nullptr)},
             {"expires_soon", c.expires_soon},
             {"counted", c.counted},
             {"reason", c.counted ? json(nullptr) : json(c.reason)}});
        // A text line such as "'p.dax.minisig' key K: not counted: R, expires D (soon)"; the key,
        // expiry and trusted comment appear only when the check has them.
        std::string line = "'" + c.file + "'" + (c.key_id ? " key " + key : std::string()) + ": " +
                           (c.counted ? "counted" : "not counted: " + c.reason);
        if (c.expires) line += ", expires " + expires + (c.expires_soon ? " (soon)" : "");
        if (c.trusted_comment) line += ", trusted comment: " + *c.trusted_comment;
        state.lines.push_back(line);
    }
    // The count line appears only when some signature was checked or the verdict is a refusal; two
    // files with one counted and one required give "1 of 2 signatures counted, 1 required".
    if (!v.signatures.empty() || v.state == SignatureVerdict::State::refused) {
        state.count = {{"counted", v.counted}, {"required", v.required}};
        state.lines.push_back(std::to_string(v.counted) + " of " +
                              std::to_string(v.signatures.size()) + " signatures counted, " +
                              std::to_string(v.required) + " required");
    }
    const SignatureCheck* deciding = v.deciding();
    // A refusal carries the verdict's reason and, when the deciding signature has one, its key;
    // refused makes trust_refusal return exit_signature.
    if (v.state == SignatureVerdict::State::refused) {
        state.json = {{"state", "refused"}, {"reason", v.reason}};
        if (deciding && deciding->key_id) state.json["key"] = key_id_text(*deciding->key_id);
        state.text = "refused: " + v.reason;
        state.refused = true;
        return state;
    }
    // Any other verdict is shown as verified, with the deciding signature's key and trusted
    // comment.
    const std::string key = key_id_text(*deciding->key_id);
    state.json = {
        {"state", "verified"}, {"key", key}, {"trusted_comment", *deciding->trusted_comment}};
    state.text = "verified (key " + key + "), trusted comment: " + *deciding->trusted_comment;
    return state;
}

// The policy's floors against the records read (none when none were).
FloorsState floors_of(const Trust& t, const Package& pkg) {
    FloorsState state;
    // One JSON row and one text line per floor of the policy; JSON target is null when the package
    // has no target for the node, and a met floor then says "(not in the package)".
    for (const FloorCheck& f : check_floors(pkg, t.policy.floors)) {
        state.json.push_back({{"node", f.node},
                              {"minimum", f.floor},
                              {"target", f.target.empty() ? json(nullptr) : json(f.target)},
                              {"met", f.met},
                              {"reason", f.met ? json(nullptr) : json(f.reason)}});
        // Missed reasons are kept apart so trust_refusal can say each one.
        if (!f.met) {
            state.missed.push_back(f.reason);
            state.lines.push_back("minimum " + f.node + " " + f.floor + ": missed: " + f.reason);
        } else {
            state.lines.push_back(
                "minimum " + f.node + " " + f.floor + ": met" +
                (f.target.empty() ? " (not in the package)" : " (target '" + f.target + "')"));
        }
    }
    return state;
}

// The status and messages of a signature refused or a floor missed; none
// when neither.
std::optional<int> trust_refusal(const SignatureState& signature, const FloorsState& floors) {
    // A refused signature outranks missed floors: only its reason is said, and the missed floors
    // are not said at all.
    if (signature.refused) {
        say("package signature: " + signature.json["reason"].get<std::string>());
        return exit_signature;
    }
    // Every missed floor is said before the status is returned, so two missed floors give two
    // lines and one exit 8.
    for (const std::string& missed : floors.missed) say(missed + " (minimum_versions)");
    if (!floors.missed.empty()) return exit_signature;
    return std::nullopt;
}

int run_info(const Arguments& a, Output& out) {
    const std::string& path = a.positional[0];
    // Trust settings are read before the package, so a bad policy or key file ends with exit_file
    // even when the package could not be read either.
    const std::optional<Trust> trust = trust_of(a);
    if (!trust) return exit_file;
    auto bytes = load(path, "package", file_limit::package);
    if (!bytes) return exit_file;
    Package pkg;
    pkg.bytes = std::move(*bytes);
    // The signature covers the raw bytes and is checked before parsing, so a package the parser
    // refuses still shows its signature state in JSON.
    const SignatureState signature = signature_of(*trust, path, pkg.bytes);
    auto parsed = parse_package_detailed(pkg);
    const ParseProblem* problem = parsed ? nullptr : &parsed.error();
    // Floors need the parsed records, so a refused package gets an empty FloorsState.
    const FloorsState floors = problem ? FloorsState{} : floors_of(*trust, pkg);
    // JSON is written whether or not the package parsed; plain text only when it did, the problem
    // then going to standard error below.
    if (a.json)
        out.write(json_text(
            info_json(path, pkg, package_digests(pkg, !problem), problem, signature, floors)));
    else if (!problem)
        write_info_text(out, path, pkg, package_digests(pkg, true), signature, floors);
    // The trust status comes before the package problem: a refused signature on a malformed
    // package exits 8, and the parse problem is not said.
    if (auto refused = trust_refusal(signature, floors)) return *refused;
    if (problem) {
        say(problem_line(path, *problem));
        return exit_problem;
    }
    return exit_done;
}

int run_check(const Arguments& a, Output& out) {
    const std::string& path = a.positional[0];
    const std::optional<Trust> trust = trust_of(a);
    if (!trust) return exit_file;
    auto bytes = load(path, "package", file_limit::package);
    if (!bytes) return exit_file;
    Package pkg;
    pkg.bytes = std::move(*bytes);
    // check_package gathers every problem instead of stopping at the first; signature and floors
    // are checked whatever it finds.
    const std::vector<ParseProblem> problems = check_package(pkg);
    const SignatureState signature = signature_of(*trust, path, pkg.bytes);
    const FloorsState floors = floors_of(*trust, pkg);
    // The whole report is written before the status is picked, so a refused signature still prints
    // the problems.
    out.write(a.json ? json_text(check_json(path, pkg, problems, signature, floors))
                     : check_text(path, problems, signature, floors));
    if (auto refused = trust_refusal(signature, floors)) return *refused;
    return problems.empty() ? exit_done : exit_problem;
}

void report(const std::vector<ManifestProblem>& problems) {
    // Each line reads "where: reason", where already holds the manifest path and line.
    for (const ManifestProblem& p : problems) say(p.where + ": " + p.reason);
}

int run_build(const Arguments& a, Output& out) {
    const std::string& manifest_path = a.positional[0];
    auto found = a.options.find("--output");
    // The output file is stored under its long name whether -o or --output was given; leaving it
    // out is a usage error (64), not a file error.
    if (found == a.options.end()) return usage_error("build needs -o PKG", "build");
    const std::string& out_path = found->second;

    auto text = load(manifest_path, "manifest", file_limit::text);
    if (!text) return exit_file;
    std::vector<ManifestProblem> problems;
    const Manifest m =
        read_manifest(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
                      manifest_path, problems);
    // Images are loaded even when the manifest had problems, so image problems are reported in the
    // same run; --allow-outside lifts the confinement to the manifest's folder.
    const Images images =
        load_images(m, manifest_path, a.flag ? Confine::no : Confine::to_folder, problems);
    if (!problems.empty()) {
        report(problems);
        // One unreadable file turns the whole run into exit_file, after all problems have been
        // said.
        for (const ManifestProblem& p : problems)
            if (p.unreadable) return exit_file;
        return exit_problem;
    }

    std::vector<uint8_t> bytes = package_bytes(m, images);
    // The same limit load applies to packages in info, check and extract, so a package build
    // writes can be loaded again.
    if (bytes.size() > file_limit::package) {
        say("the package would be " + std::to_string(bytes.size()) +
            " bytes: more than the updater can load (" + size_text(file_limit::package) + ")");
        return exit_problem;
    }
    // Read back with the updater's own parser before anything is written.
    Package parsed;
    parsed.bytes = std::move(bytes);
    // The bytes are moved, not copied, into the Package the parser reads; a package the parser
    // refuses is never written.
    if (auto r = parse_package_detailed(parsed); !r) {
        say("the package made from '" + manifest_path +
            "' would be refused: " + problem_line(out_path, r.error()));
        return exit_problem;
    }
    // difference compares the records read back with the manifest and the loaded images; any
    // mismatch stops the build rather than warning.
    if (auto d = difference(parsed, m, images)) {
        say("the package made from '" + manifest_path + "' reads back differently: " + *d);
        return exit_problem;
    }
    // The records of `parsed` are not used from here on.
    Package checked;
    // check_package gets a Package holding only the bytes, as in run_check; its findings are
    // warnings and do not change the status.
    checked.bytes = std::move(parsed.bytes);
    for (const ParseProblem& p : check_package(checked))
        say("warning: " + problem_line(out_path, p));

    if (auto written = write_file_atomically(out_path, checked.bytes); !written) {
        say("cannot write '" + out_path + "': " + written.error().reason());
        return exit_file;
    }
    // The summary goes to standard output, so if that write fails run_kestro_pkg still ends the
    // run with exit_file.
    out.write(out_path + ": " + std::to_string(checked.bytes.size()) + " bytes, sha256 " +
              hex_text(bulk_sha256(checked.bytes)) + "\n");
    return exit_done;
}

int run_extract(const Arguments& a, Output& out) {
    const std::string& path = a.positional[0];
    auto found = a.options.find("--dir");
    // As for build, -d and --dir both store their value under "--dir".
    if (found == a.options.end()) return usage_error("extract needs -d DIR", "extract");
    const std::filesystem::path dir(found->second);

    auto bytes = load(path, "package", file_limit::package);
    if (!bytes) return exit_file;
    Package pkg;
    pkg.bytes = std::move(*bytes);
    // Nothing is created in DIR unless the package parses and extract_manifest reports no
    // problems.
    if (auto r = parse_package_detailed(pkg); !r) {
        say(problem_line(path, r.error()));
        return exit_problem;
    }
    const Extracted x = extract_manifest(pkg);
    if (!x.problems.empty()) {
        for (const std::string& p : x.problems) say(path + ": " + p);
        return exit_problem;
    }
    for (const std::string& w : x.warnings) say("warning: " + path + ": " + w);

    // An earlier extract, or anything else, is not written over by mistake.
    if (!a.flag) {
        std::error_code ec;
        // A DIR that does not exist yet, or is empty, passes; --force skips the check altogether.
        if (std::filesystem::is_directory(dir, ec) && !std::filesystem::is_empty(dir, ec)) {
            say("cannot write into '" + dir.string() +
                "': the folder is not empty (--force writes into it all the same)");
            return exit_file;
        }
    }
    // Creates DIR and DIR/images in one call.
    if (auto made = make_folders((dir / "images").string()); !made) {
        say("cannot create '" + (dir / "images").string() + "': " + made.error());
        return exit_file;
    }
    // Each image name is joined to DIR; images are written before the manifest, so a failed image
    // write leaves no new manifest behind.
    for (const auto& [name, image] : x.files) {
        const std::string file = (dir / name).string();
        if (auto written = write_file_atomically(file, image); !written) {
            say("cannot write '" + file + "': " + written.error().reason());
            return exit_file;
        }
    }
    // "out/update.dax" gives "update.toml"; "out/.dax" has the stem ".dax", and a path with an
    // empty stem is possible too, both becoming "package.toml".
    std::string stem = std::filesystem::path(path).stem().string();
    if (stem.empty() || stem.front() == '.') stem = "package";
    const std::string manifest_file = (dir / (stem + ".toml")).string();
    // The title becomes the manifest's first line, a "#" comment that TOML readers skip.
    const std::string text = manifest_text(
        x.manifest, "Update package manifest: kestro_pkg build turns it into the package.");
    if (auto written = write_file_atomically(
            manifest_file, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        !written) {
        say("cannot write '" + manifest_file + "': " + written.error().reason());
        return exit_file;
    }
    out.write(manifest_file + ": " + std::to_string(x.manifest.nodes.size()) + " nodes, " +
              std::to_string(x.manifest.controllers.size()) + " controllers, " +
              std::to_string(x.manifest.configurations.size()) + " configurations, " +
              std::to_string(x.files.size()) + " image files\n");
    return exit_done;
}

// The commands run_command knows, in the order it tries them; info and check take JSON and trust
// options, build and extract a value option and a flag.
const Command commands[] = {
    {"info", info_help, true, nullptr, nullptr, nullptr, nullptr, run_info},
    {"check", check_help, true, nullptr, nullptr, nullptr, nullptr, run_check},
    {"build", build_help, false, "-o", "--output", "the package to write", "--allow-outside",
     run_build},
    {"extract", extract_help, false, "-d", "--dir", "the folder to write into", "--force",
     run_extract},
};

}  // namespace

namespace {

int run_command(std::span<const char* const> args, Output& out) {
    // args[0] is the program name, so a command needs at least two entries.
    if (args.size() < 2) return usage_error("no command", "");
    const std::string name = args[1];
    // Program help and version are looked at only in the command position; "kestro_pkg info
    // --help" reaches the command's own help instead.
    if (name == "--help" || name == "-h" || name == "help") {
        out.write(program_help);
        return exit_done;
    }
    if (name == "--version") {
        out.write(std::string("kestro_pkg ") + version_text + "\n");
        return exit_done;
    }
    for (const Command& cmd : commands) {
        if (name != cmd.name) continue;
        Arguments a;
        // Option errors name the command in the hint, e.g. "Try 'kestro_pkg check --help'.".
        if (auto error = parse_arguments(cmd, args.subspan(2), a)) return usage_error(*error, name);
        // --help wins over every later check, even a missing package.
        if (a.help) {
            out.write(cmd.help);
            return exit_done;
        }
        // Exactly one operand: build names a manifest, the others a package.
        if (a.positional.empty())
            return usage_error(
                name + " needs " + (name == "build" ? "a manifest" : std::string("a package")),
                name);
        if (a.positional.size() > 1)
            return usage_error("unexpected argument '" + a.positional[1] + "'", name);
        // Running out of memory is said and returned as exit_problem; other exceptions are not
        // caught here.
        try {
            return cmd.run(a, out);
        } catch (const std::bad_alloc&) {
            say("out of memory!");
            return exit_problem;
        }
    }
    return usage_error("unknown command '" + name + "'", "");
}

}  // namespace

int run_kestro_pkg(std::span<const char* const> args) {
    // Every command writes its results through this one Output, so finish below sees any failed
    // write to standard output.
    Output out(stdout);
    const int status = run_command(args, out);
    // A result is only shown if it got there: a full disk or a closed
    // descriptor fails the command as a file that cannot be written does.
    // A refused signature or a wrong command line keeps its own status.
    const int failure = out.finish();
    if (failure == 0) return status;
    say(output_failure_text(failure));
    // A command that returned 0 or 1 becomes exit_file (2) when its output could not be written;
    // other statuses, such as 8 and 64, are kept.
    return status == exit_done || status == exit_problem ? exit_file : status;
}

}  // namespace kestro::pkgtool
