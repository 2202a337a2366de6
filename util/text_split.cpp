/*
 * Scans with find from just past each separator; the final part runs to the text's end, so n
 * separators give n+1 parts.
 */
#include "util/text_split.h"

namespace kestro {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

}  // namespace kestro
