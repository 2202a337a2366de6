// The update package parser: every failure class with its message and
// result, and valid packages of each format checked record by record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/parser.h"
#include "tests/support/fake_link.h"
#include "util/util.h"

namespace {

using namespace std::string_literals;

// A package as util_load_file leaves it (the bytes and a NUL behind them),
// parsed under the path "t.dax".
struct Parsed {
    std::string file;
    update_package pkg;
    int rc;
    std::string err;

    explicit Parsed(std::string bytes) : file(std::move(bytes)) {
        pkg_init(&pkg);
        pkg.size = static_cast<uint32_t>(file.size());
        pkg.data = static_cast<uint8_t*>(util_calloc(file.size() + 1));
        memcpy(pkg.data, file.data(), file.size());
        fake::Capture cap;
        rc = pkg_parse("t.dax", &pkg);
        err = cap.err();
    }
    ~Parsed() { pkg_release(&pkg); }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    template <typename T>
    std::vector<T*> items(const list_cell* list) const {
        std::vector<T*> out;
        for (const list_cell* c = list->next; c; c = c->next)
            out.push_back(static_cast<T*>(c->item));
        return out;
    }
    std::vector<node_entry*> nodes() const { return items<node_entry>(pkg.nodes); }
    std::vector<ctrl_entry*> ctrls() const { return items<ctrl_entry>(pkg.ctrls); }
    std::vector<config_entry*> configs() const { return items<config_entry>(pkg.configs); }

