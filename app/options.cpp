#include "app/options.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "link/address.h"
#include "link/rfc2217.h"

namespace kestro {

// "Mmm dd yyyy hh:mm:ss", fixed when this file is compiled.
const char build_stamp[] = __DATE__ " " __TIME__;
static_assert(sizeof build_stamp - 1 == 20);

int32_t parse_timeout(const char* text) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    int64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) value = INT64_C(1) << 40;  // saturate, keep reading digits
    }
    if (negative && value != 0) return -1;
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

namespace {

// What an option does; the single letters and the long names map onto these.
enum class Opt {
    serial,
    telnet,
    device,
    timeout,
    mode,
    log,
    quiet,
    json,
    events,
    help,
    version,
    build_stamp,
    wait_limit,
    byte_limit,
    trusted_key,
    signature,
    baud,
    flow,
    no_downgrade,
    config,
};

struct LongOption {
    std::string_view name;  // without the leading "--"
    Opt opt;
    bool param;
};

// Every long option. An argument beginning with "--" that is none of them
// is an unknown option, as any other. Only whole names count: a script that
// spells an option out never depends on which other options exist.
constexpr LongOption long_options[] = {
    {"serial", Opt::serial, false},
    {"telnet", Opt::telnet, false},
    {"device", Opt::device, true},
    {"address", Opt::device, true},
    {"timeout", Opt::timeout, true},
    {"mode", Opt::mode, true},
    {"log", Opt::log, false},
    {"quiet", Opt::quiet, false},
    {"json", Opt::json, true},
    {"events", Opt::events, true},
    {"help", Opt::help, false},
    {"version", Opt::version, false},
    {"wait-limit", Opt::wait_limit, true},
    {"byte-limit", Opt::byte_limit, true},
    {"trusted-key", Opt::trusted_key, true},
    {"signature", Opt::signature, true},
    {"baud", Opt::baud, true},
    {"flow", Opt::flow, true},
    {"no-downgrade", Opt::no_downgrade, false},
    {"config", Opt::config, true},
};

// A single-letter option: only the first character after '-' counts, so
// "-port" acts as "-p".
std::optional<Opt> short_option(char c) {
    switch (c) {
        case 'r':
        case 'u':
            return Opt::serial;
        case 'x':
        case 'X':
            return Opt::telnet;
        case 'p':
            return Opt::device;
        case 't':
            return Opt::timeout;
        case 'g':
            return Opt::mode;
        case 'l':
            return Opt::log;
        case 'q':
            return Opt::quiet;
        case 'h':
            return Opt::help;
        case 'v':
            return Opt::build_stamp;
        default:
            return std::nullopt;
    }
}

bool takes_parameter(Opt opt) {
    for (const LongOption& o : long_options)
        if (o.opt == opt) return o.param;
    return false;
}

CommandLine stop(CommandLine cl, std::string message) {
    cl.end = CommandLine::End::error;
    cl.error = std::move(message);
    return cl;
}

CommandLine stop(CommandLine cl, const char* fmt, const char* arg) {
    char text[512];
    snprintf(text, sizeof text, fmt, arg);
    return stop(std::move(cl), std::string(text));
}

// A positive decimal number (no sign, no blanks), or -1.
int64_t parse_positive(const char* text) {
    if (!*text) return -1;
    int64_t value = 0;
    for (const char* p = text; *p; p++) {
        if (!isdigit(static_cast<unsigned char>(*p))) return -1;
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) return -1;
    }
    return value > 0 ? value : -1;
}

