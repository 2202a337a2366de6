// The update package parser: every way a line can be invalid with its
// messages, error class, line and reason; valid packages of each format
// checked record by record; and the check that reports every problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "package/parser.h"
#include "tests/support/process.h"

namespace {

using namespace std::string_literals;
using E = kestro::PackageError;

// A package file loaded into the package's buffer and parsed; a failure as
// kestro_up shows it for the path "t.dax".
struct Parsed {
    // The bytes exactly as the test gave them. The buffer is assigned from them unchanged, so an
    // offset found in this string is the same offset in pkg.bytes, which is what at() relies on.
    std::string file;
    kestro::Package pkg;
    // Set only from the short form, parse_package. The constructor checks that it agrees with
    // problem's kind, so either field can be asked whether the parse failed.
    std::optional<E> error;                       // none: the parse succeeded
    std::optional<kestro::ParseProblem> problem;  // the same failure in detail
    // Each string from problem_lines gets a "\n" appended. A record fault therefore reads
    // offs_message(...) + line_message(...), and a header fault reads "file t.dax <message>\n"
    // followed by its line message.
    std::string err;  // the failure's lines, each with its line end; "" for none

    // Loads the bytes, runs the detailed parse on pkg, and renders any failure. It then parses a
    // second package with its own copy of the bytes, so the records in pkg stay exactly as the
    // detailed parse left them.
    explicit Parsed(std::string bytes) : file(std::move(bytes)) {
        pkg.bytes.assign(file.begin(), file.end());
        // On failure r.error() is the ParseProblem. On success problem stays empty and err stays
        // "".
        auto r = kestro::parse_package_detailed(pkg);
        if (!r) {
            problem = r.error();
            for (const std::string& line : kestro::problem_lines("t.dax", *problem))
                err += line + "\n";
        }
        // The short form fails alike, with the problem's class.
        kestro::Package again;
        // Copying the buffer keeps the second parse off pkg.bytes, which the first parse's views
        // point into.
        again.bytes = pkg.bytes;
        auto short_form = kestro::parse_package(again);
        if (!short_form) error = short_form.error();
        // Both empty when both parses succeed; otherwise the short form's error is the detailed
        // problem's kind.
        EXPECT_EQ(error, problem ? std::optional<E>(problem->kind) : std::nullopt);
    }
    // Copying is refused: the records hold views into this object's pkg.bytes, so each Parsed
    // stays the one owner of the buffer they view.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    // Judged by the short form alone. The constructor has already checked that the detailed form
    // agrees.
    bool ok() const { return !error.has_value(); }
    const std::vector<kestro::Node>& nodes() const { return pkg.nodes; }
    const std::vector<kestro::Controller>& ctrls() const { return pkg.controllers; }
    const std::vector<kestro::Configuration>& configs() const { return pkg.configurations; }
    // The buffer as it stands after parsing. Tests compare it with file to show the parser writes
    // nothing into it.
    std::string bytes() const { return std::string(pkg.bytes.begin(), pkg.bytes.end()); }

