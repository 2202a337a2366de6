// kestro-fleet report's reading of fleet outputs, its merged report and its
// page: the example fleet's real results (tests/data/fleet-example) and
// copies of them spoiled in the ways a fetched folder can be.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fleet/merge.h"
#include "tests/support/process.h"

namespace kestro::fleet {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Root of the example fleet's checked-in outputs, found through KESTRO_SOURCE_DIR so the tests can
// run from any build directory. The tests only read and copy from it and never write into it.
const std::string kExample = std::string(KESTRO_SOURCE_DIR) + "/tests/data/fleet-example";

// Parses fleet.json again on each call, so every caller gets its own object it can change.
// json::parse throws if the file is not JSON, which fails the test that called it.
json example() {
    std::ifstream in(kExample + "/fleet.json");
    return json::parse(in);
}

// The example fleet with every gateway done.
json all_done() {
    // Each gateway's exit_status becomes 0, and the totals are rewritten to match: succeeded takes
    // the gateway count (8 in the example) and failed becomes 0. The report therefore stays
    // consistent with itself after the change.
    json j = example();
    for (json& g : j["gateways"]) g["exit_status"] = 0;
    j["totals"]["succeeded"] = j["totals"]["gateways"];
    j["totals"]["failed"] = 0;
    // The fleet-level outcome and exit status are changed as well; with all of these set, the
    // parsed output's done() is expected to be true.
    j["outcome"] = "done";
    j["exit_status"] = 0;
    return j;
}

// The example holds 8 gateways, of which 6 succeeded and 2 failed, so done() is false for it;
// all_done() turns that into true.
TEST(FleetMerge, ReadsTheExampleFleetWithItsTotals) {
    const FleetOutput out = parse_fleet_output(example().dump());
    // ASSERT stops the test here if parsing failed, so the gateway indexing below never reads an
    // empty list; the streamed reason shows why the text was refused.
    ASSERT_EQ(out.state, OutputState::read) << out.reason;
    EXPECT_EQ(out.reason, "");
    EXPECT_EQ(out.gateways.size(), 8u);
    // The name is compared with the raw JSON, so the test does not fix any gateway's name itself.
    EXPECT_EQ(out.gateways[0].name, example()["gateways"][0]["name"]);
    EXPECT_EQ(out.totals.gateways, 8);
    EXPECT_EQ(out.totals.succeeded, 6);
    EXPECT_EQ(out.totals.failed, 2);
    EXPECT_EQ(out.totals.nodes.updated, 14);
    EXPECT_FALSE(out.done());
    EXPECT_TRUE(parse_fleet_output(all_done().dump()).done());
}

TEST(FleetMerge, ATextThatCannotBeUsedSaysWhy) {
    const std::string whole = example().dump();
    // Edits a fresh copy of the example and serialises it, so each such case differs from a valid
    // report by one change only.
    auto with = [](auto change) {
        json j = example();
        change(j);
        return j.dump();
    };
    // 100 opening and 100 closing brackets inside an otherwise valid object: the text is
    // well-formed JSON but goes past the 64-level limit named in the expected reason.
    std::string deep = R"({"schema_version":1,"x":)";
    deep += std::string(100, '[') + std::string(100, ']') + "}";
    struct Case {
        std::string name, text;
        OutputState state;
        std::string reason;
    } cases[] = {
        {"cut short", whole.substr(0, 300), OutputState::partial,
         "fleet.json is cut short (300 bytes)"},
        {"empty", "", OutputState::partial, "fleet.json is cut short (0 bytes)"},
        {"garbage after it", whole + " x", OutputState::unreadable,
         "fleet.json is not JSON (at byte " + std::to_string(whole.size() + 2) + ")"},
        {"an array", "[1]", OutputState::unreadable, "fleet.json is not a JSON object"},
        {"a number out of range", R"({"schema_version":1,"elapsed_seconds":1e999})",
         OutputState::unreadable, "fleet.json holds a value JSON cannot hold"},
        {"too deep", deep, OutputState::unreadable, "fleet.json nests deeper than 64 levels"},
        {"no version", with([](json& j) { j.erase("schema_version"); }), OutputState::unreadable,
         "fleet.json has no schema_version"},
        {"version as text", with([](json& j) { j["schema_version"] = "1"; }),
         OutputState::unreadable, "schema_version is not an integer"},
        {"a later version", with([](json& j) { j["schema_version"] = 2; }),
         OutputState::unknown_version, "schema_version 2, this kestro-fleet reads version 1"},
        {"no gateways", with([](json& j) { j.erase("gateways"); }), OutputState::unreadable,
         "gateways is missing"},
        {"gateways not a list", with([](json& j) { j["gateways"] = json::object(); }),
         OutputState::unreadable, "gateways is not an array"},
        {"a name that is a number", with([](json& j) { j["gateways"][1]["name"] = 5; }),
         OutputState::unreadable, "gateways[1].name is not a text"},
        {"an exit status that is text",
         with([](json& j) { j["gateways"][7]["exit_status"] = "0"; }), OutputState::unreadable,
         "gateways[7].exit_status is not an integer or null"},
        {"a negative count", with([](json& j) { j["totals"]["failed"] = -1; }),
         OutputState::unreadable, "totals.failed is not a count"},
        {"no node counts", with([](json& j) { j["totals"].erase("nodes"); }),
         OutputState::unreadable, "totals.nodes is missing"},
        {"a node count as text", with([](json& j) { j["totals"]["nodes"]["held_back"] = "1"; }),
         OutputState::unreadable, "totals.nodes.held_back is not a count"},
        {"an outcome that is null", with([](json& j) { j["outcome"] = nullptr; }),
         OutputState::unreadable, "outcome is not a text"},
    };
    // Worked number for the "garbage after it" case: if the valid text is N bytes, appending " x"
    // makes N+2 bytes, and the expected reason names byte N+2. For every refused text, report,
    // gateways and totals must stay empty and done() false, so no half-read data reaches a caller.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FleetOutput out = parse_fleet_output(c.text);
        // The states are compared through state_word, so a mismatch prints words rather than enum
        // numbers.
        EXPECT_EQ(state_word(out.state), state_word(c.state));
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_TRUE(out.report.is_null());
        EXPECT_TRUE(out.gateways.empty());
        EXPECT_EQ(out.totals.gateways, 0);
        EXPECT_FALSE(out.done());
    }
}