    // Where in the loaded buffer a text of the file starts (zero copy: the
    // records must point exactly there).
    const void* at(const std::string& marker, size_t skip = 0) const {
        size_t off = file.find(marker);
        EXPECT_NE(off, std::string::npos) << marker;
        return pkg.data + off + skip;
    }
};

std::string bytes_of(const uint8_t* p, uint32_t len) {
    return std::string(reinterpret_cast<const char*>(p), len);
}

std::string offs_message(size_t from, size_t to) {
    return "Error - file t.dax offs " + std::to_string(from) + ".." + std::to_string(to) +
           " - invalid\n";
}

struct Bad {
    std::string what;
    std::string bytes;
    int rc;
    std::string message;
};

// A package whose record `line` (beginning with its letter) is the one at
// fault: the message names its letter and its line feed.
Bad bad_line(std::string what, const std::string& before, const std::string& line, int rc,
             const std::string& after = "") {
    return {std::move(what), before + line + "\n" + after, rc,
            offs_message(before.size(), before.size() + line.size())};
}

Bad bad_header(std::string what, std::string bytes, std::string message) {
    return {std::move(what), std::move(bytes), -1, "Error - file t.dax " + message + "\n"};
}

const std::string H0 = "[dax_v0]\n";
const std::string H1 = "[dax_v1]\n";
const std::string H2 = "[dax_v2]\n";
// One node of each kind, for the controller and configuration lines to name.
const std::string NODES = H2 +
                          "A:GWCa,01,00,GWCa 2.10,img\n"
                          "B:SNSb,02,00,SNSb 1.0,img\n"
                          "n:TMP2b,12,03,TMP2b 1.04,img\n";

TEST(PkgParse, RejectsInvalidPackages) {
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

        // -2: a record line without its line feed
        {"last line without line feed", H2 + "A:GWCa,01,00,v,img", -2, offs_message(9, 27)},
        {"record letter as last byte", NODES + "Q", -2,
         offs_message(NODES.size(), NODES.size() + 1)},
        {"after a good record", H2 + "A:GWCa,01,00,v,\n  q:x,GWCa", -2, offs_message(27, 35)},

        // -3: unknown record letter
        bad_line("unknown letter", H2, "x:GWCa,01,00,v,img", -3),
        bad_line("letters are case-sensitive", H2, "a:GWCa,01,00,v,img", -3),
        bad_line("letter glued to the header is byte 8", "[dax_v2]A", ":GWCa,01,00,v,img", -3),
        bad_line("NUL byte as letter", H2, "\0:GWCa"s, -3),
        bad_line("line after a comment", H2 + "# c\n", "Z", -3),
        bad_line("form feed is no white space", H2, "\f", -3),

        // -4: node records
        bad_line("letter only", H2, "A", -4),
        bad_line("short line", H2, "A:GWCa,01,0", -4),
        bad_line("no colon", H2, "A;GWCa,01,00,v,img", -4),
        bad_line("blank before name", H2, "A: GWCa,01,00,v,img", -4),
        bad_line("bad name", H2, "A:AbCa,01,00,v,img", -4),
        bad_line("name too long", H2, "A:ABCDEf,01,00,v,img", -4),
        bad_line("name not followed by ','", H2, "A:GWCab,01,00,v,img", -4),
        bad_line("lower-case hex", H2, "A:GWCa,0a,00,v,img", -4),
        bad_line("single digit", H2, "A:GWCa,1,00,v,img", -4),
        bad_line("three digits", H2, "A:GWCa,001,00,v,img", -4),
        bad_line("sub-address lower-case", H2, "A:GWCa,01,0f,v,img", -4),
        bad_line("no ',' after sub-address", H2, "A:GWCa,01,00;v,img", -4),
        bad_line("format 1 needs 8 digits", H1, "A:GWCa,01,00,GWCa 2.10,image bytes", -4),
        bad_line("format 1 with 7 digits", H1, "A:GWCa,0000001,00000000,v,img", -4),
        bad_line("format 0 takes 2 digits", H0, "A:GWCa,00000001,00000000,v,img", -4),
        bad_line("version of 65 characters", H2, "A:GWCa,01,00," + v65 + ",img", -4),
        bad_line("version without ','", H2, "A:GWCa,01,00,GWCa 2.10", -4),
        bad_line("repeated name, other letter", H2 + "A:GWCa,01,00,v,img\n", "n:GWCa,02,00,v,img",
                 -4),

        // -5: controller records
        bad_line("controller without colon", NODES, "Q;main,GWCa,img", -5),
        bad_line("controller without ','", NODES, "Q:main", -5),
        bad_line("controller, bad node name", NODES, "Q:main,GwCa,img", -5),
        bad_line("controller, blank before node", NODES, "Q:main, GWCa,img", -5),
        bad_line("controller, node at line end", NODES, "Q:main,GWCa", -5),
        bad_line("controller, NUL after node", NODES, "Q:main,GWCa\0img"s, -5),
        bad_line("controller name holds ','", NODES, "Q:ma,in,GWCa,img", -5),
        bad_line("controller, missing node", NODES, "Q:main,XYZa,img", -5),
        bad_line("controller, node of kind B", NODES, "Q:main,SNSb,img", -5),
        bad_line("controller, node of kind n", NODES, "Q:main,TMP2b,img", -5),
        bad_line("controller before its node", H2, "Q:main,GWCa,img", -5,
                 "A:GWCa,01,00,GWCa 2.10,img\n"),
        bad_line("repeated controller", NODES + "Q:main,GWCa,a\n", "Q:main,GWCa,b", -5),

        // -6: configuration records
        bad_line("configuration without colon", NODES, "q;std,GWCa", -6),
        bad_line("configuration without ','", NODES, "q:std", -6),
        bad_line("no node after the name", NODES, "q:std,", -6),
        bad_line("',' at the end", NODES, "q:std,GWCa,", -6),
        bad_line("two ',' in a row", NODES, "q:std,GWCa,,TMP2b", -6),
        bad_line("node named twice", NODES, "q:std,GWCa,TMP2b,GWCa", -6),
        bad_line("configuration, missing node", NODES, "q:std,GWCa,XYZa", -6),
        bad_line("blank between names", NODES, "q:std,GWCa TMP2b", -6),
        bad_line("carriage return at the end", NODES, "q:std,GWCa\r", -6),
        bad_line("NUL before the line end", NODES, "q:std,GWCa\0"s, -6),
        bad_line("configuration before its node", H2, "q:std,GWCa", -6,
                 "A:GWCa,01,00,GWCa 2.10,img\n"),
        bad_line("repeated configuration", NODES + "q:std,GWCa\n", "q:std,TMP2b", -6),
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p(c.bytes);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.err, c.message);
    }
}

// The parse stops at the first bad record; what came before stays, the
// rejected record is freed, nothing after it is read.
TEST(PkgParse, KeepsRecordsBeforeTheFailure) {
    struct Case {
        std::string bad_line;
        int rc;
        size_t nodes, ctrls, configs;
    } cases[] = {
        {"A:GWCa,05,00,v,x", -4, 3, 1, 1},
        {"Q:main,GWCa,second", -5, 3, 1, 1},
        {"q:std,TMP2b", -6, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad_line);
        Parsed p(NODES + "Q:main,GWCa,first\nq:std,GWCa\n" + c.bad_line +
                 "\nA:NEWa,01,00,v,\nq:later,GWCa\n");
        EXPECT_EQ(p.rc, c.rc);
        ASSERT_EQ(p.nodes().size(), c.nodes);
        ASSERT_EQ(p.ctrls().size(), c.ctrls);
        ASSERT_EQ(p.configs().size(), c.configs);
        EXPECT_EQ(p.nodes()[0]->addr, 1u) << "the first GWCa stays";
        EXPECT_EQ(bytes_of(p.ctrls()[0]->image, p.ctrls()[0]->image_len), "first");
        EXPECT_EQ(p.configs()[0]->nodes->next->item, p.nodes()[0]);
    }
}