    // Where in the loaded buffer a text of the file starts (zero copy: the
    // records must point exactly there).
    const char* at(const std::string& marker, size_t skip = 0) const {
        // Only the first occurrence of the marker counts, so a marker has to be unique in the
        // file. For example, at("Q:main", 2) points at the 'm' of "main" inside pkg.bytes.
        size_t off = file.find(marker);
        // A marker the file lacks fails the test here, naming the marker.
        EXPECT_NE(off, std::string::npos) << marker;
        // Pointer into the loaded buffer, not into file. Records that point exactly here were not
        // copied out.
        return reinterpret_cast<const char*>(pkg.bytes.data()) + off + skip;
    }
};

// Builds the string from data() and size() rather than from a C string, so NUL bytes in images
// survive the comparison.
std::string bytes_of(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The first rendered line of a record fault: the record's byte range, ending at its line feed. For
// example, offs_message(9, 27) gives "file t.dax offs 9..27 - invalid\n".
std::string offs_message(size_t from, size_t to) {
    return "file t.dax offs " + std::to_string(from) + ".." + std::to_string(to) + " - invalid\n";
}

// The second rendered line: the 1-based line and the reason, ending with a line feed.
std::string line_message(size_t line, const std::string& reason) {
    return "line " + std::to_string(line) + ": " + reason + "\n";
}

// Line numbers are line feeds before the place plus one, so this is the counter the expectations
// use.
size_t line_feeds(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One invalid package together with everything the parse must report: class, line, begin and end
// offsets, reason, and the first rendered line.
struct Bad {
    std::string what;
    std::string bytes;
    E error;
    size_t line, begin, end;
    std::string reason;
    // The expected err is this plus line_message(line, reason).
    std::string message;  // the first line shown
};

// A package whose record `line` (beginning with its letter) is the one at
// fault: the message names its letter and its line feed.
Bad bad_line(std::string what, const std::string& before, const std::string& line, E error,
             std::string reason, const std::string& after = "") {
    const size_t end = before.size() + line.size();
    return {std::move(what),
            before + line + "\n" + after,
            error,
            line_feeds(before) + 1,
            before.size(),
            end,
            std::move(reason),
            offs_message(before.size(), end)};
}

// A record without its line feed: the file ends with it.
Bad unended(std::string what, const std::string& before, const std::string& record) {
    // With no line feed the range runs to the end of the file, and the class is always
    // no_line_end.
    return {std::move(what),
            before + record,
            E::no_line_end,
            line_feeds(before) + 1,
            before.size(),
            before.size() + record.size(),
            "the record has no line feed: the file ends inside it",
            offs_message(before.size(), before.size() + record.size())};
}

Bad bad_header(std::string what, std::string bytes, std::string message, std::string reason) {
    // std::min keeps the end inside short files; a file longer than 8 bytes still ends the range
    // at 8.
    const size_t end = std::min<size_t>(bytes.size(), 8);
    return {std::move(what),
            std::move(bytes),
            E::header,
            1,
            0,
            end,
            std::move(reason),
            "file t.dax " + message + "\n"};
}

// Each header is 8 bytes plus a line feed, so records in these files start at offset 9.
const std::string H0 = "[dax_v0]\n";
const std::string H1 = "[dax_v1]\n";
const std::string H2 = "[dax_v2]\n";
// One node of each kind, for the controller and configuration lines to name.
const std::string NODES = H2 +
                          "A:GWCa,01,00,GWCa 2.10,img\n"
                          "B:SNSb,02,00,SNSb 1.0,img\n"
                          "n:TMP2b,12,03,TMP2b 1.04,img\n";

// Every way a package can be invalid, with the reason the second message
// line gives.
std::vector<Bad> bad_packages() {
    // One character over the 64-character limit. The reason quotes only the first 40 characters
    // followed by "...".
    const std::string v65(65, 'V');
    // Each of these suffixes begins by closing the quote that the reason opened around the bad
    // field.
    const std::string not_hex2 = "' is not two upper-case hex digits";
    const std::string not_hex8 = "' is not eight upper-case hex digits";
    const std::string not_name = "' is not a node name (like ABCd or ABC1d)";
    // A NUL or any other unprintable letter is shown as \xHH inside the quote, as in the NUL and
    // form feed cases.
    const std::string letters = "' (a record starts with A, B, n, Q or q)";
    // The kind check runs after the lookup, so a controller that names an existing node of kind B
    // or n is refused with the node's own kind in the reason.
    const std::string of_kind = "; a controller belongs to a node of kind 'A'";
    return {
        // Header
        bad_header("empty file", "", "invalid", "header: the file is empty"),
        bad_header("header only, 8 bytes", "[dax_v2]", "invalid",
                   "header: nothing follows '[dax_v2]': the header needs its line end"),
        bad_header("cut inside the magic", "[da", "invalid",
                   "header: the file ends inside its header '[da'"),
        bad_header("cut after the digit", "[dax_v2", "invalid",
                   "header: the file ends inside its header '[dax_v2'"),
        bad_header("wrong magic", "[dax-v2]\n", "invalid",
                   "header: the file starts with '[dax-v2]', not with '[dax_v'"),
        bad_header("magic is case-sensitive", "[DAX_v2]\n", "invalid",
                   "header: the file starts with '[DAX_v2]', not with '[dax_v'"),
        bad_header("short and wrong", "x", "invalid",
                   "header: the file starts with 'x', not with '[dax_v'"),
        bad_header("no closing bracket", "[dax_v2)\n", "invalid",
                   "header: '[dax_v2)' does not end with ']'"),
        bad_header("bracket tested before digit", "[dax_vx)\n", "invalid",
                   "header: '[dax_vx)' does not end with ']'"),
        bad_header("letter as digit", "[dax_vx]\n", "invalid ver char 0x78",
                   "header: format 'x' is not a digit"),
        bad_header("high byte as digit", "[dax_v\xB2]\n", "invalid ver char 0xb2",
                   "header: format '\\xB2' is not a digit"),
        bad_header("NUL as digit", "[dax_v\0]\n"s, "invalid ver char 0x00",
                   "header: format '\\x00' is not a digit"),
        bad_header("format 3", "[dax_v3]\n", "unsupported version 3",
                   "header: format 3 is not supported (0, 1 and 2 are)"),
        bad_header("format 9", "[dax_v9]\nA:GWCa,01,00,v,\n", "unsupported version 9",
                   "header: format 9 is not supported (0, 1 and 2 are)"),

        // A record line without its line feed
        unended("last line without line feed", H2, "A:GWCa,01,00,v,img"),
        unended("record letter as last byte", NODES, "Q"),
        unended("after a good record", H2 + "A:GWCa,01,00,v,\n  ", "q:x,GWCa"),

        // Unknown record letters
        bad_line("unknown letter", H2, "x:GWCa,01,00,v,img", E::unknown_record,
                 "unknown record letter 'x" + letters),
        bad_line("letters are case-sensitive", H2, "a:GWCa,01,00,v,img", E::unknown_record,
                 "unknown record letter 'a" + letters),
        bad_line("letter glued to the header is byte 8", "[dax_v2]A", ":GWCa,01,00,v,img",
                 E::unknown_record, "unknown record letter ':" + letters),
        bad_line("NUL byte as letter", H2, "\0:GWCa"s, E::unknown_record,
                 "unknown record letter '\\x00" + letters),
        bad_line("line after a comment", H2 + "# c\n", "Z", E::unknown_record,
                 "unknown record letter 'Z" + letters),
        bad_line("form feed is no white space", H2, "\f", E::unknown_record,
                 "unknown record letter '\\x0C" + letters),
        bad_line("rest of an image cut by a line feed", NODES + "Q:main,GWCa,img\n", "\x8F\x01rest",
                 E::unknown_record,
                 "unknown record letter '\\x8F" + letters +
                     "; if the image on line 5 holds a line feed, this line is the rest of it"),
        bad_line("rest of a node image", H2 + "# c\nn:ABCa,01,00,v,img\n", "\xFF",
                 E::unknown_record,
                 "unknown record letter '\\xFF" + letters +
                     "; if the image on line 3 holds a line feed, this line is the rest of it"),
        bad_line("not right after an image", NODES + "q:std,GWCa\n", "\x8F", E::unknown_record,
                 "unknown record letter '\\x8F" + letters),

        // Node records
        bad_line("letter only", H2, "A", E::node_record, "node record: no ':' after the letter"),
        bad_line("no colon", H2, "A;GWCa,01,00,v,img", E::node_record,
                 "node record: no ':' after the letter"),
        bad_line("line ends after the name", H2, "A:GWCa", E::node_record,
                 "node record: the line ends after the name"),
        bad_line("blank before name", H2, "A: GWCa,01,00,v,img", E::node_record,
                 "node record: name ' GWCa" + not_name),
        bad_line("bad name", H2, "A:AbCa,01,00,v,img", E::node_record,
                 "node record: name 'AbCa" + not_name),
        bad_line("name too long", H2, "A:ABCDEf,01,00,v,img", E::node_record,
                 "node record: name 'ABCDEf" + not_name),
        bad_line("name not followed by ','", H2, "A:GWCab,01,00,v,img", E::node_record,
                 "node record: name 'GWCab" + not_name),
        bad_line("empty name", H2, "A:,01,00,v,img", E::node_record,
                 "node record: name '" + not_name),
        bad_line("lower-case hex", H2, "A:GWCa,0a,00,v,img", E::node_record,
                 "node record: address '0a" + not_hex2),
        bad_line("single digit", H2, "A:GWCa,1,00,v,img", E::node_record,
                 "node record: address '1" + not_hex2),
        bad_line("three digits", H2, "A:GWCa,001,00,v,img", E::node_record,
                 "node record: address '001" + not_hex2),
        bad_line("line ends after the address", H2, "A:GWCa,01", E::node_record,
                 "node record: the line ends after the address"),
        bad_line("short line", H2, "A:GWCa,01,0", E::node_record,
                 "node record: sub-address '0" + not_hex2),
        bad_line("sub-address lower-case", H2, "A:GWCa,01,0f,v,img", E::node_record,
                 "node record: sub-address '0f" + not_hex2),
        bad_line("no ',' after sub-address", H2, "A:GWCa,01,00;v,img", E::node_record,
                 "node record: sub-address '00;v" + not_hex2),
        bad_line("line ends after the sub-address", H2, "A:GWCa,01,00", E::node_record,
                 "node record: the line ends after the sub-address"),
        bad_line("format 1 needs 8 digits", H1, "A:GWCa,01,00,GWCa 2.10,image bytes",
                 E::node_record, "node record: address '01" + not_hex8),
        bad_line("format 1 with 7 digits", H1, "A:GWCa,0000001,00000000,v,img", E::node_record,
                 "node record: address '0000001" + not_hex8),
        bad_line("format 1 sub-address", H1, "A:GWCa,00000001,0000000g,v,img", E::node_record,
                 "node record: sub-address '0000000g" + not_hex8),
        bad_line("format 1, line ends after the sub-address", H1, "A:GWCa,00000001,00000000",
                 E::node_record, "node record: the line ends after the sub-address"),
        bad_line("format 0 takes 2 digits", H0, "A:GWCa,00000001,00000000,v,img", E::node_record,
                 "node record: address '00000001" + not_hex2),
        bad_line("version of 65 characters", H2, "A:GWCa,01,00," + v65 + ",img", E::node_record,
                 "node record: version text '" + std::string(40, 'V') +
                     "...' is longer than 64 characters"),
        bad_line("version without ','", H2, "A:GWCa,01,00,GWCa 2.10", E::node_record,
                 "node record: no ',' after the version text 'GWCa 2.10' (the image follows it)"),
        bad_line("repeated name, other letter", H2 + "\n# c\nA:GWCa,01,00,v,img\n",
                 "n:GWCa,02,00,v,img", E::node_record,
                 "node record: name 'GWCa' is taken by the node on line 4"),

        // Controller records
        bad_line("controller without colon", NODES, "Q;main,GWCa,img", E::ctrl_record,
                 "controller record: no ':' after the letter"),
        bad_line("controller without ','", NODES, "Q:main", E::ctrl_record,
                 "controller record: no ',' after the controller name 'main' (its node follows "
                 "it)"),
        bad_line("controller, bad node name", NODES, "Q:main,GwCa,img", E::ctrl_record,
                 "controller record: node name 'GwCa" + not_name),
        bad_line("controller, blank before node", NODES, "Q:main, GWCa,img", E::ctrl_record,
                 "controller record: node name ' GWCa" + not_name),
        bad_line("controller, node at line end", NODES, "Q:main,GWCa", E::ctrl_record,
                 "controller record: the line ends after the node name (its image follows it)"),
        bad_line("controller, NUL after node", NODES, "Q:main,GWCa\0img"s, E::ctrl_record,
                 "controller record: node name 'GWCa\\x00img" + not_name),
        bad_line("controller name holds ','", NODES, "Q:ma,in,GWCa,img", E::ctrl_record,
                 "controller record: node name 'in" + not_name),
        bad_line("controller, missing node", NODES, "Q:main,XYZa,img", E::ctrl_record,
                 "controller record: no node 'XYZa' above this line"),
        bad_line("controller, node of kind B", NODES, "Q:main,SNSb,img", E::ctrl_record,
                 "controller record: node 'SNSb' is of kind 'B'" + of_kind),
        bad_line("controller, node of kind n", NODES, "Q:main,TMP2b,img", E::ctrl_record,
                 "controller record: node 'TMP2b' is of kind 'n'" + of_kind),
        bad_line("controller before its node", H2, "Q:main,GWCa,img", E::ctrl_record,
                 "controller record: no node 'GWCa' above this line",
                 "A:GWCa,01,00,GWCa 2.10,img\n"),
        bad_line("repeated controller", NODES + "Q:main,GWCa,a\n", "Q:main,GWCa,b", E::ctrl_record,
                 "controller record: name 'main' is taken by the controller on line 5"),

        // Configuration records
        bad_line("configuration without colon", NODES, "q;std,GWCa", E::config_record,
                 "configuration record: no ':' after the letter"),
        bad_line("configuration without ','", NODES, "q:std", E::config_record,
                 "configuration record: no ',' after the configuration name 'std' (its nodes "
                 "follow it)"),
        bad_line("no node after the name", NODES, "q:std,", E::config_record,
                 "configuration record: no node name after the last ','"),
        bad_line("',' at the end", NODES, "q:std,GWCa,", E::config_record,
                 "configuration record: no node name after the last ','"),
        bad_line("two ',' in a row", NODES, "q:std,GWCa,,TMP2b", E::config_record,
                 "configuration record: no node name between two ','"),
        bad_line("node named twice", NODES, "q:std,GWCa,TMP2b,GWCa", E::config_record,
                 "configuration record: node 'GWCa' is named twice"),
        bad_line("configuration, missing node", NODES, "q:std,GWCa,XYZa", E::config_record,
                 "configuration record: no node 'XYZa' above this line"),
        bad_line("blank between names", NODES, "q:std,GWCa TMP2b", E::config_record,
                 "configuration record: node name 'GWCa TMP2b" + not_name),
        bad_line("carriage return at the end", NODES, "q:std,GWCa\r", E::config_record,
                 "configuration record: node name 'GWCa\\x0D" + not_name),
        bad_line("NUL before the line end", NODES, "q:std,GWCa\0"s, E::config_record,
                 "configuration record: node name 'GWCa\\x00" + not_name),
        bad_line("configuration before its node", H2, "q:std,GWCa", E::config_record,
                 "configuration record: no node 'GWCa' above this line",
                 "A:GWCa,01,00,GWCa 2.10,img\n"),
        bad_line("repeated configuration", NODES + "q:std,GWCa\n", "q:std,TMP2b", E::config_record,
                 "configuration record: name 'std' is taken by the configuration on line 5"),
    };
}

// For each case the parse is refused with the expected class, rendered text, place and reason, and
// the buffer comes back byte for byte as it was given.
TEST(ParsePackage, RejectsInvalidPackages) {
    for (const Bad& c : bad_packages()) {
        SCOPED_TRACE(c.what);
        Parsed p(c.bytes);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.err, c.message + line_message(c.line, c.reason));
        ASSERT_TRUE(p.problem.has_value());
        EXPECT_EQ(p.problem->kind, c.error);
        EXPECT_EQ(p.problem->line, c.line);
        EXPECT_EQ(p.problem->begin, c.begin);
        EXPECT_EQ(p.problem->end, c.end);
        EXPECT_EQ(p.problem->reason, c.reason);
        EXPECT_TRUE(p.problem->refused);
        EXPECT_EQ(p.bytes(), c.bytes) << "the buffer is left as it was";
    }
}

// The line number counts line feeds, whatever else stands between the lines:
// blank lines, comments, carriage returns, leading blanks.
TEST(ParsePackage, LineNumbersCountLineFeeds) {
    // Each file ends in a bad line, so problem->line shows how the parse counted.
    struct Case {
        std::string file;
        size_t line;
    } cases[] = {
        {"[dax_v2]\nZ\n", 2},
        {"[dax_v2] Z\n", 1},  // byte 8 ends the header, whatever it is
        {"[dax_v2]\r\n\r\n\r\nZ\r\n", 4},
        {"[dax_v2]\n# one\n#two\n\n   \t  Z\n", 5},
        {"[dax_v2]\nA:GWCa,01,00,v,\x0B\x0C\x0D\nQ:main,GWCa,\r\r\r\n\n\nq:std,GWCa,\n", 6},
        {"[dax_v2]\n" + std::string(1000, '\n') + "q:x\n", 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.substr(0, 40));
        Parsed p(c.file);
        ASSERT_TRUE(p.problem.has_value());
        EXPECT_EQ(p.problem->line, c.line);
        // The search includes the leading "\n", so it matches the start of the second rendered
        // line and not some text inside the first.
        EXPECT_NE(p.err.find("\nline " + std::to_string(c.line) + ": "), std::string::npos)
            << p.err;
    }
}

// The parse stops at the first bad record; what came before stays, the
// rejected record is not kept, nothing after it is read.
TEST(ParsePackage, KeepsRecordsBeforeTheFailure) {
    // The number of records of each list still in the package after the parse stops.
    struct Case {
        std::string bad_line;
        E error;
        size_t nodes, ctrls, configs;
    } cases[] = {
        {"A:GWCa,05,00,v,x", E::node_record, 3, 1, 1},
        {"Q:main,GWCa,second", E::ctrl_record, 3, 1, 1},
        {"q:std,TMP2b", E::config_record, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad_line);
        Parsed p(NODES + "Q:main,GWCa,first\nq:std,GWCa\n" + c.bad_line +
                 "\nA:NEWa,01,00,v,\nq:later,GWCa\n");
        EXPECT_EQ(p.error, c.error);
        ASSERT_EQ(p.nodes().size(), c.nodes);
        ASSERT_EQ(p.ctrls().size(), c.ctrls);
        ASSERT_EQ(p.configs().size(), c.configs);
        // NODES gives GWCa the address "01". The rejected GWCa carries "05".
        EXPECT_EQ(p.nodes()[0].addr, 1u) << "the first GWCa stays";
        // The index still points at the first GWCa, so the refused record left no entry behind.
        EXPECT_EQ(p.pkg.find_node("GWCa"), &p.pkg.nodes[0]) << "the index names the first GWCa";
        EXPECT_EQ(p.pkg.find_node("NEWa"), nullptr) << "read after the failure";
        EXPECT_EQ(bytes_of(p.ctrls()[0].image), "first");
        EXPECT_EQ(p.configs()[0].name, "std");
        // "q:std,GWCa" names the node at index 0.
        EXPECT_EQ(p.configs()[0].nodes, std::vector<uint32_t>{0});
    }
}

// Blanks, carriage returns and comments alone make a valid package with no records. A comment may
// end the file without a line feed, unlike a record, which then fails as no_line_end.
TEST(ParsePackage, AcceptsEmptyPackages) {
    struct Case {
        std::string bytes;
        uint8_t format;
    } cases[] = {
        {"[dax_v1]\n", 1},
        {"[dax_v0]A", 0},  // byte 8 is not examined
        {"[dax_v2]\n \t\r\n\n", 2},
        {"[dax_v2]\n# only a comment, no line feed", 2},
        {"[dax_v2]\n#c\n   # indented\n#\n", 2},
    };
    // "[dax_v0]A" has its 'A' taken as the header's end byte, so no record follows it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Parsed p(c.bytes);
        EXPECT_TRUE(p.ok());
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.pkg.format_version, c.format);
        EXPECT_TRUE(p.nodes().empty());
        EXPECT_TRUE(p.ctrls().empty());
        EXPECT_TRUE(p.configs().empty());
        EXPECT_EQ(p.bytes(), c.bytes) << "comments and blanks stay";
    }
}

