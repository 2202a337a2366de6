// The update package parser: every failure class with its message and
// error, and valid packages of each format checked record by record.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "package/parser.h"
#include "tests/support/fake_link.h"

namespace {

using namespace std::string_literals;
using E = kestro::PackageError;

// A package file loaded into the package's buffer and parsed under the
// path "t.dax".
struct Parsed {
    std::string file;
    kestro::Package pkg;
    std::optional<E> error;  // none: the parse succeeded
    std::string err;         // what the console showed

    explicit Parsed(std::string bytes) : file(std::move(bytes)) {
        pkg.bytes.assign(file.begin(), file.end());
        fake::Capture cap;
        auto r = kestro::parse_package("t.dax", pkg);
        if (!r) error = r.error();
        err = cap.err();
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    bool ok() const { return !error.has_value(); }
    const std::vector<kestro::Node>& nodes() const { return pkg.nodes; }
    const std::vector<kestro::Controller>& ctrls() const { return pkg.controllers; }
    const std::vector<kestro::Configuration>& configs() const { return pkg.configurations; }
    std::string bytes() const { return std::string(pkg.bytes.begin(), pkg.bytes.end()); }

    // Where in the loaded buffer a text of the file starts (zero copy: the
    // records must point exactly there).
    const char* at(const std::string& marker, size_t skip = 0) const {
        size_t off = file.find(marker);
        EXPECT_NE(off, std::string::npos) << marker;
        return reinterpret_cast<const char*>(pkg.bytes.data()) + off + skip;
    }
};

std::string bytes_of(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string offs_message(size_t from, size_t to) {
    return "Error - file t.dax offs " + std::to_string(from) + ".." + std::to_string(to) +
           " - invalid\n";
}

struct Bad {
    std::string what;
    std::string bytes;
    E error;
    std::string message;
};

// A package whose record `line` (beginning with its letter) is the one at
// fault: the message names its letter and its line feed.
Bad bad_line(std::string what, const std::string& before, const std::string& line, E error,
             const std::string& after = "") {
    return {std::move(what), before + line + "\n" + after, error,
            offs_message(before.size(), before.size() + line.size())};
}

Bad bad_header(std::string what, std::string bytes, std::string message) {
    return {std::move(what), std::move(bytes), E::header, "Error - file t.dax " + message + "\n"};
}

const std::string H0 = "[dax_v0]\n";
const std::string H1 = "[dax_v1]\n";
const std::string H2 = "[dax_v2]\n";
// One node of each kind, for the controller and configuration lines to name.
const std::string NODES = H2 +
                          "A:GWCa,01,00,GWCa 2.10,img\n"
                          "B:SNSb,02,00,SNSb 1.0,img\n"
                          "n:TMP2b,12,03,TMP2b 1.04,img\n";

TEST(ParsePackage, RejectsInvalidPackages) {
    const std::string v65(65, 'V');
    const Bad cases[] = {
        // Header
        bad_header("empty file", "", "invalid"),
        bad_header("header only, 8 bytes", "[dax_v2]", "invalid"),
        bad_header("wrong magic", "[dax-v2]\n", "invalid"),
        bad_header("magic is case-sensitive", "[DAX_v2]\n", "invalid"),
        bad_header("no closing bracket", "[dax_v2)\n", "invalid"),
        bad_header("bracket tested before digit", "[dax_vx)\n", "invalid"),
        bad_header("letter as digit", "[dax_vx]\n", "invalid ver char 0x78"),
        bad_header("high byte as digit", "[dax_v\xB2]\n", "invalid ver char 0xb2"),
        bad_header("NUL as digit", "[dax_v\0]\n"s, "invalid ver char 0x00"),
        bad_header("format 3", "[dax_v3]\n", "unsupported version 3"),
        bad_header("format 9", "[dax_v9]\nA:GWCa,01,00,v,\n", "unsupported version 9"),

        // A record line without its line feed
        {"last line without line feed", H2 + "A:GWCa,01,00,v,img", E::no_line_end,
         offs_message(9, 27)},
        {"record letter as last byte", NODES + "Q", E::no_line_end,
         offs_message(NODES.size(), NODES.size() + 1)},
        {"after a good record", H2 + "A:GWCa,01,00,v,\n  q:x,GWCa", E::no_line_end,
         offs_message(27, 35)},

        // Unknown record letters
        bad_line("unknown letter", H2, "x:GWCa,01,00,v,img", E::unknown_record),
        bad_line("letters are case-sensitive", H2, "a:GWCa,01,00,v,img", E::unknown_record),
        bad_line("letter glued to the header is byte 8", "[dax_v2]A", ":GWCa,01,00,v,img",
                 E::unknown_record),
        bad_line("NUL byte as letter", H2, "\0:GWCa"s, E::unknown_record),
        bad_line("line after a comment", H2 + "# c\n", "Z", E::unknown_record),
        bad_line("form feed is no white space", H2, "\f", E::unknown_record),

        // Node records
        bad_line("letter only", H2, "A", E::node_record),
        bad_line("short line", H2, "A:GWCa,01,0", E::node_record),
        bad_line("no colon", H2, "A;GWCa,01,00,v,img", E::node_record),
        bad_line("blank before name", H2, "A: GWCa,01,00,v,img", E::node_record),
        bad_line("bad name", H2, "A:AbCa,01,00,v,img", E::node_record),
        bad_line("name too long", H2, "A:ABCDEf,01,00,v,img", E::node_record),
        bad_line("name not followed by ','", H2, "A:GWCab,01,00,v,img", E::node_record),
        bad_line("lower-case hex", H2, "A:GWCa,0a,00,v,img", E::node_record),
        bad_line("single digit", H2, "A:GWCa,1,00,v,img", E::node_record),
        bad_line("three digits", H2, "A:GWCa,001,00,v,img", E::node_record),
        bad_line("sub-address lower-case", H2, "A:GWCa,01,0f,v,img", E::node_record),
        bad_line("no ',' after sub-address", H2, "A:GWCa,01,00;v,img", E::node_record),
        bad_line("format 1 needs 8 digits", H1, "A:GWCa,01,00,GWCa 2.10,image bytes",
                 E::node_record),
        bad_line("format 1 with 7 digits", H1, "A:GWCa,0000001,00000000,v,img", E::node_record),
        bad_line("format 0 takes 2 digits", H0, "A:GWCa,00000001,00000000,v,img", E::node_record),
        bad_line("version of 65 characters", H2, "A:GWCa,01,00," + v65 + ",img", E::node_record),
        bad_line("version without ','", H2, "A:GWCa,01,00,GWCa 2.10", E::node_record),
        bad_line("repeated name, other letter", H2 + "A:GWCa,01,00,v,img\n", "n:GWCa,02,00,v,img",
                 E::node_record),

        // Controller records
        bad_line("controller without colon", NODES, "Q;main,GWCa,img", E::ctrl_record),
        bad_line("controller without ','", NODES, "Q:main", E::ctrl_record),
        bad_line("controller, bad node name", NODES, "Q:main,GwCa,img", E::ctrl_record),
        bad_line("controller, blank before node", NODES, "Q:main, GWCa,img", E::ctrl_record),
        bad_line("controller, node at line end", NODES, "Q:main,GWCa", E::ctrl_record),
        bad_line("controller, NUL after node", NODES, "Q:main,GWCa\0img"s, E::ctrl_record),
        bad_line("controller name holds ','", NODES, "Q:ma,in,GWCa,img", E::ctrl_record),
        bad_line("controller, missing node", NODES, "Q:main,XYZa,img", E::ctrl_record),
        bad_line("controller, node of kind B", NODES, "Q:main,SNSb,img", E::ctrl_record),
        bad_line("controller, node of kind n", NODES, "Q:main,TMP2b,img", E::ctrl_record),
        bad_line("controller before its node", H2, "Q:main,GWCa,img", E::ctrl_record,
                 "A:GWCa,01,00,GWCa 2.10,img\n"),
        bad_line("repeated controller", NODES + "Q:main,GWCa,a\n", "Q:main,GWCa,b", E::ctrl_record),

        // Configuration records
        bad_line("configuration without colon", NODES, "q;std,GWCa", E::config_record),
        bad_line("configuration without ','", NODES, "q:std", E::config_record),
        bad_line("no node after the name", NODES, "q:std,", E::config_record),
        bad_line("',' at the end", NODES, "q:std,GWCa,", E::config_record),
        bad_line("two ',' in a row", NODES, "q:std,GWCa,,TMP2b", E::config_record),
        bad_line("node named twice", NODES, "q:std,GWCa,TMP2b,GWCa", E::config_record),
        bad_line("configuration, missing node", NODES, "q:std,GWCa,XYZa", E::config_record),
        bad_line("blank between names", NODES, "q:std,GWCa TMP2b", E::config_record),
        bad_line("carriage return at the end", NODES, "q:std,GWCa\r", E::config_record),
        bad_line("NUL before the line end", NODES, "q:std,GWCa\0"s, E::config_record),
        bad_line("configuration before its node", H2, "q:std,GWCa", E::config_record,
                 "A:GWCa,01,00,GWCa 2.10,img\n"),
        bad_line("repeated configuration", NODES + "q:std,GWCa\n", "q:std,TMP2b", E::config_record),
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p(c.bytes);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.err, c.message);
        EXPECT_EQ(p.bytes(), c.bytes) << "the buffer is left as it was";
    }
}

// The parse stops at the first bad record; what came before stays, the
// rejected record is not kept, nothing after it is read.
TEST(ParsePackage, KeepsRecordsBeforeTheFailure) {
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
        EXPECT_EQ(p.nodes()[0].addr, 1u) << "the first GWCa stays";
        EXPECT_EQ(p.pkg.find_node("GWCa"), &p.pkg.nodes[0]) << "the index names the first GWCa";
        EXPECT_EQ(p.pkg.find_node("NEWa"), nullptr) << "read after the failure";
        EXPECT_EQ(bytes_of(p.ctrls()[0].image), "first");
        EXPECT_EQ(p.configs()[0].name, "std");
        EXPECT_EQ(p.configs()[0].nodes, std::vector<uint32_t>{0});
    }
}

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

struct NodeWant {
    std::string name;
    uint32_t addr, sub_addr;
    char kind;
    std::string version;
    std::string image;
};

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
    EXPECT_EQ(n.flags, 0);
    EXPECT_EQ(n.cur_version[0], '\0');
    EXPECT_EQ(n.prev_version[0], '\0');
    EXPECT_EQ(p.pkg.find_node(w.name), &n) << "the name index finds the record";
    // Zero copy: the version text and the image lie in the buffer, where the
    // line has them.
    std::string line = std::string(1, w.kind) + ":" + w.name + ",";
    const size_t width = p.pkg.format_version == 1 ? 8 : 2;  // digits of each number
    const char* version = p.at(line, line.size() + 2 * (width + 1));
    if (!w.version.empty()) {
        EXPECT_EQ(n.target_version.data(), version);
    }
    if (!w.image.empty()) {
        EXPECT_EQ(reinterpret_cast<const char*>(n.image.data()), version + w.version.size() + 1);
    }
}