// Carries out one option; false when the parse ends here (cl.end says how).
bool apply(Opt opt, const char* param, CommandLine& cl) {
    Options& opts = cl.options;
    switch (opt) {
        case Opt::serial:
            opts.link.kind = LinkKind::serial;
            return true;
        case Opt::telnet:
            opts.link.kind = LinkKind::telnet;
            return true;
        case Opt::device:
            opts.link.name = param;
            return true;
        case Opt::timeout: {
            int32_t t = parse_timeout(param);
            if (t < 0) {
                cl = stop(std::move(cl), "timeout value '%s' is invalid!\n", param);
                return false;
            }
            opts.link.read_timeout_ms = t;
            opts.read_timeout_asked = t;
            return true;
        }
        case Opt::mode:
            opts.mode_text = param;
            opts.mode = mode_of(*param);
            return true;
        case Opt::log:
            opts.log = true;
            cl.log_requested = true;
            return true;
        case Opt::quiet:
            opts.quiet = true;
            return true;
        case Opt::json:
            if (!*param) {
                cl = stop(std::move(cl), "report file name '%s' is empty!\n", param);
                return false;
            }
            opts.json = param;
            return true;
        case Opt::events:
            if (!*param) {
                cl = stop(std::move(cl), "event stream file name '%s' is empty!\n", param);
                return false;
            }
            opts.events = param;
            return true;
        case Opt::help:
            cl.end = CommandLine::End::help;
            return false;
        case Opt::version:
            cl.end = CommandLine::End::version;
            return false;
        case Opt::build_stamp:
            cl.end = CommandLine::End::build_stamp;
            return false;
        case Opt::wait_limit: {
            int64_t value = parse_positive(param);
            if (value < 0) {
                cl = stop(std::move(cl), "wait limit '%s' is invalid!\n", param);
                return false;
            }
            opts.link.wait_limits.deadline_ms = static_cast<int32_t>(value);
            opts.wait_limit = static_cast<int32_t>(value);
            return true;
        }
        case Opt::byte_limit: {
            int64_t value = parse_positive(param);
            if (value < 0) {
                cl = stop(std::move(cl), "byte limit '%s' is invalid!\n", param);
                return false;
            }
            opts.link.wait_limits.byte_budget = static_cast<size_t>(value);
            opts.byte_limit = static_cast<size_t>(value);
            return true;
        }
        case Opt::trusted_key:
            opts.signature.key_files.emplace_back(param);
            return true;
        case Opt::signature:
            opts.signature.signature_files.emplace_back(param);
            return true;
        case Opt::baud:
            opts.baud = parse_baud(param);
            if (!opts.baud) {
                cl = stop(std::move(cl),
                          "serial speed '%s' is not a standard rate (1200 to 4000000 baud)\n",
                          param);
                return false;
            }
            return true;
        case Opt::flow:
            opts.flow = parse_flow(param);
            if (!opts.flow) {
                const std::string_view text(param);
                cl = stop(std::move(cl),
                          text == "xonxoff" || text == "xon" || text == "software"
                              ? "flow control '%s' is refused: XMODEM's binary data holds the "
                                "XON and XOFF bytes (rtscts or none)\n"
                              : "unknown flow control '%s' (rtscts or none)\n",
                          param);
                return false;
            }
            return true;
        case Opt::no_downgrade:
            opts.downgrade = DowngradeRule::refuse;
            return true;
        case Opt::config:
            if (!*param) {
                cl = stop(std::move(cl), "policy file name '%s' is empty!\n", param);
                return false;
            }
            opts.config = param;
            return true;
    }
    return true;
}

std::string timeout_warning(int asked, int32_t limit) {
    char text[256];
    snprintf(text, sizeof text,
             "read time-out %d ms is above the wait limit of %d ms; using %d ms "
             "(raise --wait-limit to wait longer)\n",
             asked, static_cast<int>(limit), static_cast<int>(limit));
    return text;
}

// A read serves a wait for the gateway: one that may take longer than the
// wait itself would hold the run past the wait's deadline (with a silent
// gateway, for as long as -t says). The warning when -t is lowered.
std::optional<std::string> fit_read_timeout(Options& opts) {
    const int32_t limit = opts.link.wait_limits.deadline_ms;
    opts.link.read_timeout_ms = opts.read_timeout_asked;
    if (opts.read_timeout_asked <= limit) return std::nullopt;
    opts.link.read_timeout_ms = limit;
    return timeout_warning(opts.read_timeout_asked, limit);
}