// The expected fields of one parsed node. version and image are raw bytes and may hold NUL.
struct NodeWant {
    std::string name;
    uint32_t addr, sub_addr;
    char kind;
    std::string version;
    std::string image;
};

// Checks the fields, that the name index finds this very record, and that the version and image
// are views at their places in the loaded buffer.
void expect_node(const Parsed& p, const kestro::Node& n, const NodeWant& w) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(n.name(), w.name);
    EXPECT_STREQ(n.c_name(), w.name.c_str());
    EXPECT_EQ(n.name_len, w.name.size());
    EXPECT_EQ(n.addr, w.addr);
    EXPECT_EQ(n.sub_addr, w.sub_addr);
    EXPECT_EQ(n.kind, w.kind);
    EXPECT_EQ(n.target_version, w.version);
    EXPECT_EQ(bytes_of(n.image), w.image);
    EXPECT_EQ(p.pkg.find_node(w.name), &n) << "the name index finds the record";
    // Zero copy: the version text and the image lie in the buffer, where the
    // line has them.
    std::string line = std::string(1, w.kind) + ":" + w.name + ",";
    // Format 1 writes each number with 8 hex digits; formats 0 and 2 use 2.
    const size_t width = p.pkg.format_version == 1 ? 8 : 2;  // digits of each number
    // Skips "K:name," and then two numbers, each followed by ','. For example, format 2 with
    // "A:GWCa," (7 bytes) plus 2 * (2 + 1) = 6 lands on byte 13 of the line, the 'G' of "GWCa
    // 2.10".
    const char* version = p.at(line, line.size() + 2 * (width + 1));
    // Only a non-empty version is checked for its place, because an empty view's data pointer says
    // nothing.
    if (!w.version.empty()) {
        EXPECT_EQ(n.target_version.data(), version);
    }
    if (!w.image.empty()) {
        // The image starts right after the ',' that ends the version text.
        EXPECT_EQ(reinterpret_cast<const char*>(n.image.data()), version + w.version.size() + 1);
    }
}