TEST(PkgParse, AcceptsEmptyPackages) {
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
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.pkg.format_version, c.format);
        EXPECT_EQ(p.pkg.nodes->next, nullptr);
        EXPECT_EQ(p.pkg.ctrls->next, nullptr);
        EXPECT_EQ(p.pkg.configs->next, nullptr);
        EXPECT_EQ(bytes_of(p.pkg.data, p.pkg.size), c.bytes) << "comments and blanks stay";
    }
}

struct NodeWant {
    const char* name;
    uint32_t addr, sub_addr;
    char kind;
    std::string version;
    std::string image;
};

void expect_node(const Parsed& p, const node_entry* n, const NodeWant& w) {
    SCOPED_TRACE(w.name);
    EXPECT_STREQ(n->name, w.name);
    EXPECT_EQ(n->name_len, strlen(w.name));
    EXPECT_EQ(n->addr, w.addr);
    EXPECT_EQ(n->sub_addr, w.sub_addr);
    EXPECT_EQ(n->kind, w.kind);
    EXPECT_EQ(n->target_version, w.version);
    EXPECT_EQ(bytes_of(n->image, n->image_len), w.image);
    EXPECT_EQ(n->flags, 0);
    EXPECT_EQ(n->cur_version[0], '\0');
    EXPECT_EQ(n->prev_version[0], '\0');
    // Zero copy: the texts and the image lie in the buffer, where the line has them.
    std::string line = std::string(1, w.kind) + ":" + w.name + ",";
    EXPECT_EQ(n->name, p.at(line, 2));
    const size_t width = p.pkg.format_version == 1 ? 8 : 2;  // digits of each number
    const size_t version_off = p.file.find(line) + line.size() + 2 * (width + 1);
    EXPECT_EQ(n->target_version, reinterpret_cast<const char*>(p.pkg.data) + version_off);
    EXPECT_EQ(n->image, p.pkg.data + version_off + w.version.size() + 1);
}

TEST(PkgParse, Format2RecordsFieldByField) {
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
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.pkg.format_version, 2);

    auto nodes = p.nodes();
    ASSERT_EQ(nodes.size(), 4u);
    expect_node(p, nodes[0], {"GWCa", 0x01, 0x00, 'A', "GWCa 2.10", gw_image});
    expect_node(p, nodes[1], {"TMP2b", 0x12, 0x03, 'n', "TMP2b 1.04", "#no comment"});
    expect_node(p, nodes[2], {"SNS1b", 0xFF, 0xA0, 'B', "", ""});
    expect_node(p, nodes[3], {"LNGa", 0x7F, 0x80, 'A', v64, "x"});

    auto ctrls = p.ctrls();
    ASSERT_EQ(ctrls.size(), 3u);
    EXPECT_STREQ(ctrls[0]->name, "main");
    EXPECT_EQ(ctrls[0]->name, p.at("Q:main", 2));
    EXPECT_EQ(ctrls[0]->node, nodes[0]);
    EXPECT_EQ(bytes_of(ctrls[0]->image, ctrls[0]->image_len), ctrl_image);
    EXPECT_EQ(ctrls[0]->image, p.at("Q:main,GWCa,", 12));
    EXPECT_STREQ(ctrls[1]->name, "");
    EXPECT_EQ(ctrls[1]->node, nodes[3]);
    EXPECT_EQ(ctrls[1]->image_len, 0u);
    EXPECT_STREQ(ctrls[2]->name, "GWCa");
    EXPECT_EQ(ctrls[2]->node, nodes[0]);
    EXPECT_EQ(bytes_of(ctrls[2]->image, ctrls[2]->image_len), "same name as a node");

    auto configs = p.configs();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_STREQ(configs[0]->name, "standard");
    EXPECT_EQ(configs[0]->name, p.at("q:standard", 2));
    EXPECT_EQ(p.items<node_entry>(configs[0]->nodes),
              (std::vector<node_entry*>{nodes[0], nodes[1]}));
    EXPECT_EQ(configs[0]->node_count, 2u);
    EXPECT_STREQ(configs[1]->name, "");
    EXPECT_EQ(p.items<node_entry>(configs[1]->nodes),
              (std::vector<node_entry*>{nodes[2], nodes[3], nodes[0], nodes[1]}));
    EXPECT_EQ(configs[1]->node_count, 4u);

    // Comments are left as they were.
    const char comment[] = "# gateway node and one sensor node\n";
    EXPECT_EQ(memcmp(p.at(comment), comment, sizeof comment - 1), 0);
}