TEST(ParsePackage, Format2RecordsFieldByField) {
    const std::string gw_image = "\x00\xFF,\r\x01 ,,\xFE#"s;  // ',' CR NUL 0xFF inside
    const std::string ctrl_image = "\xFF\xFF\x00,\r\r"s;
    const std::string v64 = "LNGa " + std::string(59, '9');
    ASSERT_EQ(v64.size(), 64u);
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
    EXPECT_EQ(ctrls[0].name.data(), p.at("Q:main", 2));
    EXPECT_EQ(ctrls[0].node, 0u);
    EXPECT_EQ(&p.pkg.node_of(ctrls[0]), &nodes[0]);
    EXPECT_EQ(bytes_of(ctrls[0].image), ctrl_image);
    EXPECT_EQ(reinterpret_cast<const char*>(ctrls[0].image.data()), p.at("Q:main,GWCa,", 12));
    EXPECT_EQ(ctrls[1].name, "");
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
    EXPECT_EQ(configs[0].nodes, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(configs[1].name, "");
    EXPECT_EQ(configs[1].nodes, (std::vector<uint32_t>{2, 3, 0, 1}));

    // Nothing in the buffer is changed: comments, separators and line feeds
    // are where they were.
    EXPECT_EQ(p.bytes(), p.file);
}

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
    const std::string before =
        "[dax_v2]\r\n"
        "A:GWCa,01,00,GWCa 2.10,IMG\r\n"
        "Q:main,GWCa,CTRL\r\n";
    Parsed p(before + "q:std,GWCa\r\n");
    EXPECT_EQ(p.error, E::config_record);
    EXPECT_EQ(p.err, offs_message(before.size(), p.file.size() - 1));
    ASSERT_EQ(p.nodes().size(), 1u);
    EXPECT_EQ(bytes_of(p.nodes()[0].image), "IMG\r");
    ASSERT_EQ(p.ctrls().size(), 1u);
    EXPECT_EQ(bytes_of(p.ctrls()[0].image), "CTRL\r");
    EXPECT_EQ(p.configs().size(), 0u);
}