TEST(ParsePackage, Format2RecordsFieldByField) {
    // The image runs to the line feed, so the commas, carriage return, NUL and 0xFF inside it are
    // all image bytes.
    const std::string gw_image = "\x00\xFF,\r\x01 ,,\xFE#"s;  // ',' CR NUL 0xFF inside
    const std::string ctrl_image = "\xFF\xFF\x00,\r\r"s;
    // 5 + 59 = 64 characters, the longest version text accepted.
    const std::string v64 = "LNGa " + std::string(59, '9');
    ASSERT_EQ(v64.size(), 64u);
    // The file mixes a comment, a blank line with blanks, tab and CR, records indented by blanks
    // or a tab, an image starting with '#', an empty version and image, a controller with an empty
    // name and image, a controller sharing a node's name, an unnamed configuration, and a closing
    // comment without a line feed.
    Parsed p(
        "[dax_v2]\n"
        "# gateway node and one sensor node\n"
        "\n  \t\r\n"
        "A:GWCa,01,00,GWCa 2.10," +
        gw_image +
        "\n"
        "   n:TMP2b,12,03,TMP2b 1.04,#no comment\n"
        "\tB:SNS1b,FF,A0,,\n"
        "A:LNGa,7F,80," +
        v64 +
        ",x\n"
        "Q:main,GWCa," +
        ctrl_image +
        "\n"
        "Q:,LNGa,\n"
        "Q:GWCa,GWCa,same name as a node\n"
        "q:standard,GWCa,TMP2b\n"
        "q:,SNS1b,LNGa,GWCa,TMP2b\n"
        "# the last comment needs no line feed");
    // Streams err so a failure shows the parser's own message.
    ASSERT_TRUE(p.ok()) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.pkg.format_version, 2);

    const auto& nodes = p.nodes();
    ASSERT_EQ(nodes.size(), 4u);
    expect_node(p, nodes[0], {"GWCa", 0x01, 0x00, 'A', "GWCa 2.10", gw_image});
    expect_node(p, nodes[1], {"TMP2b", 0x12, 0x03, 'n', "TMP2b 1.04", "#no comment"});
    expect_node(p, nodes[2], {"SNS1b", 0xFF, 0xA0, 'B', "", ""});
    expect_node(p, nodes[3], {"LNGa", 0x7F, 0x80, 'A', v64, "x"});

    const auto& ctrls = p.ctrls();
    ASSERT_EQ(ctrls.size(), 3u);
    EXPECT_EQ(ctrls[0].name, "main");
    // The name view starts right after "Q:" in the buffer.
    EXPECT_EQ(ctrls[0].name.data(), p.at("Q:main", 2));
    EXPECT_EQ(ctrls[0].node, 0u);
    EXPECT_EQ(&p.pkg.node_of(ctrls[0]), &nodes[0]);
    EXPECT_EQ(bytes_of(ctrls[0].image), ctrl_image);
    // "Q:main,GWCa," is 12 bytes long, so the image starts right after it.
    EXPECT_EQ(reinterpret_cast<const char*>(ctrls[0].image.data()), p.at("Q:main,GWCa,", 12));
    EXPECT_EQ(ctrls[1].name, "");
    // "Q:,LNGa," names LNGa, the fourth node, at index 3.
    EXPECT_EQ(ctrls[1].node, 3u);
    EXPECT_EQ(&p.pkg.node_of(ctrls[1]), &nodes[3]);
    EXPECT_TRUE(ctrls[1].image.empty());
    EXPECT_EQ(ctrls[2].name, "GWCa");
    EXPECT_EQ(ctrls[2].node, 0u);
    EXPECT_EQ(bytes_of(ctrls[2].image), "same name as a node");

    const auto& configs = p.configs();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].name, "standard");
    EXPECT_EQ(configs[0].name.data(), p.at("q:standard", 2));
    // Configuration members are node indexes in the order the line lists them.
    EXPECT_EQ(configs[0].nodes, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(configs[1].name, "");
    // Listed order is kept, not sorted: SNS1b, LNGa, GWCa, TMP2b give 2, 3, 0, 1.
    EXPECT_EQ(configs[1].nodes, (std::vector<uint32_t>{2, 3, 0, 1}));

    // Nothing in the buffer is changed: comments, separators and line feeds
    // are where they were.
    EXPECT_EQ(p.bytes(), p.file);
}

