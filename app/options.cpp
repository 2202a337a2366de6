#include "app/options.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "link/address.h"
#include "link/rfc2217.h"
#include "util/command_line.h"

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

// Every option; an argument beginning with '-' that is none of them is an
// unknown option. A letter option is read by the letter after the '-' alone
// ("-port" acts as "-p"), a long one by its whole name, also as
// "--name=value".
constexpr OptionSpec option(Opt opt, char letter, std::string_view name, bool value = false) {
    return {static_cast<int>(opt), letter, name, value, true};
}

constexpr OptionSpec options_table[] = {
    option(Opt::serial, 'r', "serial"),
    option(Opt::serial, 'u', ""),
    option(Opt::telnet, 'x', "telnet"),
    option(Opt::telnet, 'X', ""),
    option(Opt::device, 'p', "device", true),
    option(Opt::device, 0, "address", true),
    option(Opt::timeout, 't', "timeout", true),
    option(Opt::mode, 'g', "mode", true),
    option(Opt::log, 'l', "log"),
    option(Opt::quiet, 'q', "quiet"),
    option(Opt::json, 0, "json", true),
    option(Opt::events, 0, "events", true),
    option(Opt::help, 'h', "help"),
    option(Opt::version, 0, "version"),
    option(Opt::build_stamp, 'v', ""),
    option(Opt::wait_limit, 0, "wait-limit", true),
    option(Opt::byte_limit, 0, "byte-limit", true),
    option(Opt::trusted_key, 0, "trusted-key", true),
    option(Opt::signature, 0, "signature", true),
    option(Opt::baud, 0, "baud", true),
    option(Opt::flow, 0, "flow", true),
    option(Opt::no_downgrade, 0, "no-downgrade"),
    option(Opt::config, 0, "config", true),
};

CommandLine stop(CommandLine cl, std::string message) {
    cl.end = CommandLine::End::error;
    cl.error = std::move(message);
    return cl;
}

CommandLine stop(CommandLine cl, const char* fmt, std::string_view arg) {
    char text[512];
    snprintf(text, sizeof text, fmt, std::string(arg).c_str());
    return stop(std::move(cl), std::string(text));
}

// A positive decimal number (no sign, no blanks), or -1.
int64_t parse_positive(std::string_view text) {
    if (text.empty()) return -1;
    int64_t value = 0;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) return -1;
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) return -1;
    }
    return value > 0 ? value : -1;
}

// Carries out one option; false when the parse ends here (cl.end says how).
bool apply(Opt opt, std::string_view param, CommandLine& cl) {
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
            int32_t t = parse_timeout(std::string(param).c_str());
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
            opts.mode = mode_of(param.empty() ? '\0' : param.front());
            return true;
        case Opt::log:
            opts.log = true;
            cl.log_requested = true;
            return true;
        case Opt::quiet:
            opts.quiet = true;
            return true;
        case Opt::json:
            if (param.empty()) {
                cl = stop(std::move(cl), "report file name '%s' is empty!\n", param);
                return false;
            }
            opts.json = param;
            return true;
        case Opt::events:
            if (param.empty()) {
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
                cl = stop(std::move(cl),
                          param == "xonxoff" || param == "xon" || param == "software"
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
            if (param.empty()) {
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
    CommandLineReader reader(args, options_table,
                             {.first_letter_only = true, .dash_is_operand = false});
    while (const std::optional<ArgumentItem> item = reader.next()) {
        switch (item->kind) {
            case ArgumentItem::Kind::end_of_options:
                // What follows is the package path, also when it begins with '-'.
                break;
            case ArgumentItem::Kind::operand:
                // The package path: nothing may follow it. An option after it
                // would be ignored, and a run that ignores what was asked of it
                // may flash what was not.
                cl.options.package_path = item->value;
                if (!reader.rest().empty())
                    return stop(std::move(cl), "unexpected argument '%s' after the package path\n",
                                reader.rest().front());
                return check_run(std::move(cl));
            case ArgumentItem::Kind::unknown:
                return stop(std::move(cl), "unknown option '%s'!\n", item->text);
            case ArgumentItem::Kind::missing_value:
                return stop(std::move(cl), "option '%s' missing parameter!\n", item->name);
            case ArgumentItem::Kind::unexpected_value:
                return stop(std::move(cl), "option '%s' takes no parameter!\n", item->name);
            case ArgumentItem::Kind::option:
                if (!apply(static_cast<Opt>(item->option->id), item->value, cl)) return cl;
                break;
        }
    }
    cl.end = CommandLine::End::usage;
    return cl;
}

}  // namespace kestro
