// libFuzzer target for the host's policy file reader. The input is the
// file's text. Besides the sanitizers, the results are checked against what
// the reader promises: an error names the file and a line within the input
// ("k.toml:LINE: ..."), the limits and the serial rate it takes are in range,
// and every path it gives is absolute, as a relative one is taken from the
// file's folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trust/site_policy.h"

namespace {

size_t lines_in(std::string_view text) {
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    return lines;
}

// Relative paths start from "/site", absolute ones stay: either way absolute.
bool from_folder(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto policy = kestro::read_site_policy(text, "/site/k.toml");
    if (!policy) {
        const std::string& e = policy.error();
        const std::string prefix = "/site/k.toml:";
        if (e.rfind(prefix, 0) != 0) __builtin_trap();
        size_t line = 0;
        size_t i = prefix.size();
        for (; i < e.size() && e[i] >= '0' && e[i] <= '9'; i++) line = line * 10 + (e[i] - '0');
        if (i == prefix.size() || line == 0 || line > lines_in(text) + 1) __builtin_trap();
        return 0;
    }
    if (!policy->found || policy->path != "/site/k.toml") __builtin_trap();
    for (const std::string& key : policy->trusted_keys)
        if (!from_folder(key)) __builtin_trap();
    if (policy->keys_dir && !from_folder(*policy->keys_dir)) __builtin_trap();
    if (policy->wait_limit_ms && *policy->wait_limit_ms < 1) __builtin_trap();
    if (policy->byte_limit && *policy->byte_limit < 1) __builtin_trap();
    if (policy->baud && !kestro::standard_baud(*policy->baud)) __builtin_trap();
    return 0;
}
