// Fixed-width hex readers at a moving cursor, and the escape decoder.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "package/hex.h"

namespace {

using namespace std::string_literals;
using kestro::EscapeError;

enum Reader { NIBBLE, U8, U16, U32, VAR };

const uint32_t NONE = 0xDEADBEEF;                // value left unwritten
const uint32_t WRITTEN_ON_FAILURE = 0xBAD0BAD0;  // a failing reader touched the value

template <typename T>
bool read_with(bool (*fn)(std::string_view&, T&), std::string_view& cur, uint32_t& value) {
    const T untouched = static_cast<T>(0xA5A5A5A5u);
    T v = untouched;
    bool ok = fn(cur, v);
    if (ok) {
        value = v;
    } else {
        value = v == untouched ? NONE : WRITTEN_ON_FAILURE;
    }
    return ok;
}

bool run_reader(Reader r, std::string_view& cur, uint32_t& value) {
    switch (r) {
        case NIBBLE:
            return read_with(kestro::hex_read_nibble, cur, value);
        case U8:
            return read_with(kestro::hex_read_u8, cur, value);
        case U16:
            return read_with(kestro::hex_read_u16, cur, value);
        case U32:
            return read_with(kestro::hex_read_u32, cur, value);
        case VAR:
            return read_with(kestro::hex_read_var, cur, value);
    }
    ADD_FAILURE() << "no reader " << r;
    return false;
}

TEST(HexReaders, ValueCursorAndFailure) {
    struct Case {
        Reader reader;
        std::string text;
        bool ok;
        uint32_t value = 0;
        size_t cursor;  // characters consumed
    } cases[] = {
        {NIBBLE, "F", true, 15, 1},
        {NIBBLE, "0A", true, 0, 1},
        {NIBBLE, "f", false, NONE, 0},
        {NIBBLE, "", false, NONE, 0},
        {U8, "7F,", true, 0x7F, 2},
        {U8, "7f", false, NONE, 1},  // lower case is not a digit; cursor past the 7
        {U8, "G0", false, NONE, 0},
        {U8, "1:", false, NONE, 1},  // ':' sits between '9' and 'A' in ASCII
        {U8, "@1", false, NONE, 0},
        {U8, "0", false, NONE, 1},  // stops at the end of the text
        {U8, "FF", true, 0xFF, 2},
        {U8, "09AF", true, 0x09, 2},
        {U16, "1A2B", true, 0x1A2B, 4},
        {U16, "1A2", false, NONE, 3},
        {U16, "1Z2B", false, NONE, 1},
        {U32, "0000001A", true, 26, 8},
        {U32, "FFFFFFFF9", true, 0xFFFFFFFF, 8},
        {U32, "89ABCDEF", true, 0x89ABCDEF, 8},
        {U32, "1A", false, NONE, 2},
        {U32, "0000001a", false, NONE, 7},
        {VAR, "1A\r", true, 0x1A, 2},
        {VAR, "1A\n", true, 0x1A, 2},
        {VAR, "", true, 0, 0},
        {VAR, "\r", true, 0, 0},
        {VAR, "9ABCDEF03", true, 0x9ABCDEF0, 8},  // never looks at a ninth digit
        {VAR, "12345678x", true, 0x12345678, 8},
        {VAR, "9Ex", false, NONE, 2},
        {VAR, "9e", false, NONE, 1},
        {VAR, " 1", false, NONE, 0},
        // A NUL is no digit; the variable-length reader stops at it as at a line end.
        {NIBBLE, "\0"s, false, NONE, 0},
        {U8, "A\0"s, false, NONE, 1},
        {U16, "12\0004"s, false, NONE, 2},
        {VAR, "1\0"s, true, 0x1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reader " + std::to_string(c.reader) + " at '" + c.text + "'");
        std::string_view cur = c.text;
        uint32_t value = 0;
        EXPECT_EQ(run_reader(c.reader, cur, value), c.ok);
        EXPECT_EQ(value, c.value);
        // The cursor is always a tail of the text it started as.
        EXPECT_EQ(cur.data(), c.text.data() + (c.text.size() - cur.size()));
        EXPECT_EQ(c.text.size() - cur.size(), c.cursor);
    }
}

// The readers only ever look inside the view: a digit just behind its end
// is not theirs.
TEST(HexReaders, StopAtTheEndOfTheView) {
    const std::string text = "12345678";
    struct Case {
        Reader reader;
        size_t length;  // of the view into `text`
        bool ok;
        uint32_t value;
        size_t cursor;
    } cases[] = {
        {NIBBLE, 0, false, NONE, 0}, {U8, 1, false, NONE, 1},       {U16, 3, false, NONE, 3},
        {U32, 7, false, NONE, 7},    {VAR, 3, true, 0x123, 3},      {VAR, 0, true, 0, 0},
        {U8, 2, true, 0x12, 2},      {U32, 8, true, 0x12345678, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reader " + std::to_string(c.reader) + " over " + std::to_string(c.length));
        std::string_view cur(text.data(), c.length);
        uint32_t value = 0;
        EXPECT_EQ(run_reader(c.reader, cur, value), c.ok);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(c.length - cur.size(), c.cursor);
    }
}

// Consecutive reads continue where the last one stopped.
TEST(HexReaders, ReadsFollowEachOther) {
    std::string_view cur = "7F0102A0B0C0D0,rest";
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    ASSERT_TRUE(kestro::hex_read_u8(cur, a));
    ASSERT_TRUE(kestro::hex_read_u16(cur, b));
    ASSERT_TRUE(kestro::hex_read_u32(cur, c));
    EXPECT_EQ(a, 0x7F);
    EXPECT_EQ(b, 0x0102);
    EXPECT_EQ(c, 0xA0B0C0D0u);
    EXPECT_EQ(cur, ",rest");
}

TEST(Unescape, DecodesOrReports) {
    struct Case {
        std::string text;
        std::string bytes;  // decoded bytes, when it succeeds
        std::optional<EscapeError> error;
        std::string message;  // the failure's message
    } cases[] = {
        {"a\\tb", "a\tb", {}, ""},
        {"\\x41", "A", {}, ""},
        {"\\x00", "\0"s, {}, ""},
        {"x\\xFFy\\\\", "x\xFFy\\", {}, ""},
        {"", "", {}, ""},
        {"plain", "plain", {}, ""},
        {"a\0b"s, "a\0b"s, {}, ""},  // a NUL in the text is a plain byte
        {"\\x4a", "", EscapeError::bad_hex, "parsing hex"},
        {"\\x4", "", EscapeError::bad_hex, "parsing hex"},
        {"ab\\x", "", EscapeError::bad_hex, "parsing hex"},
        {"\\n", "", EscapeError::unknown_escape, "unhandled escape n!"},
        {"ok\\T", "", EscapeError::unknown_escape, "unhandled escape T!"},
        {"\\\x01", "", EscapeError::unknown_escape, "unhandled escape \\x01!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        auto r = kestro::unescape(c.text);
        if (!c.error) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, *c.error);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

// A backslash as the last character has nothing to escape.
TEST(Unescape, TrailingBackslashFails) {
    auto r = kestro::unescape("ab\\");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, EscapeError::unknown_escape);
    EXPECT_EQ(r.error().escape, '\0');
    EXPECT_EQ(r.error().message(), "unhandled escape \\x00!");
}

// The text ends where the view ends, also when more follows in memory.
TEST(Unescape, ReadsOnlyItsView) {
    const std::string text = "ab\\x41\\tcd";
    struct Case {
        size_t length;
        std::string bytes;
        std::optional<EscapeError> error;
    } cases[] = {
        {2, "ab", {}},
        {3, "", EscapeError::unknown_escape},  // "ab\"
        {5, "", EscapeError::bad_hex},         // "ab\x4"
        {6, "abA", {}},
        {8, "abA\t", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text.substr(0, c.length));
        auto r = kestro::unescape(std::string_view(text.data(), c.length));
        ASSERT_EQ(r.ok(), !c.error);
        if (r.ok()) {
            EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes);
        } else {
            EXPECT_EQ(r.error().kind, *c.error);
        }
    }
}

}  // namespace
