// kestro-fleet's inventory: the CSV reader (RFC 4180, line numbers counted
// in the file) and the checks of each record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fleet/csv.h"
#include "fleet/inventory.h"
#include "tests/support/process.h"

namespace kestro::fleet {
namespace {

// One reader case: the input text, the records expected from it (each with the line it starts on
// and its fields) and the problems expected as (line, reason) pairs, in order.
struct CsvCase {
    const char* what;
    std::string text;
    std::vector<CsvRecord> records;
    std::vector<std::pair<uint32_t, std::string>> problems;
};

// Each case reads its whole text in one call and compares records and problems separately, so a
// case can pass on records and still fail on problems.
TEST(FleetCsv, RecordsAndTheLinesTheyStartOn) {
    const std::vector<CsvCase> cases = {
        {"plain", "a,b\nc,d\n", {{1, {"a", "b"}}, {2, {"c", "d"}}}, {}},
        {"no line end at the end", "a,b\nc,d", {{1, {"a", "b"}}, {2, {"c", "d"}}}, {}},
        {"CRLF", "a,b\r\nc,d\r\n", {{1, {"a", "b"}}, {2, {"c", "d"}}}, {}},
        {"byte-order mark", "\xEF\xBB\xBFname,x\n1,2\n", {{1, {"name", "x"}}, {2, {"1", "2"}}}, {}},
        {"comma and doubled quote in quotes",
         "\"a,b\",\"say \"\"hi\"\"\"\n",
         {{1, {"a,b", "say \"hi\""}}},
         {}},
        {"a line break in quotes: the next record's line is counted in the file",
         "h\n\"two\nlines\",x\nnext,y\n",
         {{1, {"h"}}, {2, {"two\nlines", "x"}}, {4, {"next", "y"}}},
         {}},
        {"CRLF inside quotes is kept", "\"a\r\nb\"\r\n", {{1, {"a\r\nb"}}}, {}},
        {"comments and blank lines between records",
         "# head\n\nh\n  # indented\n\t\nrow\n",
         {{3, {"h"}}, {6, {"row"}}},
         {}},
        {"a '#' inside a quoted field is text",
         "\"x\n# not a comment\"\n",
         {{1, {"x\n# not a comment"}}},
         {}},
        {"empty fields", "a,,\n", {{1, {"a", "", ""}}}, {}},
        {"an unclosed quote swallows the rest",
         "a\n\"b,c\nd\n",
         {{1, {"a"}}},
         {{2, "not CSV: a quoted field is not closed"}}},
        {"a quote in an unquoted field: that record is dropped, the next one read",
         "a\"b,c\nd,e\n",
         {{2, {"d", "e"}}},
         {{1,
           "not CSV: a quote inside a field that is not quoted, or text after a closing quote"}}},
        {"text after the closing quote",
         "\"a\"b\nok\n",
         {{2, {"ok"}}},
         {{1,
           "not CSV: a quote inside a field that is not quoted, or text after a closing quote"}}},
        {"empty file", "", {}, {}},
    };
    for (const CsvCase& c : cases) {
        SCOPED_TRACE(c.what);
        const CsvFile file = read_csv(c.text);
        EXPECT_EQ(file.records, c.records);
        std::vector<std::pair<uint32_t, std::string>> problems;
        // Problems are turned into plain pairs so they can be compared as one vector; their order
        // is part of what each case expects.
        for (const CsvProblem& p : file.problems) problems.emplace_back(p.line, p.reason);
        EXPECT_EQ(problems, c.problems);
    }
}

// Every package is usable but "missing.dax" and "empty.dax".
std::optional<std::string> fake_package(const std::string& path) {
    // Matches by the end of the path, so the same name gives the same answer with or without a
    // folder in front of it; the reason returned is the text that follows the package name in the
    // problem.
    if (path.ends_with("missing.dax")) return "does not exist";
    if (path.ends_with("empty.dax")) return "is empty";
    return std::nullopt;
}

// The host names these tests know, as a name service would answer: two
// names for one address, a name with an IPv4 and an IPv6 address. A numeric
// address is taken as the system reads it (no name service asked); any
// other name is unknown.
Resolution fake_resolve(const TelnetAddress& address) {
    // Addresses are listed in the order they are turned into endpoints; "localhost" gives the IPv6
    // loopback first, then the IPv4 one.
    const std::map<std::string, std::vector<std::string>> names = {
        {"localhost", {"::1", "127.0.0.1"}},
        {"gw-a.example.net", {"10.0.0.5"}},
        {"gw-a-alias.example.net", {"10.0.0.5"}},
        {"gw-b.example.net", {"10.0.0.6", "fd00::6"}},
    };
    // The lookup is exact, so a name in another case, such as "LOCALHOST", is not found here and
    // goes on to the numeric test below.
    const auto found = names.find(address.host);
    if (found == names.end()) {
        in6_addr six;
        in_addr four;
        // inet_pton returns 1 only for a well-formed address; if neither family accepts the text,
        // as with "gw-x.example.net", the name is unknown.
        if (inet_pton(AF_INET6, address.host.c_str(), &six) != 1 &&
            inet_pton(AF_INET, address.host.c_str(), &four) != 1)
            return fail(ResolveError{"Name or service not known"});
        // A numeric host is resolved as written, with the port the record gave.
        return resolve_address(address);
    }
    std::vector<Endpoint> endpoints;
    for (const std::string& host : found->second) {
        auto resolved = resolve_address({host, address.port});
        if (!resolved) return fail(resolved.error());
        endpoints.insert(endpoints.end(), resolved->begin(), resolved->end());
    }
    return endpoints;
}

// Relative package paths are taken under "/site", packages are judged by fake_package and hosts by
// fake_resolve.
Inventory check(const std::string& text) {
    return check_inventory(text, "/site", fake_package, fake_resolve);
}

// Each problem becomes "line: reason", so an empty vector means the inventory had no problems.
std::vector<std::string> problem_texts(const Inventory& inv) {
    std::vector<std::string> texts;
    for (const InventoryProblem& p : inv.problems)
        texts.push_back(std::to_string(p.line) + ": " + p.reason);
    return texts;
}

// Seven columns; the header test below shows a five-column header without baud and flow is
// accepted.
constexpr const char* header = "name,link,address,package,mode,baud,flow\n";

TEST(FleetInventory, GoodRecordsBecomeGateways) {
    // The records show the spellings the check must accept: an upper-case host name, an empty
    // mode, an absolute package, a bracketed IPv6 address with a port and a bare "::1" without
    // one.
    const Inventory inv = check(std::string(header) +
                                "gw1,serial,/dev/ttyUSB0,v21.dax,,57600,none\n"
                                "gw2,telnet,Gw17.example.net:10001,/abs/v21.dax,View,,\n"
                                "gw3,rfc2217,[::1]:2217,v21.dax,r,9600,rtscts\n"
                                "gw4,telnet,::1,v21.dax,s,,\n");
    // Problems are asserted first so that a failed record shows its reason rather than a missing
    // gateway.
    ASSERT_EQ(problem_texts(inv), std::vector<std::string>{});
    ASSERT_EQ(inv.gateways.size(), 4u);
    const Gateway& serial = inv.gateways[0];
    EXPECT_EQ(serial.line, 2u);
    EXPECT_EQ(serial.mode, RunMode::update);  // an empty mode is the update
    // A relative package is joined to the folder given to the check; gw2's absolute one is kept as
    // written.
    EXPECT_EQ(serial.package, "/site/v21.dax");
    EXPECT_EQ(serial.baud, 57600u);
    EXPECT_EQ(serial.flow, FlowControl::none);
    EXPECT_TRUE(serial.serial());
    const Gateway& telnet = inv.gateways[1];
    EXPECT_EQ(telnet.mode, RunMode::view);
    EXPECT_EQ(telnet.package, "/abs/v21.dax");
    // The host key is the name in lower case with the port left out.
    EXPECT_EQ(telnet.host, "host gw17.example.net");
    EXPECT_EQ(inv.gateways[2].link, LinkKind::rfc2217);
    // Brackets and port are both taken off an IPv6 address, so "[::1]:2217" and "::1" give the
    // same key.
    EXPECT_EQ(inv.gateways[2].host, "host ::1");
    EXPECT_EQ(inv.gateways[2].mode, RunMode::reset);
    // The same device server through two addresses' spellings: one host.
    EXPECT_EQ(inv.gateways[3].host, inv.gateways[2].host);
}

TEST(FleetInventory, EveryProblemWithItsLine) {
    struct Case {
        const char* what;
        std::string rows;
        std::vector<std::string> problems;
    };
    // One record can give several problems, as baud and flow do, in column order; a record spread
    // over two lines keeps its first line, and the record after it is numbered by the file's
    // lines, here 4.
    const std::vector<Case> cases = {
        {"bad name",
         "-x,serial,/dev/a,p.dax,u,,\n",
         {"2: name '-x': use 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or "
          "digit (not fleet.json)"}},
        {"name used twice, in another case",
         "gw,serial,/dev/a,p.dax,u,,\nGW,serial,/dev/b,p.dax,u,,\n",
         {"3: name 'GW' is already used on line 2"}},
        {"address used twice, written otherwise",
         "a,telnet,host:10001,p.dax,u,,\nb,telnet,HOST,p.dax,u,,\n",
         {"3: address 'HOST' is already used on line 2"}},
        {"relative device",
         "a,serial,ttyS0,p.dax,u,,\n",
         {"2: address 'ttyS0': a serial device is an absolute path"}},
        {"bad port", "a,telnet,h:0,p.dax,u,,\n", {"2: address 'h:0': port '0' is not 1 to 65535"}},
        {"bad host",
         "a,telnet,10.0.0.300,p.dax,u,,\n",
         {"2: address '10.0.0.300': no host name, IPv4 address or [IPv6 address]"}},
        {"unknown link", "a,ssh,h,p.dax,u,,\n", {"2: link 'ssh': use serial, telnet or rfc2217"}},
        {"no address", "a,serial,,p.dax,u,,\n", {"2: no address"}},
        {"missing package",
         "a,serial,/dev/a,missing.dax,u,,\n",
         {"2: package 'missing.dax' does not exist"}},
        {"no package", "a,serial,/dev/a,,u,,\n", {"2: no package"}},
        {"interactive",
         "a,serial,/dev/a,p.dax,i,,\n",
         {"2: mode 'i': the interactive menu needs an operator at the keyboard; use u, v, r or s"}},
        {"unknown mode",
         "a,serial,/dev/a,p.dax,x,,\n",
         {"2: mode 'x': use u (update), v (view), r (reset) or s (stop)"}},
        {"bad baud and flow",
         "a,serial,/dev/a,p.dax,u,12345,xon\n",
         {"2: baud '12345': not a standard serial speed", "2: flow 'xon': use rtscts or none"}},
        {"line settings on plain telnet",
         "a,telnet,h,p.dax,u,9600,\n",
         {"2: baud and flow need the serial link or rfc2217; a plain telnet link cannot set them"}},
        {"control character",
         "a,serial,\"/dev/a\x01\",p.dax,u,,\n",
         {"2: address: control character"}},
        {"too many fields", "a,serial,/dev/a,p.dax,u,,,x\n", {"2: 8 fields, but the header has 7"}},
        {"a record over two lines keeps its first line; the next is counted in the file",
         "\"a\nb\",serial,/dev/a,p.dax,u,,\nc,serial,/dev/b,missing.dax,u,,\n",
         {"2: name: control character", "4: package 'missing.dax' does not exist"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A const char* plus a std::string builds the whole text for the check.
        EXPECT_EQ(problem_texts(check(header + c.rows)), c.problems);
    }
}

// Two records that name one device, however written: the later one is
// refused with both lines. A serial device by its path with the links
// followed and "." and ".." taken out; a device server by the addresses its
// host has, with the port.
TEST(FleetInventory, OneDeviceNamedTwice) {
    // tty7 is an empty file standing in for a device, by-id is a symbolic link to it and sub is an
    // empty folder used for "..".
    proc::TempDir dir;
    dir.write("tty7", "");
    const std::string tty = dir.file("tty7");
    // symlink takes the target first and the new link second.
    ASSERT_EQ(symlink(tty.c_str(), dir.file("by-id").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    // The real path of the folder, which may lie behind a link itself.
    const std::string real = std::filesystem::canonical(dir.path).string();
    struct Case {
        const char* what;
        std::string first;    // link,address of line 2
        std::string second;   // of line 3
        std::string problem;  // of line 3; empty: both accepted
    };
    // ttyUSB3 is never created, so the device that is not there yet must still have its "//", "."
    // and ".." taken out. A telnet address without a port is taken as port 10001. An empty problem
    // means both records are accepted.
    const std::vector<Case> cases = {
        {"a '.' in the path", "serial," + tty, "serial," + dir.path + "/./tty7",
         "address '" + dir.path + "/./tty7' is already used on line 2, as '" + tty +
             "' (both are " + real + "/tty7)"},
        {"a '..' in the path", "serial," + tty, "serial," + dir.path + "/sub/../tty7",
         "address '" + dir.path + "/sub/../tty7' is already used on line 2, as '" + tty +
             "' (both are " + real + "/tty7)"},
        {"a symbolic link", "serial," + dir.file("by-id"), "serial," + tty,
         "address '" + tty + "' is already used on line 2, as '" + dir.file("by-id") +
             "' (both are " + real + "/tty7)"},
        {"a device that is not there yet", "serial," + dir.file("ttyUSB3"),
         "serial," + dir.path + "//sub/../ttyUSB3",
         "address '" + dir.path + "//sub/../ttyUSB3' is already used on line 2, as '" +
             dir.file("ttyUSB3") + "' (both are " + real + "/ttyUSB3)"},
        {"two devices", "serial," + tty, "serial," + dir.file("ttyUSB3"), ""},
        {"a name and its address", "telnet,localhost:10001", "telnet,127.0.0.1:10001",
         "address '127.0.0.1:10001' is already used on line 2, as 'localhost:10001' (both reach "
         "127.0.0.1:10001)"},
        {"an address and a name for it", "rfc2217,[::1]:2217", "telnet,localhost:2217",
         "address 'localhost:2217' is already used on line 2, as '[::1]:2217' (both reach "
         "[::1]:2217)"},
        {"two names for one address, on the default port", "telnet,gw-a.example.net",
         "telnet,gw-a-alias.example.net:10001",
         "address 'gw-a-alias.example.net:10001' is already used on line 2, as "
         "'gw-a.example.net' (both reach 10.0.0.5:10001)"},
        {"one of a name's addresses", "telnet,gw-b.example.net:7", "telnet,[fd00::6]:7",
         "address '[fd00::6]:7' is already used on line 2, as 'gw-b.example.net:7' (both reach "
         "[fd00::6]:7)"},
        {"an IPv4 address written as IPv6", "telnet,127.0.0.1:5", "telnet,[::ffff:127.0.0.1]:5",
         "address '[::ffff:127.0.0.1]:5' is already used on line 2, as '127.0.0.1:5' (both "
         "reach 127.0.0.1:5)"},
        {"the same name, written otherwise", "telnet,LOCALHOST:10001", "telnet,localhost",
         "address 'localhost' is already used on line 2"},
        {"one address, two ports", "telnet,localhost:10001", "telnet,127.0.0.1:10002", ""},
        {"two addresses of one name, two ports", "telnet,localhost:1", "telnet,[::1]:2", ""},
        {"names the name service does not know", "telnet,gw-x.example.net",
         "telnet,gw-y.example.net", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Inventory inv = check(std::string(header) + "a," + c.first + ",p.dax,u,,\nb," +
                                    c.second + ",p.dax,u,,\n");
        EXPECT_EQ(problem_texts(inv), c.problem.empty()
                                          ? std::vector<std::string>{}
                                          : std::vector<std::string>{"3: " + c.problem});
    }
    // A third record meets the first one it shares a device with.
    EXPECT_EQ(problem_texts(check(std::string(header) + "a,telnet,gw-a.example.net:9,p.dax,u,,\n"
                                                        "b,telnet,gw-b.example.net:9,p.dax,u,,\n"
                                                        "c,telnet,10.0.0.6:9,p.dax,u,,\n"
                                                        "d,telnet,10.0.0.5:9,p.dax,u,,\n")),
              (std::vector<std::string>{
                  "4: address '10.0.0.6:9' is already used on line 3, as 'gw-b.example.net:9' "
                  "(both reach 10.0.0.6:9)",
                  "5: address '10.0.0.5:9' is already used on line 2, as 'gw-a.example.net:9' "
                  "(both reach 10.0.0.5:9)"}));
}

TEST(FleetInventory, HeaderProblems) {
    EXPECT_EQ(problem_texts(check("")),
              std::vector<std::string>{"1: no header line (name,link,address,package,mode)"});
    EXPECT_EQ(problem_texts(check("# c\n\n")),
              std::vector<std::string>{"2: no header line (name,link,address,package,mode)"});
    EXPECT_EQ(problem_texts(check("name,link,address,package,mode\n")),
              std::vector<std::string>{"1: no gateways"});
    EXPECT_EQ(problem_texts(check("Name,LINK,where,package,mode,link\nx,serial,/dev/a,p,u,s\n")),
              (std::vector<std::string>{"1: the header has no column 'address'",
                                        "1: the header names the column 'link' twice"}));
}

}  // namespace
}  // namespace kestro::fleet
