#include "app/settings.h"

#include <cstdlib>
#include <cstring>

namespace kestro {

namespace {

// The gateway's factory codes, used when the environment sets none.
constexpr char default_code_1[] = "7093";
constexpr char default_code_2[] = "4816";

bool is_four_digits(const char* text) {
    if (strlen(text) != 4) return false;
    for (int i = 0; i < 4; i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Takes the code from the environment, or the default when the variable is not
// set. The value itself is never shown: it is a credential.
bool code_from_env(Reporter& report, const char* variable, const char* fallback,
                   std::array<char, 4>& out) {
    const char* value = getenv(variable);
    if (!value) value = fallback;
    if (!is_four_digits(value)) {
        report.error(ErrorKind::usage, "access code %s must be four decimal digits\n", variable);
        return false;
    }
    memcpy(out.data(), value, 4);
    return true;
}

}  // namespace

std::optional<AccessCodes> access_codes_from_env(Reporter& report) {
    AccessCodes codes{};
    if (!code_from_env(report, "KESTRO_ACCESS_CODE_1", default_code_1, codes.first))
        return std::nullopt;
    if (!code_from_env(report, "KESTRO_ACCESS_CODE_2", default_code_2, codes.second))
        return std::nullopt;
    return codes;
}

}  // namespace kestro
