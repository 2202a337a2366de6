// What kestro-fleet reads of a run's folder (the run report and the event
// stream) and the fleet report it makes of them. Reports and lines are
// written by the contract's writer as kestro_up writes them, and by hand
// only where a case is what no kestro_up writes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/exit_status.h"
#include "contract/run_report.h"
#include "fleet/fleet_model.h"
#include "fleet/fleet_report.h"
#include "fleet/run_files.h"
#include "tests/support/run_output.h"

namespace kestro::fleet {
namespace {

namespace fs = std::filesystem;

// A report as kestro_up writes it: two nodes, one updated, one failed.
contract::RunRecord failed_run(int exit_status = 4) {
    // With the default exit status 4 the record is a failed run; with 0 the error is empty and the
    // cause is none, yet node TMPc stays failed, so failed_run(0) is a succeeded run that still
    // counts one updated and one failed node.
    contract::RunRecord r;
    r.started_utc = "2026-12-17T10:00:00Z";
    r.mode = "update";
    r.package_sha256 = std::string(64, 'a');
    r.inventory_read = true;
    contract::NodeRecord a;
    a.name = "GWCa";
    a.result = event::NodeOutcome::updated;
    contract::NodeRecord b;
    b.name = "TMPc";
    b.result = event::NodeOutcome::failed;
    b.cause = Cause::node_no_answer;
    r.nodes = {a, b};
    r.exit_status = exit_status;
    r.outcome = outcome_text(exit_status);
    r.error = exit_status == 0 ? "" : "node TMPc: no answer";
    r.cause = exit_status == 0 ? Cause::none : Cause::node_no_answer;
    return r;
}

// A folder of its own for each test, gone afterwards.
struct Folder {
    fs::path path;
    Folder() {
        // The folder is named after the running test, so each test gets its own under the gtest
        // temporary folder; remove_all first clears what an earlier run left behind if it never
        // reached the destructor.
        path = fs::path(testing::TempDir()) /
               ("fleet_run_files." +
                std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const {
        // Binary mode writes the bytes unchanged; the temporary stream is flushed and closed at
        // the end of this statement, before the path is returned and the file is read.
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
};

TEST(FleetRunReport, HostileReportsGiveTheReasonNotACrash) {
    const Folder folder;
    // Every case but the first few starts from this writer-made report; with() parses it, swaps
    // the value of one key for a parsed JSON value and dumps it again, so the report differs in
    // that one field only.
    const std::string good = contract::run_report_text(failed_run());
    auto with = [&](const char* key, const char* value) {
        auto j = nlohmann::ordered_json::parse(good);
        j[key] = nlohmann::ordered_json::parse(value);
        return j.dump();
    };
    struct Case {
        std::string what, text, reason;
    };
    // Each reason is a prefix, so "report.json: " accepts whatever parse message follows it. The
    // huge exit status is 2^64−1, out of range for the field, and the oversized case is one byte
    // over the report limit.
    const std::vector<Case> cases = {
        {"empty", "", "report.json is empty"},
        {"cut short", good.substr(0, good.size() / 2), "report.json: "},
        {"a list", "[]", "report.json: "},
        {"nested 100,000 deep", std::string(100'000, '[') + std::string(100'000, ']'),
         "report.json: "},
        {"larger than its limit", std::string(contract::read_limit::report + 1, ' '),
         "report.json is larger than 4 MiB"},
        {"mode a list", with("mode", R"(["u"])"), "report.json: mode"},
        {"exit status a text", with("exit_status", R"("0")"), "report.json: exit_status"},
        {"exit status huge", with("exit_status", "18446744073709551615"),
         "report.json: exit_status"},
        {"a node a number", with("nodes", "[1]"), "report.json: nodes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_run_report(folder.write("report.json", c.text));
        ASSERT_FALSE(r);
        // rfind with position 0 returns 0 only when the error begins with the reason.
        EXPECT_EQ(r.error().rfind(c.reason, 0), 0u) << r.error();
    }
    // Once the cases are done, a missing file and a folder under the report's name each give an
    // exact message rather than a parse error.
    fs::remove(folder.path / "report.json");
    EXPECT_EQ(read_run_report((folder.path / "report.json").string()).error(),
              "report.json does not exist");
    fs::create_directory(folder.path / "report.json");
    EXPECT_EQ(read_run_report((folder.path / "report.json").string()).error(),
              "report.json is not a regular file");
    fs::remove(folder.path / "report.json");
    // And one kestro_up wrote, with its counts.
    auto r = read_run_report(folder.write("report.json", good));
    ASSERT_TRUE(r) << r.error();
    // The two nodes give one updated and one failed; none is outdated in an update.
    const NodeTotals t = node_totals(*r);
    EXPECT_EQ((std::array{t.updated, t.failed, t.outdated}), (std::array<int64_t, 3>{1, 1, 0}));
    EXPECT_EQ(cause_word(r->cause), "node_no_answer");
    // A view counts its skipped nodes as outdated.
    contract::RunRecord view = failed_run(0);
    view.mode = "view";
    view.nodes[1].result = event::NodeOutcome::skipped;
    EXPECT_EQ(node_totals(view).outdated, 1);
}

TEST(FleetEventLines, LinesAcrossReadsAndHostileLines) {
    const std::string progress =
        contract::event_line(5, test::progress("GWCa", 640, 2100, 1)) + "\n";
    contract::End end;
    end.outcome = "done";
    const std::string last = contract::event_line(9, end) + "\n";
    const std::string bytes_max = contract::event_line(6, test::progress("GWCa", 1, 1));
    EventLines lines;
    std::vector<EventRead> got;
    auto feed = [&](std::string_view bytes) {
        for (EventRead& e : lines.feed(bytes)) got.push_back(std::move(e));
    };
    // The first line arrives in two reads split at byte 10: nothing comes out until its line feed
    // arrives.
    feed(progress.substr(0, 10));
    EXPECT_TRUE(got.empty());
    feed(progress.substr(10));
    // A line of 1 MiB without a line feed is never kept whole.
    for (int i = 0; i < 16; ++i) feed(std::string(64 << 10, 'x'));
    feed("\n");
    // bytes = INT64_MAX, as no kestro_up writes it.
    std::string huge = bytes_max;
    // The 9 replaced characters are "bytes":1 with its quotes and colon, so only the value
    // changes, to INT64_MAX.
    huge.replace(huge.find("\"bytes\":1"), 9, "\"bytes\":9223372036854775807");
    feed(huge + "\n");
    feed(R"({"ms":7,"type":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}\n");
    feed(R"({"ms":8,"type":"teleport"})"
         "\n");
    feed(last);
    feed(last.substr(0, 20));
    ASSERT_EQ(got.size(), 6u);
    ASSERT_TRUE(got[0].event);
    const auto& p = std::get<contract::Progress>(got[0].event->event);
    EXPECT_EQ((std::tuple{p.image, p.bytes, *p.total}),
              (std::tuple{std::string("GWCa"), uint64_t{640}, uint64_t{2100}}));
    EXPECT_EQ(got[1].problem, "line 2: longer than 64 KiB, passed over");
    EXPECT_EQ(got[2].problem.rfind("line 3: bytes", 0), 0u) << got[2].problem;
    EXPECT_EQ(got[3].problem.rfind("line 4: ", 0), 0u) << got[3].problem;
    // A type this fleet does not know is left alone, without a word.
    EXPECT_FALSE(got[4].event);
    EXPECT_EQ(got[4].problem, "");
    ASSERT_TRUE(got[5].event);
    EXPECT_EQ(got[5].event->ms, 9);
    // The last line, cut short without its line feed, is no event.
    auto cut = lines.finish();
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->event);
    EXPECT_EQ(cut->problem.rfind("line 7: ", 0), 0u) << cut->problem;
}

// A gateway result as the fleet makes it after one run; without a report it gets the problem text
// that settle() turns into the message, and settle() fills in verdict, outcome, cause and message.
GatewayResult ran(const char* name, int status, std::optional<contract::RunRecord> report) {
    GatewayResult g;
    g.name = name;
    g.dir = name;
    g.exit_status = status;
    g.attempts = 1;
    g.report = std::move(report);
    if (!g.report) g.report_problem = "no run report (report.json does not exist)";
    settle(g);
    return g;
}

TEST(FleetModel, TotalsOnceAndARunWithoutAReportFailed) {
    // a succeeded; b exited 0 but has no report and so failed; c exited 143 with no report and
    // counts as stopped; d failed with status 4.
    std::vector<GatewayResult> gateways = {ran("a", 0, failed_run(0)), ran("b", 0, std::nullopt),
                                           ran("c", 143, std::nullopt), ran("d", 4, failed_run())};
    // A gateway done in an earlier run carries that run's report, but its nodes are left out of
    // the fleet's node counts.
    GatewayResult resumed;
    resumed.name = "e";
    resumed.state = GatewayState::resumed;
    resumed.note = "done at 2026-12-16T10:00:00Z";
    resumed.report = failed_run(0);
    settle(resumed);
    gateways.push_back(resumed);
    EXPECT_EQ(gateways[1].verdict, Verdict::failed);
    EXPECT_EQ((std::tuple{gateways[1].outcome, gateways[1].cause, gateways[1].message}),
              (std::tuple{std::string("no report"), std::string(no_report_cause),
                          std::string("no run report (report.json does not exist)")}));
    EXPECT_EQ(gateways[2].verdict, Verdict::stopped);
    EXPECT_EQ(gateways[3].cause, "node_no_answer");
    EXPECT_EQ(gateways[3].message, "node TMPc: no answer");
    const FleetTotals t = count(gateways);
    EXPECT_EQ((std::array{t.gateways, t.succeeded, t.failed, t.stopped, t.resumed}),
              (std::array<int64_t, 5>{5, 1, 2, 1, 1}));
    // Node counts of the two reports of this fleet, not of the resumed one.
    EXPECT_EQ((std::pair{t.nodes.updated, t.nodes.failed}), (std::pair<int64_t, int64_t>{2, 2}));

    // fleet.json and the table carry what was counted; fleet.json reads
    // back the same.
    FleetReport report;
    report.gateways = gateways;
    report.totals = t;
    report.outcome = "failed";
    report.exit_status = 1;
    const std::string text = fleet_report_json(report);
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["totals"]["failed"], 2);
    EXPECT_EQ(j["gateways"][1]["cause"], "no_report");
    EXPECT_EQ(j["gateways"][1]["report"], nullptr);
    EXPECT_EQ(j["gateways"][3]["message"], "node TMPc: no answer");
    EXPECT_EQ(j["gateways"][3]["report"]["cause"], "node_no_answer");
    auto back = parse_fleet_report(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->totals.failed, 2);
    EXPECT_EQ(back->gateways[1].cause, "no_report");
    // Dumping the parsed report again must give the same text, so writer and parser agree on every
    // field.
    EXPECT_EQ(fleet_report_json(*back), text);

    // Each failed gateway gets a line of name, exit status, cause and message; the summary line
    // follows the totals.
    const std::string table = table_text(report, "/out/fleet.json");
    EXPECT_NE(table.find("b: exit status 0: no_report: no run report (report.json does not "
                         "exist)\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("d: exit status 4: node_no_answer: node TMPc: no answer\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("--- Fleet: failed (exit status 1): 5 gateways, 1 succeeded, 2 failed, "
                         "1 stopped, 0 not started, 1 done earlier; nodes 2 updated, 0 current, "
                         "0 outdated, 2 failed, 0 held back, 0 skipped, 0 unknown, 0 in an "
                         "unknown state; "),
              std::string::npos)
        << table;
}

TEST(FleetModel, StderrIsNamedOnlyWhenItIsThere) {
    const Folder folder;
    const std::string dir = folder.path.string();
    // The hint naming gw1/stderr.txt is added only once stderr.txt exists in the gateway's folder.
    EXPECT_EQ(no_report_text(dir, "gw1", "report.json does not exist"),
              "no run report (report.json does not exist)");
    std::ofstream(folder.path / "stderr.txt") << "kestro_up: out of memory\n";
    EXPECT_EQ(no_report_text(dir, "gw1", "report.json does not exist"),
              "no run report (report.json does not exist); see gw1/stderr.txt");
}

TEST(FleetModel, CountedNounsAgreeWithTheirNumber) {
    EXPECT_EQ(counted(1, "gateway", "gateways"), "1 gateway");
    // Only 1 takes the singular; 0 takes the plural like any other count.
    EXPECT_EQ(counted(0, "gateway", "gateways"), "0 gateways");
    EXPECT_EQ(counted(2, "retry", "retries"), "2 retries");
    FleetReport one;
    one.gateways = {ran("a", 0, failed_run(0))};
    one.totals = count(one.gateways);
    one.outcome = "done";
    // The summary of a one-gateway fleet uses the singular noun.
    EXPECT_NE(table_text(one, "r").find("--- Fleet: done (exit status 0): 1 gateway, 1 succeeded"),
              std::string::npos);
}

}  // namespace
}  // namespace kestro::fleet
