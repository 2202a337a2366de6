#include "app/options.h"

#include <cctype>
#include <cstdint>
#include <ctime>

#include "phys/phys.h"
#include "util/msg.h"
#include "util/util.h"

// "Mmm dd yyyy hh:mm:ss", fixed when this file is compiled.
const char build_stamp[] = __DATE__ " " __TIME__;
static_assert(sizeof build_stamp - 1 == 20);

int32_t options_parse_timeout(const char* text) {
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

int open_log_now() {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char name[64];
    snprintf(name, sizeof name, "log_%02i%02i%02i%02i%02i%02i.txt", lt.tm_year + 1900 - 2000,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    return log_open(name);
}

bool takes_parameter(char opt) {
    return opt == 'p' || opt == 't' || opt == 'g';
}

}  // namespace

int parse_options(int* argc, char** args, run_options* opts) {
    *opts = run_options{LINK_SERIAL, nullptr, -1, -1, nullptr};
    util_at_exit(log_close);

    int i = 0;
    while (*argc > 0) {
        const char* arg = args[i];
        if (arg[0] != '-') return i;
        char opt = arg[1];  // only the first character counts: -port acts as -p
        const char* param = nullptr;
        if (takes_parameter(opt)) {
            if (*argc < 2) {
                msg_error("option '%s' missing parameter!\n", arg);
                return -1;
            }
            param = args[i + 1];
        }
        switch (opt) {
            case 'r':
            case 'u':
                opts->link_type = LINK_SERIAL;
                break;
            case 'x':
            case 'X':
                opts->link_type = LINK_TELNET;
                break;
            case 'p':
                opts->link_name = param;
                break;
            case 't': {
                int32_t t = options_parse_timeout(param);
                if (t < 0) {
                    msg_error("timeout value '%s' is invalid!\n", param);
                    return -1;
                }
                opts->read_timeout_ms = t;
                opts->second_timeout_ms = t;
                break;
            }
            case 'g':
                opts->mode = param;
                break;
            case 'l':
                if (open_log_now() < 0) return -1;
                break;
            case 'v':
                msg_info("built %s\n", build_stamp);
                return -1;
            default:
                msg_error("unknown option '%s'!\n", arg);
                return -1;
        }
        int used = param ? 2 : 1;
        *argc -= used;
        i += used;
    }
    return i;
}