// The largest sub-address FFFFFFFF fits in 32 bits. The "s" literal keeps the controller image's
// NUL byte.
TEST(ParsePackage, Format1ReadsEightDigitNumbers) {
    Parsed p(H1 +
             "A:GWCa,0000001A,FFFFFFFF,GWCa 2.10,\xFF\xFF\n"
             "n:ABC1b,89ABCDEF,00000000,,\n"
             "Q:boot,GWCa,\x00\n"s);
    ASSERT_TRUE(p.ok()) << p.err;
    EXPECT_EQ(p.pkg.format_version, 1);
    const auto& nodes = p.nodes();
    ASSERT_EQ(nodes.size(), 2u);
    expect_node(p, nodes[0], {"GWCa", 0x1A, 0xFFFFFFFF, 'A', "GWCa 2.10", "\xFF\xFF"});
    expect_node(p, nodes[1], {"ABC1b", 0x89ABCDEF, 0, 'n', "", ""});
    ASSERT_EQ(p.ctrls().size(), 1u);
    EXPECT_EQ(bytes_of(p.ctrls()[0].image), "\0"s);
}

TEST(ParsePackage, Format0ReadsTwoDigitNumbers) {
    // 'X' is taken as byte 8 of the header. The "\r\n" line end leaves "\r" as the node's whole
    // image.
    Parsed p(
        "[dax_v0]X"  // byte 8 need not be a line feed
        "A:ABCDe,00,FF,ABCDe 0.1,\r\n"
        "q:one,ABCDe\n");
    ASSERT_TRUE(p.ok()) << p.err;
    EXPECT_EQ(p.pkg.format_version, 0);
    ASSERT_EQ(p.nodes().size(), 1u);
    expect_node(p, p.nodes()[0], {"ABCDe", 0x00, 0xFF, 'A', "ABCDe 0.1", "\r"});
    ASSERT_EQ(p.configs().size(), 1u);
    EXPECT_EQ(p.configs()[0].nodes, std::vector<uint32_t>{0});
}

