// Console unlock: the gateway's console wants two access codes before it
// lets the boot protocol through. While another user interface holds the
// device, the console says "device is in use" somewhere in its output; the
// unlock watches for that text and gives up when it sees it.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/session.h"
#include "gateway/command.h"
#include "phys/phys.h"
#include "util/msg.h"
#include "util/text_match.h"
#include "util/util.h"

namespace {

// The gateway's factory codes, used when the environment sets none.
constexpr char default_code_1[] = "7093";
constexpr char default_code_2[] = "4816";

constexpr std::string_view busy_text = "device is in use";

enum scan_end { SCAN_BUSY = 1 };

// Reads one byte at a time until a read brings nothing (time-out) or fails.
// Returns SCAN_BUSY when the busy text was seen, otherwise the result of the
// read that ended the scan (0 or negative).
int scan_console(int handle, text_match* matcher, bool echo) {
    for (;;) {
        uint8_t c;
        int r = phys_read(handle, &c, 1);
        if (r <= 0) return r;
        if (echo) msg_echo_char(c);
        if (matcher->feed(c)) return SCAN_BUSY;
    }
}

// Writes a code and its carriage return as one 5-byte write.
bool send_code(int handle, const char* code) {
    uint8_t line[5];
    memcpy(line, code, 4);
    line[4] = '\r';
    return phys_write(handle, line, sizeof line) >= static_cast<int>(sizeof line);
}

int unlock_failed() {
    msg_error("initial communication broken, giving up.\n");
    return -2;
}

bool is_four_digits(const char* text) {
    if (strlen(text) != 4) return false;
    for (int i = 0; i < 4; i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Takes the code from the environment, or the default when the variable is not
// set. The value itself is never shown: it is a credential.
int code_from_env(const char* variable, const char* fallback, char out[5]) {
    const char* value = getenv(variable);
    if (!value) value = fallback;
    if (!is_four_digits(value)) {
        msg_error("access code %s must be four decimal digits\n", variable);
        return -1;
    }
    memcpy(out, value, 5);
    return 0;
}

}  // namespace

int console_codes_from_env(unlock_codes* codes) {
    if (code_from_env("KESTRO_ACCESS_CODE_1", default_code_1, codes->code1) < 0) return -1;
    if (code_from_env("KESTRO_ACCESS_CODE_2", default_code_2, codes->code2) < 0) return -1;
    return 0;
}

int console_unlock(int handle, const unlock_codes* codes) {
    // The match position carries over from one scan to the next.
    text_match matcher{busy_text};

    if (!send_code(handle, codes->code1)) return unlock_failed();
    if (scan_console(handle, &matcher, false) == SCAN_BUSY) {
        msg_info("Device is in use. Please close active UI and wait a minute.!!!\n");
        return unlock_failed();
    }
    util_sleep_ms(100);

    if (!send_code(handle, codes->code2)) return unlock_failed();
    if (scan_console(handle, &matcher, false) == SCAN_BUSY) {
        msg_info("Device is in use. Please close active UI and wait a minute.\n");
        return unlock_failed();
    }
    // What the console says after the second code is shown to the operator.
    int third = scan_console(handle, &matcher, true);
    if (third == SCAN_BUSY) {
        msg_info("Device is in use\n");
        return unlock_failed();
    }
    util_sleep_ms(100);

    static constexpr uint8_t console_end[2] = {0x01, 0x03};
    if (phys_write(handle, console_end, sizeof console_end) < static_cast<int>(sizeof console_end))
        return unlock_failed();
    if (gw_drain_input(handle) < 0) return unlock_failed();
    // A read error that ended the third scan fails the unlock, but only after
    // the console has been closed and drained.
    if (third != 0) return unlock_failed();
    return 0;
}