// What a run needs beyond single options: a known run mode, a telnet address
// of a usable form (whether its host resolves is seen when the link opens),
// and a read time-out within the wait limit.
CommandLine check_run(CommandLine cl) {
    Options& opts = cl.options;
    // An empty -g is refused rather than read as the default: a script's
    // `-g "$MODE"` with MODE unset must not flash the gateway.
    if (opts.mode_text && opts.mode_text->empty())
        return stop(std::move(cl), std::string("empty run mode (r, s, v, i or u)\n"));
    if (opts.mode_text && !parse_mode(*opts.mode_text))
        return stop(std::move(cl), "unknown run mode '%s' (r, s, v, i or u)\n",
                    std::string(*opts.mode_text).c_str());
    // An rfc2217:// address selects the link with the Com Port Control
    // option, with or without -x; after the prefix it is a telnet address.
    std::optional<std::string_view> com_port =
        opts.link.name ? rfc2217_address(*opts.link.name) : std::nullopt;
    if (com_port) opts.link.kind = LinkKind::rfc2217;
    if (opts.link.kind != LinkKind::serial && opts.link.name) {
        auto address = parse_telnet_address(com_port ? *com_port : *opts.link.name);
        std::string text(*opts.link.name);
        if (!address && address.error() == AddressError::port)
            return stop(std::move(cl), "invalid port in '%s'\n", text.c_str());
        if (!address) return stop(std::move(cl), "invalid address '%s'\n", text.c_str());
    }
    // A plain telnet link carries bytes only: the device server's serial
    // side keeps whatever it was configured with.
    if (opts.link.kind == LinkKind::telnet && (opts.baud || opts.flow))
        return stop(std::move(cl),
                    std::string("--baud and --flow need the serial link or an rfc2217:// "
                                "address; a plain telnet link cannot set them\n"));
    if (opts.baud) opts.link.line.baud = *opts.baud;
    if (opts.flow) opts.link.line.flow = *opts.flow;
    if (auto warning = fit_read_timeout(opts)) cl.warnings.push_back(std::move(*warning));
    return cl;
}

}  // namespace

std::optional<RunMode> parse_mode(std::string_view text) {
    if (text.empty() || std::string_view("rsviu").find(text.front()) == std::string_view::npos)
        return std::nullopt;
    return mode_of(text.front());
}

RunMode mode_of(char letter) {
    switch (letter) {
        case 'r':
            return RunMode::reset;
        case 's':
            return RunMode::stop;
        case 'v':
            return RunMode::view;
        case 'i':
            return RunMode::interactive;
        default:
            return RunMode::update;
    }
}

std::string_view mode_name(RunMode mode) {
    switch (mode) {
        case RunMode::reset:
            return "reset";
        case RunMode::stop:
            return "stop";
        case RunMode::view:
            return "view";
        case RunMode::interactive:
            return "interactive";
        case RunMode::update:
            return "update";
    }
    return "update";
}

void set_wait_limit(CommandLine& cl, int32_t limit_ms) {
    Options& opts = cl.options;
    const std::string old =
        timeout_warning(opts.read_timeout_asked, opts.link.wait_limits.deadline_ms);
    std::erase(cl.warnings, old);
    opts.link.wait_limits.deadline_ms = limit_ms;
    if (auto warning = fit_read_timeout(opts)) cl.warnings.push_back(std::move(*warning));
}

CommandLine parse_command_line(std::span<const char* const> args) {
    CommandLine cl;
    size_t i = 0;
    while (i < args.size()) {
        const char* arg = args[i];
        // "--" ends the options: what follows is the package path, also
        // when it begins with '-'.
        const bool end_of_options = std::string_view(arg) == "--";
        if (end_of_options) {
            if (++i >= args.size()) break;
            arg = args[i];
        }
        if (end_of_options || arg[0] != '-') {
            // The package path: nothing may follow it. An option after it
            // would be ignored, and a run that ignores what was asked of it
            // may flash what was not.
            cl.options.package_path = arg;
            if (i + 1 < args.size())
                return stop(std::move(cl), "unexpected argument '%s' after the package path\n",
                            args[i + 1]);
            return check_run(std::move(cl));
        }

        std::optional<Opt> opt;
        const char* inline_param = nullptr;  // "--name=value"
        std::string name;                    // the option as the messages show it
        if (arg[1] == '-' && arg[2] != '\0') {
            std::string_view text(arg + 2);
            size_t eq = text.find('=');
            std::string_view long_name = text.substr(0, eq);
            for (const LongOption& o : long_options)
                if (o.name == long_name) opt = o.opt;
            name = "--" + std::string(long_name);
            if (opt && eq != std::string_view::npos) {
                if (!takes_parameter(*opt))
                    return stop(std::move(cl), "option '%s' takes no parameter!\n", name.c_str());
                inline_param = arg + 2 + eq + 1;
            }
        } else {
            opt = short_option(arg[1]);
        }
        if (!opt) return stop(std::move(cl), "unknown option '%s'!\n", arg);
        if (name.empty()) name = arg;

        const char* param = inline_param;
        size_t used = 1;
        if (!param && takes_parameter(*opt)) {
            if (i + 1 >= args.size())
                return stop(std::move(cl), "option '%s' missing parameter!\n", name.c_str());
            param = args[i + 1];
            used = 2;
        }
        if (!apply(*opt, param, cl)) return cl;
        i += used;
    }
    cl.end = CommandLine::End::usage;
    return cl;
}

}  // namespace kestro