// Enough records that name lookups and duplicate checks meet many names.
TEST(ParsePackage, ManyRecordsKeepFileOrderAndUniqueNames) {
    auto name = [](int i) {
        return std::string{static_cast<char>('A' + i % 26), static_cast<char>('A' + i / 26 % 26),
                           'X', static_cast<char>('a' + i / 676)};
    };
    const int count = 1000;
    std::string file = H2;
    for (int i = 0; i < count; ++i) file += (i % 3 ? "n:" : "A:") + name(i) + ",01,02,,\n";
    file += "Q:last,";
    file += name(count - 1 - (count - 1) % 3) + ",\n";
    std::string all = "q:all";
    for (int i = count - 1; i >= 0; --i) all += "," + name(i);
    file += all + "\n";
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
    struct Repeat {
        std::string line;
        E error;
    } repeats[] = {
        {"B:" + name(500) + ",01,02,,", E::node_record},
        {"Q:c7," + name(0) + ",", E::ctrl_record},
        {"q:all," + name(1), E::config_record},
        {all + "," + name(321), E::config_record},
    };
    for (const Repeat& r : repeats) {
        SCOPED_TRACE(r.line.substr(0, 20));
        Parsed bad(file + r.line + "\n");
        EXPECT_EQ(bad.error, r.error);
        EXPECT_EQ(bad.err, offs_message(file.size(), file.size() + r.line.size()));
    }
}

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
    const std::string text = "ABC1bABCa";
    struct Case {
        size_t length;
        int len;
    } cases[] = {{5, 5}, {4, -1}, {3, -1}, {0, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(kestro::node_name_len(std::string_view(text.data(), c.length)), c.len)
            << text.substr(0, c.length);
    }
    EXPECT_EQ(kestro::node_name_len(std::string_view(text.data() + 5, 3)), -1) << "ABC";
    EXPECT_EQ(kestro::node_name_len(std::string_view(text.data() + 5, 4)), 4) << "ABCa";
}

}  // namespace