TEST(PkgParse, Format1ReadsEightDigitNumbers) {
    Parsed p(H1 +
             "A:GWCa,0000001A,FFFFFFFF,GWCa 2.10,\xFF\xFF\n"
             "n:ABC1b,89ABCDEF,00000000,,\n"
             "Q:boot,GWCa,\x00\n"s);
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.pkg.format_version, 1);
    auto nodes = p.nodes();
    ASSERT_EQ(nodes.size(), 2u);
    expect_node(p, nodes[0], {"GWCa", 0x1A, 0xFFFFFFFF, 'A', "GWCa 2.10", "\xFF\xFF"});
    expect_node(p, nodes[1], {"ABC1b", 0x89ABCDEF, 0, 'n', "", ""});
    ASSERT_EQ(p.ctrls().size(), 1u);
    EXPECT_EQ(bytes_of(p.ctrls()[0]->image, p.ctrls()[0]->image_len), "\0"s);
}

TEST(PkgParse, Format0ReadsTwoDigitNumbers) {
    Parsed p(
        "[dax_v0]X"  // byte 8 need not be a line feed
        "A:ABCDe,00,FF,ABCDe 0.1,\r\n"
        "q:one,ABCDe\n");
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.pkg.format_version, 0);
    ASSERT_EQ(p.nodes().size(), 1u);
    expect_node(p, p.nodes()[0], {"ABCDe", 0x00, 0xFF, 'A', "ABCDe 0.1", "\r"});
    ASSERT_EQ(p.configs().size(), 1u);
    EXPECT_EQ(p.configs()[0]->node_count, 1u);
}

// Line ends of carriage return and line feed: the carriage return is the last
// image byte, and it spoils the first configuration line.
TEST(PkgParse, CarriageReturnsStayInImages) {
    const std::string before =
        "[dax_v2]\r\n"
        "A:GWCa,01,00,GWCa 2.10,IMG\r\n"
        "Q:main,GWCa,CTRL\r\n";
    Parsed p(before + "q:std,GWCa\r\n");
    EXPECT_EQ(p.rc, -6);
    EXPECT_EQ(p.err, offs_message(before.size(), p.file.size() - 1));
    ASSERT_EQ(p.nodes().size(), 1u);
    EXPECT_EQ(bytes_of(p.nodes()[0]->image, p.nodes()[0]->image_len), "IMG\r");
    ASSERT_EQ(p.ctrls().size(), 1u);
    EXPECT_EQ(bytes_of(p.ctrls()[0]->image, p.ctrls()[0]->image_len), "CTRL\r");
    EXPECT_EQ(p.configs().size(), 0u);
}

// Enough records that name lookups and duplicate checks meet many names.
TEST(PkgParse, ManyRecordsKeepFileOrderAndUniqueNames) {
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
    ASSERT_EQ(ok.rc, 0) << ok.err;
    auto nodes = ok.nodes();
    ASSERT_EQ(nodes.size(), size_t{count});
    for (int i = 0; i < count; ++i) ASSERT_EQ(nodes[i]->name, name(i));
    ASSERT_EQ(ok.ctrls().size(), 41u);
    EXPECT_EQ(ok.ctrls()[0]->node, nodes[999]);
    EXPECT_EQ(ok.ctrls()[40]->node, nodes[117]);
    ASSERT_EQ(ok.configs().size(), 1u);
    auto members = ok.items<node_entry>(ok.configs()[0]->nodes);
    ASSERT_EQ(members.size(), size_t{count});
    EXPECT_EQ(members.front(), nodes[count - 1]);
    EXPECT_EQ(members.back(), nodes[0]);

    // The same file with one name repeated late, in each list.
    const std::string repeats[] = {"B:" + name(500) + ",01,02,,", "Q:c7," + name(0) + ",",
                                   "q:all," + name(1), all + "," + name(321)};
    const int rcs[] = {-4, -5, -6, -6};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(repeats[k].substr(0, 20));
        Parsed bad(file + repeats[k] + "\n");
        EXPECT_EQ(bad.rc, rcs[k]);
        EXPECT_EQ(bad.err, offs_message(file.size(), file.size() + repeats[k].size()));
    }
}

TEST(NodeNameLen, Syntax) {
    struct Case {
        const char* text;
        int len;
    } cases[] = {
        {"ABCa", 4},   {"ABC1b", 5},  {"ABCDe", 5}, {"ZZZ9z", 5}, {"ABCa,01", 4},
        {"ABCab", 4},  {"ABCD", -1},  {"AbCa", -1}, {"AB1a", -1}, {"ABCDE", -1},
        {"abca", -1},  {"ABC", -1},   {"ABC1", -1}, {"", -1},     {"ABC@a", -1},
        {"ABC[a", -1}, {"ABC:a", -1}, {"ABC`", -1}, {"ABC{", -1}, {"ABC1{", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(node_name_len(c.text), c.len) << c.text;
    }
}

}  // namespace
