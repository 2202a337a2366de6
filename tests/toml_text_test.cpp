// TOML text before toml++ reads it and inside toml++: how deep tables and
// arrays may nest in the policy file and in a manifest, where a character
// outside ASCII may stand, and toml++'s question whether a code point is
// white space, which must have an answer for every code point.
#include "trust/toml_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkgtool/manifest.h"
#include "trust/site_policy.h"

namespace {

using kestro::toml_nesting_limit;
using kestro::pkgtool::ManifestProblem;

std::string times(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// "p.p.p" with n parts (`part` each), joined by `dot`.
std::string dotted(int n, std::string_view part = "p", std::string_view dot = ".") {
    std::string out(part);
    for (int i = 1; i < n; ++i) out += std::string(dot) + std::string(part);
    return out;
}

// The policy reader's error, the empty text when it reads the file.
std::string policy_error(std::string_view text) {
    auto p = kestro::read_site_policy(text, "k.toml");
    return p ? std::string() : p.error();
}

std::vector<ManifestProblem> manifest_problems(std::string_view text) {
    std::vector<ManifestProblem> problems;
    kestro::pkgtool::read_manifest(text, "m.toml", problems);
    return problems;
}

// Whether toml++ itself reads the text.
bool parsed(std::string_view text) {
    try {
        const toml::table t = toml::parse(text);
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

// Each way to nest: at the limit the readers give the text to toml++, which
// reads it; one level more is refused, with the line, by both readers before
// toml++ sees it.
TEST(TomlText, NestingPastTheLimitIsRefusedWithItsLine) {
    const int n = toml_nesting_limit;
    struct Case {
        const char* name;
        std::string at_limit;
        std::string over;
        size_t line;  // of `over` where it goes past the limit
    };
    const auto lines_of_brackets = [](int k) {
        std::string s = "a = [\n";
        for (int i = 1; i < k; ++i) s += "[\n";
        return s + times("]\n", k);
    };
    const Case cases[] = {
        {"table name", "# deep\n[" + dotted(n) + "]\n", "# deep\n[" + dotted(n + 1) + "]\n", 2},
        {"array of tables", "\n[[" + dotted(n) + "]]\n", "\n[[" + dotted(n + 1) + "]]\n", 2},
        // The last part of a dotted key names the value, not a table.
        {"dotted key", "x = 1\n" + dotted(n + 1) + " = 1\n", "x = 1\n" + dotted(n + 2) + " = 1\n",
         2},
        {"dotted key in a table", "[a.b]\n" + dotted(n - 1) + " = 1\n",
         "[a.b]\n" + dotted(n) + " = 1\n", 2},
        {"quoted key parts", dotted(n + 1, "'p'", " . ") + " = 1\n",
         dotted(n + 2, "\"p\"", " . ") + " = 1\n", 1},
        {"arrays", "a = " + times("[", n) + times("]", n) + "\n",
         "a = " + times("[", n + 1) + times("]", n + 1) + "\n", 1},
        {"arrays over lines", lines_of_brackets(n), lines_of_brackets(n + 1),
         static_cast<size_t>(n + 1)},
        {"inline tables", "a = " + times("{b = ", n) + "1" + times("}", n) + "\n",
         "a = " + times("{b = ", n + 1) + "1" + times("}", n + 1) + "\n", 1},
        // [t] 1, k's array 2, the inline table 3, its table l 4, then arrays.
        {"all of them", "[t]\nk = [{l.m = " + times("[", n - 4) + times("]", n - 4) + "}]\n",
         "[t]\nk = [{l.m = " + times("[", n - 3) + times("]", n - 3) + "}]\n", 2},
    };
    const std::string reason = kestro::toml_too_deep_reason();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(kestro::scan_toml_text(c.at_limit).too_deep);
        EXPECT_TRUE(parsed(c.at_limit)) << c.at_limit;
        EXPECT_EQ(policy_error(c.at_limit).find(reason), std::string::npos);
        for (const ManifestProblem& p : manifest_problems(c.at_limit))
            EXPECT_NE(p.reason, reason) << p.where;

        EXPECT_EQ(kestro::scan_toml_text(c.over).too_deep, c.line);
        EXPECT_EQ(policy_error(c.over), "k.toml:" + std::to_string(c.line) + ": " + reason);
        const std::vector<ManifestProblem> problems = manifest_problems(c.over);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].where, "m.toml:" + std::to_string(c.line));
        EXPECT_EQ(problems[0].reason, reason);
    }

    // What overflowed the stack: a table name and a dotted key of 300,000
    // parts (600 KB).
    for (const std::string& deep :
         {"[" + dotted(300000, "a") + "]\n", dotted(300000, "a") + " = 1\n"}) {
        EXPECT_EQ(policy_error(deep), "k.toml:1: " + reason);
        ASSERT_EQ(manifest_problems(deep).size(), 1u);
    }
}

// Brackets, braces and dots count only where toml++ reads them as such: not
// in strings and comments, not in numbers and times. Each text is TOML that
// toml++ reads.
TEST(TomlText, StringsAndCommentsDoNotNest) {
    const int deep = toml_nesting_limit + 10;
    const std::string texts[] = {
        "a = \"" + times("[{", deep) + "\"\n",
        "a = '" + times("[{.", deep) + "'\n",
        "# " + times("[", deep) + "\n[x]\n",
        "a = \"\"\"\n[" + dotted(deep) + "]\n\"\"\"\n",
        "a = '''\n[[" + dotted(deep) + "]]\n'''\n",
        "\"" + dotted(deep) + "\" = 1\n",
        // An escaped quote and one or two quotes do not end a multi-line string.
        "a = \"\"\"\\\"\"\" " + times("[", deep) + " \"\" \"\"\"\n",
        "a = '''' " + times("{", deep) + " '' '''\n",
        // Up to two more quotes belong to the string they end.
        "a = [\"\"\"x\"\"\"\", \"" + times("[", deep) + "\"]\n",
        "a = ['''x''''', '" + times("{", deep) + "']\n",
        "a = [" + times("1.5, ", deep) + "1979-05-27T07:32:00.999Z]\n",
        "[t]\na = {b = 1, c.d = 'x.y'}\n[" + dotted(toml_nesting_limit) + "]\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(kestro::scan_toml_text(text).too_deep);
        EXPECT_TRUE(parsed(text));
    }
}

// The policy file holds characters outside ASCII only in comments; a
// manifest holds them in strings too (names and versions in UTF-8), and
// toml++ judges the rest.
TEST(TomlText, OutsideAscii) {
    // Found by fuzzing: a multi-line string whose second line begins with
    // '#' and holds a backslash before U+FEF0.
    const std::string found =
        "\"\"\"\"\"x*\"\"!$Y.\n\n#n \\\xef\xbb\xb0"
        "ad";
    struct Case {
        std::string text;
        std::optional<size_t> line;  // of the first byte outside ASCII not in a comment
    };
    const Case cases[] = {
        {found, 3},
        {"# \xc3\xa9t\xc3\xa9\na = 1 # \xc3\xa9t\xc3\xa9\n\t# \xc3\xa9\n", std::nullopt},
        {"a = \"\"\"\n# \xc3\xa9\"\"\"\n", 2},
        {"a = '''\n\n  # \xc3\xa9'''\n", 3},
        {"a = \"#\xc3\xa9\"\n", 1},
        {"a = '#' # \xc3\xa9\nb = '\xc3\xa9'\n", 2},
        {"\xef\xbb\xbf"
         "a = 1\n",
         1},
        {"a\xc3\xa9 = 1\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kestro::scan_toml_text(c.text).non_ascii, c.line);
        const std::string error = policy_error(c.text);
        if (c.line)
            EXPECT_EQ(error, "k.toml:" + std::to_string(*c.line) +
                                 ": a character outside ASCII: only comments may hold one "
                                 "(write it as \\uXXXX in a string)");
        else
            EXPECT_EQ(error.find("outside ASCII"), std::string::npos) << error;
    }

    // The manifest reader gives the text to toml++, which finds the
    // backslash before U+FEF0 an unknown escape.
    const std::vector<ManifestProblem> problems = manifest_problems(found);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].where, "m.toml:3");
    EXPECT_EQ(problems[0].reason.rfind("not a TOML file: ", 0), 0u) << problems[0].reason;
    std::vector<ManifestProblem> none;
    const auto m = kestro::pkgtool::read_manifest(
        "format = 2 # \xc3\xa9\ncomment = [\"\xc3\xa9t\xc3\xa9\", '''\n\xe2\x80\x83#\xc3\xa9''']\n",
        "m.toml", none);
    EXPECT_TRUE(none.empty()) << none.front().reason;
    EXPECT_EQ(m.comment, (std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "\xe2\x80\x83#\xc3\xa9"}));
}

