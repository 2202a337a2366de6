// Fixed-width hex readers at a moving cursor, and the escape decoder.
#include <gtest/gtest.h>

#include <string>

#include "package/hex.h"
#include "tests/support/fake_link.h"
#include "util/util.h"

namespace {

using namespace std::string_literals;

enum Reader { NIBBLE, U8, U16, U32, VAR };

const uint32_t NONE = 0xDEADBEEF;                // value left unwritten
const uint32_t WRITTEN_ON_FAILURE = 0xBAD0BAD0;  // a failing reader touched the value

template <typename T>
int read_with(int (*fn)(const char**, T*), const char** cur, uint32_t* value) {
    const T untouched = static_cast<T>(0xA5A5A5A5u);
    T v = untouched;
    int rc = fn(cur, &v);
    if (rc == 0) {
        *value = v;
    } else {
        *value = v == untouched ? NONE : WRITTEN_ON_FAILURE;
    }
    return rc;
}

int run_reader(Reader r, const char** cur, uint32_t* value) {
    switch (r) {
        case NIBBLE:
            return read_with(hex_read_nibble, cur, value);
        case U8:
            return read_with(hex_read_u8, cur, value);
        case U16:
            return read_with(hex_read_u16, cur, value);
        case U32:
            return read_with(hex_read_u32, cur, value);
        case VAR:
            return read_with(hex_read_var, cur, value);
    }
    return -99;
}

TEST(HexReaders, ValueCursorAndFailure) {
    struct Case {
        Reader reader;
        const char* text;
        int rc;
        uint32_t value = 0;
        int cursor;  // characters consumed
    } cases[] = {
        {NIBBLE, "F", 0, 15, 1},
        {NIBBLE, "0A", 0, 0, 1},
        {NIBBLE, "f", -1, NONE, 0},
        {NIBBLE, "", -1, NONE, 0},
        {U8, "7F,", 0, 0x7F, 2},
        {U8, "7f", -1, NONE, 1},  // lower case is not a digit; cursor past the 7
        {U8, "G0", -1, NONE, 0},
        {U8, "1:", -1, NONE, 1},  // ':' sits between '9' and 'A' in ASCII
        {U8, "@1", -1, NONE, 0},
        {U8, "0", -1, NONE, 1},  // stops at the NUL
        {U8, "FF", 0, 0xFF, 2},
        {U8, "09AF", 0, 0x09, 2},
        {U16, "1A2B", 0, 0x1A2B, 4},
        {U16, "1A2", -1, NONE, 3},
        {U16, "1Z2B", -1, NONE, 1},
        {U32, "0000001A", 0, 26, 8},
        {U32, "FFFFFFFF9", 0, 0xFFFFFFFF, 8},
        {U32, "89ABCDEF", 0, 0x89ABCDEF, 8},
        {U32, "1A", -1, NONE, 2},
        {U32, "0000001a", -1, NONE, 7},
        {VAR, "1A\r", 0, 0x1A, 2},
        {VAR, "1A\n", 0, 0x1A, 2},
        {VAR, "", 0, 0, 0},
        {VAR, "\r", 0, 0, 0},
        {VAR, "9ABCDEF03", 0, 0x9ABCDEF0, 8},  // never looks at a ninth digit
        {VAR, "12345678x", 0, 0x12345678, 8},
        {VAR, "9Ex", -1, NONE, 2},
        {VAR, "9e", -1, NONE, 1},
        {VAR, " 1", -1, NONE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("reader ") + std::to_string(c.reader) + " at '" + c.text + "'");
        const char* cur = c.text;
        uint32_t value = 0;
        EXPECT_EQ(run_reader(c.reader, &cur, &value), c.rc);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(cur - c.text, c.cursor);
    }
}

TEST(UtilUnescape, DecodesOrReports) {
    struct Case {
        std::string text;
        int rc;
        std::string bytes;    // decoded bytes when rc >= 0
        std::string message;  // what the console shows
    } cases[] = {
        {"a\\tb", 3, "a\tb", ""},
        {"\\x41", 1, "A", ""},
        {"\\x00", 1, "\0"s, ""},
        {"x\\xFFy\\\\", 4, "x\xFFy\\", ""},
        {"", 0, "", ""},
        {"plain", 5, "plain", ""},
        {"\\x4a", -3, "", "Error - parsing hex\n"},
        {"\\x4", -3, "", "Error - parsing hex\n"},
        {"ab\\x", -3, "", "Error - parsing hex\n"},
        {"\\n", -2, "", "Error - unhandled escape n!\n"},
        {"ok\\T", -2, "", "Error - unhandled escape T!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        fake::Capture cap;
        uint8_t* out = nullptr;
        int rc = util_unescape(c.text.c_str(), &out);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(cap.err(), c.message);
        if (rc >= 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(rc)), c.bytes);
            EXPECT_EQ(out[rc], 0) << "the decoded bytes end with a NUL";
            util_free(out);
        } else {
            EXPECT_EQ(out, nullptr) << "no buffer after a failure";
        }
    }
}

// A backslash as the last character has nothing to escape.
TEST(UtilUnescape, TrailingBackslashFails) {
    fake::Capture cap;
    uint8_t* out = nullptr;
    EXPECT_EQ(util_unescape("ab\\", &out), -2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cap.err().rfind("Error - unhandled escape ", 0), 0u);
}

}  // namespace