// Four folders as a fetch can leave them: a whole copy, a copy missing one gateway's folder, an
// empty folder, and one where fleet.json is a directory.
TEST(FleetMerge, AFolderAsFetched) {
    proc::TempDir tmp;
    fs::copy(kExample, tmp.file("whole"), fs::copy_options::recursive);
    fs::copy(kExample, tmp.file("lost"), fs::copy_options::recursive);
    const std::string lost_name = example()["gateways"][2]["name"];
    // Removes the third gateway's folder. Its name is read from fleet.json because the expected
    // reason lists it.
    fs::remove_all(tmp.file("lost") + "/" + lost_name);
    fs::create_directories(tmp.file("empty"));
    // A directory named fleet.json exists under that name but cannot be read as a file. This is
    // expected to give unreadable with read_error set, not missing.
    fs::create_directories(tmp.file("odd/fleet.json"));

    const FleetOutput whole = read_fleet_output("north", tmp.file("whole"));
    EXPECT_EQ(whole.state, OutputState::read) << whole.reason;
    EXPECT_EQ(whole.site, "north");
    EXPECT_EQ(whole.folder, tmp.file("whole"));

    // A lost gateway folder makes the output partial, but the totals are still read from
    // fleet.json.
    const FleetOutput lost = read_fleet_output("south", tmp.file("lost"));
    EXPECT_EQ(lost.state, OutputState::partial);
    EXPECT_EQ(lost.reason, "no folder for 1 gateway: " + lost_name);
    EXPECT_EQ(lost.totals.gateways, 8);  // still counted
    EXPECT_FALSE(lost.done());

    // "nothing" is never created, so the folder itself is missing.
    const FleetOutput none = read_fleet_output("east", tmp.file("nothing"));
    EXPECT_EQ(none.state, OutputState::missing);
    EXPECT_EQ(none.reason, "no folder " + tmp.file("nothing"));
    const FleetOutput empty = read_fleet_output("west", tmp.file("empty"));
    EXPECT_EQ(empty.state, OutputState::missing);
    EXPECT_EQ(empty.reason, "no fleet.json in " + tmp.file("empty"));
    // A fleet.json that is simply absent is not a read error. read_error is expected only when
    // something present could not be read.
    EXPECT_FALSE(empty.read_error);
    const FleetOutput odd = read_fleet_output("odd", tmp.file("odd"));
    EXPECT_EQ(odd.state, OutputState::unreadable);
    EXPECT_NE(odd.reason.find("fleet.json cannot be read: "), std::string::npos) << odd.reason;
    EXPECT_TRUE(odd.read_error);
}

// Parses each report and then sets the site name and folder by hand, as read_fleet_output does
// from its arguments. The folder is always the example, whatever the report holds.
std::vector<FleetOutput> sites_of(const std::vector<std::pair<std::string, json>>& reports) {
    std::vector<FleetOutput> sites;
    for (const auto& [name, j] : reports) {
        sites.push_back(parse_fleet_output(j.dump()));
        sites.back().site = name;
        sites.back().folder = kExample;
    }
    return sites;
}