// Line ends of carriage return and line feed: the carriage return is the last
// image byte, and it spoils the first configuration line.
TEST(ParsePackage, CarriageReturnsStayInImages) {
    // Every line ends with CR and LF, so each image keeps a trailing "\r" as its last byte.
    const std::string before =
        "[dax_v2]\r\n"
        "A:GWCa,01,00,GWCa 2.10,IMG\r\n"
        "Q:main,GWCa,CTRL\r\n";
    Parsed p(before + "q:std,GWCa\r\n");
    EXPECT_EQ(p.error, E::config_record);
    // The range ends at the last byte, the line feed, and the CR is shown as \x0D inside the
    // quoted node name.
    EXPECT_EQ(p.err, offs_message(before.size(), p.file.size() - 1) +
                         line_message(4,
                                      "configuration record: node name 'GWCa\\x0D' is not a "
                                      "node name (like ABCd or ABC1d)"));
    ASSERT_EQ(p.nodes().size(), 1u);
    EXPECT_EQ(bytes_of(p.nodes()[0].image), "IMG\r");
    ASSERT_EQ(p.ctrls().size(), 1u);
    EXPECT_EQ(bytes_of(p.ctrls()[0].image), "CTRL\r");
    // The refused configuration is not kept; the node and controller read before it stay.
    EXPECT_EQ(p.configs().size(), 0u);
}

// Enough records that name lookups and duplicate checks meet many names.
TEST(ParsePackage, ManyRecordsKeepFileOrderAndUniqueNames) {
    // Letters i % 26 and i / 26 % 26, then 'X', then 'a' or 'b' for i below 1352. All 1000 names
    // are distinct and valid. For example, name(27) is "BBXa" and name(999) is "LMXb".
    auto name = [](int i) {
        return std::string{static_cast<char>('A' + i % 26), static_cast<char>('A' + i / 26 % 26),
                           'X', static_cast<char>('a' + i / 676)};
    };
    const int count = 1000;
    std::string file = H2;
    // Every third node, the one with i % 3 == 0, is of kind A, so only those can carry a
    // controller.
    for (int i = 0; i < count; ++i) file += (i % 3 ? "n:" : "A:") + name(i) + ",01,02,,\n";
    file += "Q:last,";
    // This rounds count - 1 down to a multiple of 3: 999 - 999 % 3 = 999, so "last" names node
    // 999, a kind A node.
    file += name(count - 1 - (count - 1) % 3) + ",\n";
    std::string all = "q:all";
    // The configuration lists every node from 999 down to 0.
    for (int i = count - 1; i >= 0; --i) all += "," + name(i);
    file += all + "\n";
    // Controller c<i> names node 3 * i, always of kind A, so c39 names node 117.
    for (int i = 0; i < 40; ++i) file += "Q:c" + std::to_string(i) + "," + name(3 * i) + ",\n";

    Parsed ok(file);
    ASSERT_TRUE(ok.ok()) << ok.err;
    const auto& nodes = ok.nodes();
    ASSERT_EQ(nodes.size(), size_t{count});
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(nodes[i].name(), name(i));
        ASSERT_EQ(ok.pkg.find_node(name(i)), &nodes[i]) << name(i);
        ASSERT_EQ(ok.pkg.node_index(name(i)), i) << name(i);
    }
    // A name ending in 'c' would need i of at least 1352, so it was never added.
    EXPECT_EQ(ok.pkg.find_node("ZZXc"), nullptr);
    EXPECT_EQ(ok.pkg.node_index("ZZXc"), -1);
    ASSERT_EQ(ok.ctrls().size(), 41u);
    EXPECT_EQ(ok.ctrls()[0].node, 999u);
    EXPECT_EQ(ok.ctrls()[40].node, 117u);
    ASSERT_EQ(ok.configs().size(), 1u);
    const auto& members = ok.configs()[0].nodes;
    ASSERT_EQ(members.size(), size_t{count});
    EXPECT_EQ(members.front(), uint32_t{count - 1});
    EXPECT_EQ(members.back(), 0u);

    // The same file with one name repeated late, in each list.
    // Line 1 is the header, nodes are on lines 2 to 1001, the controller
    // "last" on 1002, the configuration on 1003, controller c<i> on 1004 + i.
    const size_t next_line = 1044;
    struct Repeat {
        std::string line;
        E error;
        std::string reason;
    } repeats[] = {
        {"B:" + name(500) + ",01,02,,", E::node_record,
         "node record: name '" + name(500) + "' is taken by the node on line 502"},
        {"Q:c7," + name(0) + ",", E::ctrl_record,
         "controller record: name 'c7' is taken by the controller on line 1011"},
        {"q:all," + name(1), E::config_record,
         "configuration record: name 'all' is taken by the configuration on line 1003"},
        {all + "," + name(321), E::config_record,
         "configuration record: node '" + name(321) + "' is named twice"},
    };
    // The last repeat also reuses the taken name "all", yet the expected reason is its repeated
    // member.
    for (const Repeat& r : repeats) {
        SCOPED_TRACE(r.line.substr(0, 20));
        Parsed bad(file + r.line + "\n");
        EXPECT_EQ(bad.error, r.error);
        // The range starts where the appended line starts and ends at its line feed.
        EXPECT_EQ(bad.err, offs_message(file.size(), file.size() + r.line.size()) +
                               line_message(next_line, r.reason));
    }
}

// ------------------------------------------------------------- the check

// A package file checked for every problem.
struct Checked {
    // Holds the records that check_package keeps, which point into this package's buffer as the
    // parse's do.
    kestro::Package pkg;
    std::vector<kestro::ParseProblem> problems;

    explicit Checked(const std::string& bytes) {
        pkg.bytes.assign(bytes.begin(), bytes.end());
        // Returns every problem found, both the ones the updater refuses and the ones it accepts.
        problems = kestro::check_package(pkg);
    }
};

