// Outside text as the terminal is given it: control characters, C1 controls
// and bytes outside UTF-8 as \xNN, line ends as the kind of text asks, and the
// same result whether the text comes whole or a byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/terminal_text.h"

namespace {

using kestro::for_terminal;
using kestro::LineEnds;
using kestro::TerminalText;
using namespace std::string_literals;

struct Case {
    const char* name;
    std::string text;
    LineEnds ends;
    std::string shown;
};

const Case cases[] = {
    {"empty", "", LineEnds::escaped, ""},
    {"printable ASCII", "GWCa 2.10 ~!\"#", LineEnds::escaped, "GWCa 2.10 ~!\"#"},
    {"a tab is kept", "a\tb", LineEnds::escaped, "a\tb"},
    {"NUL and C0", "a\0b\x01\x1f"s, LineEnds::lf, "a\\x00b\\x01\\x1F"},
    {"DEL", "x\x7fy", LineEnds::cr_lf, "x\\x7Fy"},
    {"window title", "2.00\x1b]0;owned\x07", LineEnds::lf, "2.00\\x1B]0;owned\\x07"},
    {"clear the screen", "\x1b[2J\x1b[H", LineEnds::lf, "\\x1B[2J\\x1B[H"},
    {"erase the line above", "ok\x1b[1A\x1b[2K", LineEnds::lf, "ok\\x1B[1A\\x1B[2K"},
    {"within a line: LF and CR", "a\nb\rc", LineEnds::escaped, "a\\x0Ab\\x0Dc"},
    {"lines: LF kept, CR not", "a\r\nb\n", LineEnds::lf, "a\\x0D\nb\n"},
    {"the console's bytes: both kept", "a\r\nb\n\r", LineEnds::cr_lf, "a\r\nb\n\r"},
    // C1 controls: in UTF-8 (C2 80 to C2 9F), and as bytes of no character.
    {"CSI in UTF-8",
     "\xc2\x9b"
     "2J",
     LineEnds::escaped, "\\xC2\\x9B2J"},
    {"U+0080 and U+009F", "\xc2\x80\xc2\x9f", LineEnds::escaped, "\\xC2\\x80\\xC2\\x9F"},
    {"raw CSI",
     "a\x9b"
     "2J",
     LineEnds::escaped, "a\\x9B2J"},
    {"raw 0x80", "\x80", LineEnds::escaped, "\\x80"},
    // Other UTF-8 characters pass, also where a byte of them is 0x80 to 0x9F.
    {"U+00A0 and U+00FC", "\xc2\xa0M\xc3\xbcller", LineEnds::escaped, "\xc2\xa0M\xc3\xbcller"},
    {"U+0101", "\xc4\x81", LineEnds::escaped, "\xc4\x81"},
    {"three and four bytes", "\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", LineEnds::escaped,
     "\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
    // Bytes of no UTF-8 character.
    {"stray continuation", "\xa9", LineEnds::escaped, "\\xA9"},
    {"lead byte at the end", "a\xc3", LineEnds::escaped, "a\\xC3"},
    {"lead byte before ASCII",
     "\xc3"
     "A",
     LineEnds::escaped, "\\xC3A"},
    {"lead byte before a line end", "\xc3\n", LineEnds::lf, "\\xC3\n"},
    {"cut character, then a whole one", "\xe2\x82\xc3\xbc", LineEnds::escaped,
     "\\xE2\\x82\xc3\xbc"},
    {"overlong two bytes", "\xc0\xaf", LineEnds::escaped, "\\xC0\\xAF"},
    {"overlong three bytes", "\xe0\x80\x80", LineEnds::escaped, "\\xE0\\x80\\x80"},
    {"surrogate", "\xed\xa0\x80", LineEnds::escaped, "\\xED\\xA0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", LineEnds::escaped, "\\xF4\\x90\\x80\\x80"},
    {"never a lead byte", "\xf5\xff", LineEnds::escaped, "\\xF5\\xFF"},
    // A backslash is no control character: a text may read like an escape.
    {"backslash", "\\x1B \\", LineEnds::escaped, "\\x1B \\"},
};

TEST(TerminalText, TableOfTexts) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = for_terminal(c.text, c.ends);
        EXPECT_EQ(shown, c.shown);
        // What is shown is shown again as it is.
        EXPECT_EQ(for_terminal(shown, c.ends), shown);
    }
}

// The echo comes a byte at a time, a text in pieces: a character cut between
// pieces is held until its rest comes, and the result is the whole text's.
TEST(TerminalText, InPiecesAsWhole) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytewise;
        TerminalText t(c.ends);
        for (char b : c.text) t.add(static_cast<uint8_t>(b), bytewise);
        t.finish(bytewise);
        EXPECT_EQ(bytewise, c.shown);
        EXPECT_FALSE(t.holds());
        for (size_t cut = 0; cut <= c.text.size(); cut++) {
            std::string split;
            TerminalText s(c.ends);
            s.add(std::string_view(c.text).substr(0, cut), split);
            s.add(std::string_view(c.text).substr(cut), split);
            s.finish(split);
            EXPECT_EQ(split, c.shown) << "cut at " << cut;
        }
    }
}

TEST(TerminalText, HeldUntilTheCharacterEnds) {
    TerminalText t(LineEnds::cr_lf);
    std::string out;
    t.add(0xE2, out);
    t.add(0x82, out);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(t.holds());
    t.add(0xAC, out);
    EXPECT_EQ(out, "\xe2\x82\xac");
    EXPECT_FALSE(t.holds());
    t.add(0xC2, out);
    t.finish(out);  // the text ended in the middle of a character
    EXPECT_EQ(out, "\xe2\x82\xac\\xC2");
    t.finish(out);  // nothing more held
    EXPECT_EQ(out, "\xe2\x82\xac\\xC2");
}

}  // namespace
