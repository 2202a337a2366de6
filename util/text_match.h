// Watching a byte stream for a fixed text, one byte at a time.
//
// The texts the console and the boot loader are watched for ("device is in
// use", "ZEB boot") have their first character nowhere else in them, so on a
// mismatch it is enough to start again, counting the byte itself when it is
// that first character. This finds every occurrence, also one that directly
// follows a partial match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestro {

struct TextMatch {
    std::string_view text;
    size_t pos = 0;  // characters matched so far

    // True once the whole text has been seen.
    bool feed(uint8_t c) {
        if (c == static_cast<uint8_t>(text[pos])) {
            pos++;
        } else {
            pos = (c == static_cast<uint8_t>(text[0])) ? 1 : 0;
        }
        return pos == text.size();
    }
};

}  // namespace kestro