// The fields of a ParseProblem that the check tests compare. The offsets are checked on their own.
struct Found {
    size_t line;
    E kind;
    bool refused;
    std::string reason;
    bool operator==(const Found&) const = default;
};

// Lets gtest print Found values when an expectation fails. The kind is shown as its number.
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "line " << f.line << " kind " << static_cast<int>(f.kind)
              << (f.refused ? " refused: " : " accepted: ") << f.reason;
}

std::vector<Found> found(const Checked& c) {
    std::vector<Found> v;
    for (const auto& p : c.problems) v.push_back({p.line, p.kind, p.refused, p.reason});
    return v;
}

// On every invalid package the check's first problem that the updater
// refuses is the parse's failure: same class and place, same reason (but for
// a node that is not above the line: the check looks at the whole file for
// it). Problems the updater accepts may come before it.
TEST(CheckPackage, FirstProblemIsTheParseFailure) {
    // Problems the updater accepts may come before the refused one, so the search skips them
    // before comparing.
    for (const Bad& b : bad_packages()) {
        SCOPED_TRACE(b.what);
        Checked c(b.bytes);
        auto refused = std::find_if(c.problems.begin(), c.problems.end(),
                                    [](const kestro::ParseProblem& p) { return p.refused; });
        ASSERT_NE(refused, c.problems.end());
        const kestro::ParseProblem& first = *refused;
        EXPECT_EQ(first.kind, b.error);
        EXPECT_EQ(first.line, b.line);
        EXPECT_EQ(first.begin, b.begin);
        EXPECT_EQ(first.end, b.end);
        // For a node not above the line, the check reports where the node is or that it is not in
        // the package, so the parse's reason differs.
        if (b.reason.find("above this line") == std::string::npos) {
            EXPECT_EQ(first.reason, b.reason);
        }
        // A header problem renders as the parse's: the same first line.
        if (b.error == E::header) {
            // Only the first rendered line is compared with the parse's message.
            EXPECT_EQ(kestro::problem_lines("t.dax", first)[0] + "\n", b.message);
        }
        EXPECT_EQ(std::string(c.pkg.bytes.begin(), c.pkg.bytes.end()), b.bytes);
    }
}

// A bad line is skipped and the check goes on; the good records after it are
// kept, and a record naming a node that is not above it learns where that
// node is.
TEST(CheckPackage, GoesOnAfterEachBadLine) {
    // The trailing numbers are line numbers. The records exercise a repeated name, a short
    // address, an unknown letter, names that point at a refused node, a node defined too late and
    // a missing node, plus a repeated configuration, a repeated member and a record without a line
    // feed.
    const std::string file =
        "[dax_v2]\n"
        "A:GWCa,01,00,GWCa 2.10,img\n"    // 2
        "A:GWCa,02,00,v,img\n"            // 3
        "B:SNSb,1,00,v,img\n"             // 4
        "n:TMP2b,12,03,TMP2b 1.04,img\n"  // 5
        "Z\n"                             // 6
        "Q:main,SNSb,img\n"               // 7
        "Q:boot,GWCa,img\n"               // 8
        "Q:late,LATa,img\n"               // 9
        "q:std,GWCa,TMP2b\n"              // 10
        "q:bad,GWCa,XYZa\n"               // 11
        "A:LATa,03,00,v,img\n"            // 12
        "\n"                              // 13
        "q:std,GWCa\n"                    // 14
        "q:two,LATa,GWCa,LATa\n"          // 15
        "A:NOLf,04,00,v,img";             // 16
    Checked c(file);
    const std::vector<Found> want = {
        {3, E::node_record, true, "node record: name 'GWCa' is taken by the node on line 2"},
        {4, E::node_record, true, "node record: address '1' is not two upper-case hex digits"},
        {6, E::unknown_record, true,
         "unknown record letter 'Z' (a record starts with A, B, n, Q or q); if the image on line "
         "5 holds a line feed, this line is the rest of it"},
        {7, E::ctrl_record, true, "controller record: node 'SNSb' is on line 4, which is invalid"},
        {9, E::ctrl_record, true,
         "controller record: node 'LATa' comes after this line (line 12); a record can only name "
         "a node above it"},
        {11, E::config_record, true, "configuration record: node 'XYZa' is not in the package"},
        {14, E::config_record, true,
         "configuration record: name 'std' is taken by the configuration on line 10"},
        {15, E::config_record, true, "configuration record: node 'LATa' is named twice"},
        {16, E::no_line_end, true, "the record has no line feed: the file ends inside it"},
    };
    EXPECT_EQ(found(c), want);

    const auto& pkg = c.pkg;
    ASSERT_EQ(pkg.nodes.size(), 3u);
    EXPECT_EQ(pkg.nodes[0].addr, 1u) << "the first GWCa stays";
    EXPECT_EQ(pkg.nodes[1].name(), "TMP2b");
    EXPECT_EQ(pkg.nodes[2].name(), "LATa");
    ASSERT_EQ(pkg.controllers.size(), 1u);
    EXPECT_EQ(pkg.controllers[0].name, "boot");
    ASSERT_EQ(pkg.configurations.size(), 1u);
    EXPECT_EQ(pkg.configurations[0].nodes, (std::vector<uint32_t>{0, 1}));

    // The places of the problems are those of their lines.
    for (const kestro::ParseProblem& p : c.problems) {
        SCOPED_TRACE(p.reason);
        EXPECT_TRUE(p.begin == 9 || file[p.begin - 1] == '\n');
        EXPECT_TRUE(p.end == file.size() || file[p.end] == '\n');
        // The line number matches the line feeds before begin, plus one.
        EXPECT_EQ(line_feeds(file.substr(0, p.begin)) + 1, p.line);
    }
}

