// Fuzzes the escaping of outside text for the terminal. The first input byte
// chooses the kind of line ends and where the text is cut in two pieces; the
// rest is the text. What is shown holds no control character but a tab and
// the line ends its kind keeps, is valid UTF-8 without U+0080 to U+009F, is
// the same whole, in two pieces and a byte at a time, and is shown again as
// it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkgtool/manifest.h"
#include "util/terminal_text.h"

namespace {

bool allowed(unsigned char c, kestro::LineEnds ends) {
    if (c == '\t') return true;
    if (c == '\n') return ends != kestro::LineEnds::escaped;
    if (c == '\r') return ends == kestro::LineEnds::cr_lf;
    return c >= 0x20 && c != 0x7F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const auto ends = static_cast<kestro::LineEnds>(data[0] % 3);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t cut = text.empty() ? 0 : (data[0] / 3) % (text.size() + 1);

    const std::string shown = kestro::for_terminal(text, ends);
    for (size_t i = 0; i < shown.size(); i++) {
        const auto c = static_cast<unsigned char>(shown[i]);
        if (!allowed(c, ends)) __builtin_trap();
        if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9F)
            __builtin_trap();  // a C1 control in its UTF-8 form
    }
    if (!kestro::pkgtool::is_utf8(shown)) __builtin_trap();

    std::string pieces, bytewise;
    kestro::TerminalText two(ends), single(ends);
    two.add(text.substr(0, cut), pieces);
    two.add(text.substr(cut), pieces);
    two.finish(pieces);
    for (char c : text) single.add(static_cast<uint8_t>(c), bytewise);
    single.finish(bytewise);
    if (pieces != shown || bytewise != shown) __builtin_trap();
    if (kestro::for_terminal(shown, ends) != shown) __builtin_trap();
    return 0;
}
