#include "app/options.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "link/address.h"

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

bool takes_parameter(char opt) {
    return opt == 'p' || opt == 't' || opt == 'g';
}

CommandLine stop(CommandLine cl, const char* fmt, const char* arg) {
    char text[512];
    snprintf(text, sizeof text, fmt, arg);
    cl.end = CommandLine::End::error;
    cl.error = text;
    return cl;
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

// The long options, each with a parameter. An argument beginning with "--"
// that is none of them is an unknown option, as any other.
constexpr const char* long_options[] = {"--wait-limit", "--byte-limit", "--trusted-key",
                                        "--signature"};

bool is_long_option(const char* arg) {
    for (const char* name : long_options)
        if (strcmp(arg, name) == 0) return true;
    return false;
}

void long_option(const char* arg, const char* param, Options& opts, CommandLine& cl) {
    if (strcmp(arg, "--trusted-key") == 0) {
        opts.signature.key_files.emplace_back(param);
        return;
    }
    if (strcmp(arg, "--signature") == 0) {
        opts.signature.signature = param;
        return;
    }
    int64_t value = parse_positive(param);
    if (strcmp(arg, "--wait-limit") == 0) {
        if (value < 0) cl = stop(std::move(cl), "wait limit '%s' is invalid!\n", param);
        opts.link.wait_limits.deadline_ms = static_cast<int32_t>(value);
    } else {
        if (value < 0) cl = stop(std::move(cl), "byte limit '%s' is invalid!\n", param);
        opts.link.wait_limits.byte_budget = static_cast<size_t>(value);
    }
}

// What a run needs beyond single options: a known run mode, a telnet address
// of a usable form (whether its host resolves is seen when the link opens).
CommandLine check_run(CommandLine cl) {
    const Options& opts = cl.options;
    if (opts.mode && !opts.mode->empty() && !strchr("rsviu", opts.mode->front()))
        return stop(std::move(cl), "unknown run mode '%s' (r, s, v, i or u)\n",
                    std::string(*opts.mode).c_str());
    if (opts.link.kind == LinkKind::telnet && opts.link.name) {
        auto address = parse_telnet_address(*opts.link.name);
        std::string text(*opts.link.name);
        if (!address && address.error() == AddressError::port)
            return stop(std::move(cl), "invalid port in '%s'\n", text.c_str());
        if (!address) return stop(std::move(cl), "invalid address '%s'\n", text.c_str());
    }
    return cl;
}

}  // namespace

CommandLine parse_command_line(std::span<const char* const> args) {
    CommandLine cl;
    Options& opts = cl.options;
    size_t i = 0;
    while (i < args.size()) {
        const char* arg = args[i];
        if (arg[0] != '-') {
            // The package path: nothing may follow it. An option after it
            // would be ignored, and a run that ignores what was asked of it
            // may flash what was not.
            opts.package_path = arg;
            if (i + 1 < args.size())
                return stop(std::move(cl), "unexpected argument '%s' after the package path\n",
                            args[i + 1]);
            return check_run(std::move(cl));
        }
        if (is_long_option(arg)) {
            if (i + 1 >= args.size())
                return stop(std::move(cl), "option '%s' missing parameter!\n", arg);
            long_option(arg, args[i + 1], opts, cl);
            if (cl.end == CommandLine::End::error) return cl;
            i += 2;
            continue;
        }
        char opt = arg[1];  // only the first character counts: -port acts as -p
        const char* param = nullptr;
        if (takes_parameter(opt)) {
            if (i + 1 >= args.size())
                return stop(std::move(cl), "option '%s' missing parameter!\n", arg);
            param = args[i + 1];
        }
        switch (opt) {
            case 'r':
            case 'u':
                opts.link.kind = LinkKind::serial;
                break;
            case 'x':
            case 'X':
                opts.link.kind = LinkKind::telnet;
                break;
            case 'p':
                opts.link.name = param;
                break;
            case 't': {
                int32_t t = parse_timeout(param);
                if (t < 0) return stop(std::move(cl), "timeout value '%s' is invalid!\n", param);
                opts.link.read_timeout_ms = t;
                break;
            }
            case 'g':
                opts.mode = param;
                break;
            case 'l':
                opts.log = true;
                cl.log_requested = true;
                break;
            case 'v':
                cl.end = CommandLine::End::version;
                return cl;
            default:
                return stop(std::move(cl), "unknown option '%s'!\n", arg);
        }
        i += param ? 2 : 1;
    }
    cl.end = CommandLine::End::usage;
    return cl;
}

}  // namespace kestro
