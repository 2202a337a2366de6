#include "app/options.h"

#include <cctype>
#include <cstdio>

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

}  // namespace

CommandLine parse_command_line(std::span<const char* const> args) {
    CommandLine cl;
    Options& opts = cl.options;
    size_t i = 0;
    while (i < args.size()) {
        const char* arg = args[i];
        if (arg[0] != '-') {
            // The package path; what follows it is not looked at.
            opts.package_path = arg;
            return cl;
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