// Worked totals: north (all done) plus south (the example) give 8+8=16 gateways, 8+6=14 succeeded
// and 0+2=2 failed. Node updates are 14+14=28, because all_done() leaves node counts as they are.
// East was never read, so it adds no gateways.
TEST(FleetMerge, TheMergedReportSumsTheSitesAndSaysWhatIsMissing) {
    std::vector<FleetOutput> sites = sites_of({{"north", all_done()}, {"south", example()}});
    // A default FleetOutput with only a site and a reason set. The report is expected to show it
    // as missing, with an empty gateway array and a null outcome.
    FleetOutput absent;
    absent.site = "east";
    absent.reason = "not started: the rollout stopped";
    sites.push_back(absent);

    // The written time is passed in and echoed unchanged, so the report does not depend on the
    // clock.
    const json r = rollout_report(sites, "2026-01-02T03:04:05Z");
    EXPECT_EQ(r["schema_version"], 1);
    EXPECT_EQ(r["written"], "2026-01-02T03:04:05Z");
    EXPECT_EQ(r["outcome"], "failed");
    EXPECT_EQ(r["exit_status"], 1);
    ASSERT_EQ(r["sites"].size(), 3u);
    EXPECT_EQ(r["sites"][0]["name"], "north");
    EXPECT_EQ(r["sites"][0]["state"], "read");
    // A site that was read has a null reason, not an empty text.
    EXPECT_EQ(r["sites"][0]["reason"], nullptr);
    EXPECT_EQ(r["sites"][0]["gateways"], all_done()["gateways"]);
    EXPECT_EQ(r["sites"][1]["totals"]["failed"], 2);
    EXPECT_EQ(r["sites"][2]["state"], "missing");
    EXPECT_EQ(r["sites"][2]["reason"], "not started: the rollout stopped");
    EXPECT_EQ(r["sites"][2]["gateways"], json::array());
    EXPECT_EQ(r["sites"][2]["outcome"], nullptr);
    const json& t = r["totals"];
    EXPECT_EQ(t["sites"], 3);
    EXPECT_EQ(t["sites_done"], 1);
    EXPECT_EQ(t["outputs_not_read"], 1);
    EXPECT_EQ(t["gateways"], 16);
    EXPECT_EQ(t["succeeded"], 14);
    EXPECT_EQ(t["failed"], 2);
    EXPECT_EQ(t["nodes"]["updated"], 28);

    // Every gateway done at every site read whole: done.
    auto done = sites_of({{"north", all_done()}, {"south", all_done()}});
    // Done takes every site read and every gateway done. One failed site (south above) makes the
    // outcome failed with exit status 1.
    const json d = rollout_report(done, "2026-01-02T03:04:05Z");
    EXPECT_EQ(d["outcome"], "done");
    EXPECT_EQ(d["exit_status"], 0);
    // A fleet.json the system would not read: exit status 2.
    std::vector<FleetOutput> refused = sites_of({{"north", all_done()}});
    // A site whose fleet.json could not be read (read_error set) raises the exit status to 2, even
    // though the only other site is done.
    refused.push_back({});
    refused.back().site = "south";
    refused.back().state = OutputState::unreadable;
    refused.back().read_error = true;
    EXPECT_EQ(rollout_report(refused, "2026-01-02T03:04:05Z")["exit_status"], 2);
}

// Counts occurrences of needle in hay, overlapping ones included, since each search resumes one
// byte after the last match: "aa" is found 3 times in "aaaa".
size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// The site named "north<&>" checks escaping. South (2 failed) and east (never read) need
// attention, so their sections are expected open, while north and west are done and stay closed.
TEST(FleetMerge, ThePageOpensTheSitesThatNeedAttention) {
    std::vector<FleetOutput> sites =
        sites_of({{"north<&>", all_done()}, {"south", example()}, {"west", all_done()}});
    FleetOutput absent;
    absent.site = "east";
    absent.reason = "host unreachable";
    sites.push_back(absent);
    const std::string page = rollout_page(sites, "2026-01-02T03:04:05Z");

    EXPECT_EQ(count_of(page, "<details class=\"site\">"), 2u);  // north, west: done
    EXPECT_EQ(count_of(page, "<details class=\"site\" open>"), 2u);
    const size_t south = page.find("<summary><b>south</b>");
    ASSERT_NE(south, std::string::npos);
    // The nearest details element before south's summary is the page's first open one, so south's
    // own section is open and comes before east's.
    EXPECT_EQ(page.rfind("<details", south), page.find("<details class=\"site\" open>"));
    EXPECT_NE(page.find("<summary><b>north&lt;&amp;&gt;</b>"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"why\">host unreachable</p>"), std::string::npos);
    // Each read site's gateways drawn by the fleet page's timeline and table.
    EXPECT_EQ(count_of(page, "<table class=\"gateways\">"), 3u);
    EXPECT_EQ(count_of(page, "<svg class=\"timeline\""), 3u);
    EXPECT_EQ(count_of(page, "<div class=\"legend\">"), 2u);  // once, at the top
    // Self-contained: no script, nothing to fetch.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
    // The summary counts every site, the unread one included: 4 sites, of which north and west are
    // done.
    EXPECT_NE(page.find("4 sites, 2 done"), std::string::npos);
}

}  // namespace
}  // namespace kestro::fleet