// toml++ asks whether a code point outside ASCII is white space outside
// strings and after a backslash in a multi-line string; for most of them its
// answer ran into a branch marked unreachable. The answer is now the one
// Unicode gives for every code point, and the parser takes its own paths:
// an error where the character cannot stand, text where a string holds it.
TEST(TomlText, EveryCodePointIsWhiteSpaceOrNot) {
    const auto white = [](char32_t c) {
        return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) ||
               c == 0x202F || c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
    };
    size_t wrong = 0;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c)
        wrong += toml::impl::is_non_ascii_horizontal_whitespace(c) != white(c);
    EXPECT_EQ(wrong, 0u);

    const auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x800) {
            s += static_cast<char>(0xC0 | c >> 6);
        } else {
            s += static_cast<char>(0xE0 | c >> 12);
            s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        }
        return s + static_cast<char>(0x80 | (c & 0x3F));
    };
    // Samples of the three stretches whose answer was missing, at their
    // ends and within.
    for (char32_t c : {0xA1, 0xE9, 0x499, 0x2C8E, 0x3042, 0x3087, 0xFB56, 0xFEF0, 0xFEFE}) {
        const std::string ch = utf8(c);
        SCOPED_TRACE(ch);
        for (const std::string& refused :
             {"a = " + ch + "\n", "a " + ch + "= 1\n", "a = 1 " + ch + "\n", "a = 1" + ch + "\n",
              "a = [1, " + ch + "]\n", "a = -\"" + ch + "\"\n", "a = \"\"\"\\" + ch + "\"\"\"\n",
              "a = \"\"\"\\ " + ch + "\n\"\"\"\n"})
            EXPECT_FALSE(parsed(refused)) << refused;
        // After a backslash at the end of a line, blanks and line breaks
        // are left out of the string, up to its next character.
        const toml::table t = toml::parse("a = \"\"\"x\\\n  " + ch + "\"\"\"\n# " + ch + "\n");
        EXPECT_EQ(t["a"].value_or(std::string()), "x" + ch);
    }
}

}  // namespace