// What the updater accepts but a package should not ship with: two nodes at
// one address and sub-address, empty images. Other bytes in images (NUL,
// carriage return, 0xFF, ',') are no problem.
TEST(CheckPackage, ReportsWhatTheUpdaterAccepts) {
    const std::string file =
        "[dax_v1]\n"
        "A:GWCa,00000001,00000000,GWCa 2.10,img\n"
        "B:RLYb,00000002,00000000,v,\n"
        "n:TMPc,00000002,00000000,v,x\n"
        "n:DSPd,00000001,00000000,v,\n"
        "n:DSPe,00000001,00000001,v,\x00\r\xFF,\r\n"
        "Q:main,GWCa,\n"
        "Q:boot,GWCa,\x00\n"
        "q:all,GWCa,RLYb,TMPc,DSPd\n"s;
    // The parse accepts all of it, so every problem the check lists below must be marked not
    // refused.
    Parsed parsed(file);
    ASSERT_TRUE(parsed.ok()) << parsed.err;

    Checked c(file);
    const std::vector<Found> want = {
        {3, E::node_record, false, "node record: node 'RLYb' has an empty image"},
        {4, E::node_record, false,
         "node record: node 'TMPc' has the address 00000002 and sub-address 00000000 of node "
         "'RLYb' on line 3"},
        {5, E::node_record, false,
         "node record: node 'DSPd' has the address 00000001 and sub-address 00000000 of node "
         "'GWCa' on line 2"},
        {5, E::node_record, false, "node record: node 'DSPd' has an empty image"},
        {7, E::ctrl_record, false, "controller record: controller 'main' has an empty image"},
    };
    EXPECT_EQ(found(c), want);
    for (const kestro::ParseProblem& p : c.problems) {
        SCOPED_TRACE(p.reason);
        size_t line_start = 0;
        // Skips p.line - 1 line feeds to reach the first byte of the problem's line.
        for (size_t i = 1; i < p.line; ++i) line_start = file.find('\n', line_start) + 1;
        EXPECT_EQ(p.begin, line_start);
        EXPECT_EQ(p.end, file.find('\n', line_start));
    }
    // Accepted problems leave their records in place: all five nodes and both controllers are
    // kept.
    EXPECT_EQ(c.pkg.nodes.size(), 5u);
    EXPECT_EQ(c.pkg.controllers.size(), 2u);

    // Format 2 shows two-digit addresses.
    Checked two("[dax_v2]\nA:GWCa,0A,0B,v,x\nn:TMPc,0A,0B,v,y\n");
    EXPECT_EQ(found(two),
              (std::vector<Found>{
                  {3, E::node_record, false,
                   "node record: node 'TMPc' has the address 0A and sub-address 0B of "
                   "node 'GWCa' on line 2"},
                  {4, E::no_controller, true, "package: no controller image (no 'Q' record)"}}));
}

// Packages with nothing to report, but for the missing controller image of
// those without a 'Q' record: the updater boots the controller only with one.
TEST(CheckPackage, CleanPackagesHaveNoProblems) {
    // Reads a package kept in the source tree. The empty check catches a failed read.
    const std::string example = proc::read_file(KESTRO_SOURCE_DIR "/examples/v21.dax");
    ASSERT_FALSE(example.empty());
    // H2 alone has no controller, nor do the format 1 and format 0 files, so those three expect
    // only the no_controller problem.
    const std::string files[] = {
        example,
        NODES + "Q:main,GWCa,img\nq:std,GWCa,TMP2b\n# the end",
        H1 + "A:GWCa,0000001A,FFFFFFFF,GWCa 2.10,\xFF\xFF\nn:ABC1b,89ABCDEF,00000000,,\x00\n"s,
        "[dax_v0]\r\nA:ABCDe,00,FF,ABCDe 0.1,\r\r\n",
        H2,
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file.substr(0, 40));
        Checked c(file);
        Parsed p(file);
        ASSERT_TRUE(p.ok());
        std::vector<Found> want;
        if (p.ctrls().empty())
            want.push_back({static_cast<size_t>(std::count(file.begin(), file.end(), '\n')) + 1,
                            E::no_controller, true,
                            "package: no controller image (no 'Q' record)"});
        EXPECT_EQ(found(c), want);
        // On a clean file the check keeps the same records as the parse.
        EXPECT_EQ(c.pkg.nodes.size(), p.nodes().size());
        EXPECT_EQ(c.pkg.controllers.size(), p.ctrls().size());
        EXPECT_EQ(c.pkg.configurations.size(), p.configs().size());
    }
}

// The header decides how every line is read: a bad one ends the check.
TEST(CheckPackage, BadHeaderEndsTheCheck) {
    // Format 3 is refused, so the unknown 'Z' and the bad address after it are never reported, and
    // no node is read.
    Checked c("[dax_v3]\nZ\nA:GWCa,1,00,v,\n");
    EXPECT_EQ(found(c),
              (std::vector<Found>{
                  {1, E::header, true, "header: format 3 is not supported (0, 1 and 2 are)"}}));
    EXPECT_TRUE(c.pkg.nodes.empty());
}

// A name is three upper-case letters, an optional upper-case letter or digit, then one lower-case
// letter. The result is its length, or -1 if the text does not start with one. Text after the name
// is ignored, so "ABCa,01" and "ABCab" give 4. The '@', '[', ':', '`' and '{' cases sit just
// outside the ranges A to Z, 0 to 9 and a to z.
TEST(NodeNameLen, Syntax) {
    struct Case {
        std::string text;
        int len;
    } cases[] = {
        {"ABCa", 4},  {"ABC1b", 5},  {"ABCDe", 5},    {"ZZZ9z", 5},    {"ABCa,01", 4}, {"ABCab", 4},
        {"ABCD", -1}, {"AbCa", -1},  {"AB1a", -1},    {"ABCDE", -1},   {"abca", -1},   {"ABC", -1},
        {"ABC1", -1}, {"", -1},      {"ABC@a", -1},   {"ABC[a", -1},   {"ABC:a", -1},  {"ABC`", -1},
        {"ABC{", -1}, {"ABC1{", -1}, {"ABC\0a"s, -1}, {"ABC1\0"s, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestro::node_name_len(c.text), c.len) << c.text;
    }
}

// The name ends where the text ends, even when a letter follows in memory.
TEST(NodeNameLen, ReadsOnlyItsText) {
    // The view's length bounds the name. "ABC1" is -1 although the 'b' right after it in memory
    // would complete it.
    const std::string text = "ABC1bABCa";
    struct Case {
        size_t length;
        int len;
    } cases[] = {{5, 5}, {4, -1}, {3, -1}, {0, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(kestro::node_name_len(std::string_view(text.data(), c.length)), c.len)
            << text.substr(0, c.length);
    }
    // "ABC" taken from inside the string is too short, even though 'a' follows it in memory.
    EXPECT_EQ(kestro::node_name_len(std::string_view(text.data() + 5, 3)), -1) << "ABC";
    EXPECT_EQ(kestro::node_name_len(std::string_view(text.data() + 5, 4)), 4) << "ABCa";
}

}  // namespace
