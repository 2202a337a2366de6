// What kestro-fleet reads of a run's folder: the run report and the event
// stream, written here by kestro_up's own writers where a case is a real
// run's, and by hand only where a case is what no kestro_up writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/run_report.h"
#include "fleet/fleet_model.h"
#include "fleet/run_files.h"

namespace kestro::fleet {
namespace {

std::string nested(size_t depth) {
    return "{\"exit_status\":0,\"outcome\":\"done\",\"mode\":\"update\",\"nodes\":[],\"x\":" +
           std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A report as kestro_up writes it: two nodes, one updated, one failed.
RunRecord failed_run() {
    RunRecord r;
    r.started_utc = "2026-12-17T10:00:00Z";
    r.mode = "update";
    r.package_sha256 = std::string(64, 'a');
    r.inventory_read = true;
    NodeRecord a;
    a.name = "GWCa";
    a.result = event::NodeOutcome::updated;
    NodeRecord b;
    b.name = "TMPc";
    b.result = event::NodeOutcome::failed;
    b.cause = Cause::node_no_answer;
    r.nodes = {a, b};
    r.exit_status = 4;
    r.error = "node TMPc: no answer";
    r.cause = Cause::node_no_answer;
    return r;
}

TEST(FleetRunReport, AReportOfKestroUpReadsAsItsValues) {
    auto r = parse_run_report(report_json(failed_run()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_status, 4);
    EXPECT_EQ(r->outcome, "failed");
    EXPECT_EQ(r->mode, "update");
    EXPECT_EQ(r->cause, "node_no_answer");
    EXPECT_EQ(r->error, "node TMPc: no answer");
    EXPECT_EQ(r->package_sha256, std::string(64, 'a'));
    ASSERT_TRUE(r->totals);
    EXPECT_EQ((std::pair{r->totals->updated, r->totals->failed}),
              (std::pair<int64_t, int64_t>{1, 1}));
    ASSERT_EQ(r->nodes.size(), 2u);
    EXPECT_EQ(r->nodes[1].cause, "node_no_answer");
    // A view counts its skipped nodes as outdated.
    RunRecord view = failed_run();
    view.mode = "view";
    view.nodes[1].result = event::NodeOutcome::skipped;
    auto v = parse_run_report(report_json(view));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->totals->outdated, 1);
}

TEST(FleetRunReport, HostileReportsGiveTheReasonNotACrash) {
    const std::string good = report_json(failed_run());
    auto with = [&](const char* key, const char* value) {
        auto j = nlohmann::ordered_json::parse(good);
        j[key] = nlohmann::ordered_json::parse(value);
        return j.dump();
    };
    struct Case {
        std::string what, text, reason;
    };
    const std::vector<Case> cases = {
        {"empty", "", "not JSON"},
        {"not JSON", "{\"exit_status\": 0", "not JSON"},
        {"a list", "[]", "not a JSON object"},
        {"nested 100,000 deep", nested(100'000), "nested more than 16 deep"},
        {"mode a list", with("mode", "[\"u\"]"), "\"mode\" is not a text"},
        {"exit status a text", with("exit_status", "\"0\""),
         "\"exit_status\" is not a whole number"},
        {"exit status beyond 255", with("exit_status", "256"),
         "\"exit_status\" is not a whole number"},
        {"exit status huge", with("exit_status", "18446744073709551615"),
         "\"exit_status\" is not a whole number"},
        {"outcome missing", with("outcome", "null"), ""},
        {"totals a number", with("totals", "3"), "\"totals\" is not an object"},
        {"a count negative", with("totals", "{\"updated\": -1}"), "in \"totals\": \"updated\""},
        {"a count beyond range", with("totals", "{\"failed\": 9223372036854775807}"),
         "in \"totals\": \"failed\""},
        {"nodes a text", with("nodes", "\"n\""), "\"nodes\" is not a list"},
        {"a node a number", with("nodes", "[1]"), "a node of \"nodes\" is not an object"},
        {"a node's result a number", with("nodes", "[{\"result\": 1}]"),
         "in \"nodes\": \"result\" is not a text"},
        {"elapsed seconds negative", with("elapsed_seconds", "-1"), "\"elapsed_seconds\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_run_report(c.text);
        if (c.reason.empty()) {
            EXPECT_TRUE(r);  // null reads as nothing said
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    }
}

TEST(FleetRunReport, FilesThatAreNoReport) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "fleet_run_files";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "report.json").string();
    std::filesystem::remove(path);
    EXPECT_EQ(read_run_report(path).error(), "report.json does not exist");
    std::ofstream(path).flush();
    EXPECT_EQ(read_run_report(path).error(), "report.json is empty");
    {
        std::ofstream big(path);
        big << std::string(run_report_limit + 1, ' ');
    }
    EXPECT_NE(read_run_report(path).error().find("report.json: too large"), std::string::npos)
        << read_run_report(path).error();
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_FALSE(read_run_report(path));
    std::filesystem::remove_all(dir);
}

TEST(FleetEventLines, LinesAcrossReadsAndHostileLines) {
    EventLines lines;
    std::vector<EventRead> got;
    auto feed = [&](std::string_view bytes) {
        for (EventRead& e : lines.feed(bytes)) got.push_back(std::move(e));
    };
    const std::string progress =
        R"({"ms":5,"type":"progress","image":"GWCa","bytes":640,"total":2100,"retries":1,"done":false})";
    feed(progress.substr(0, 10));
    EXPECT_TRUE(got.empty());
    feed(progress.substr(10) + "\n");
    // A line of 1 MiB without a line feed is never kept whole.
    for (int i = 0; i < 16; ++i) feed(std::string(64 << 10, 'x'));
    feed("\n");
    feed(R"({"ms":6,"type":"progress","image":"GWCa","bytes":9223372036854775807,"total":1})"
         "\n");
    feed("{\"ms\":7,\"type\":" + std::string(30'000, '[') + std::string(30'000, ']') + "}\n");
    feed(R"({"ms":8,"type":["end"]})"
         "\n");
    feed(R"({"ms":9,"type":"end","exit_status":0,"outcome":"done","seconds":0.009})"
         "\n");
    feed(R"({"ms":10,"type":"end")");
    ASSERT_EQ(got.size(), 6u);
    ASSERT_TRUE(got[0].event);
    EXPECT_EQ((std::tuple{got[0].event->type, *got[0].event->bytes, *got[0].event->total}),
              (std::tuple{std::string("progress"), int64_t{640}, int64_t{2100}}));
    EXPECT_EQ(got[1].problem, "line 2: longer than 64 KiB, passed over");
    EXPECT_NE(got[2].problem.find("line 3: \"bytes\" is not a whole number"), std::string::npos)
        << got[2].problem;
    EXPECT_EQ(got[3].problem, "line 4: nested more than 16 deep");
    EXPECT_EQ(got[4].problem, "line 5: \"type\" is not a text");
    ASSERT_TRUE(got[5].event);
    EXPECT_EQ(got[5].event->exit_status, 0);
    // The last line, cut short without its line feed, is no event.
    auto last = lines.finish();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->event);
}

TEST(FleetModel, TotalsOnceAndARunWithoutAReportFailed) {
    auto ran = [](const char* name, int status, bool report) {
        GatewayResult g;
        g.name = name;
        g.exit_status = status;
        g.attempts = 1;
        if (report) {
            RunRecord rec = failed_run();
            rec.exit_status = status;
            g.report = *parse_run_report(report_json(rec));
        } else {
            g.report_problem = "no run report (report.json does not exist)";
        }
        settle(g);
        return g;
    };
    std::vector<GatewayResult> gateways = {ran("a", 0, true), ran("b", 0, false),
                                           ran("c", 143, false), ran("d", 4, true)};
    GatewayResult resumed;
    resumed.state = GatewayState::resumed;
    resumed.note = "done at 2026-12-16T10:00:00Z";
    settle(resumed);
    gateways.push_back(resumed);
    EXPECT_EQ(gateways[1].verdict, Verdict::failed);
    EXPECT_EQ((std::tuple{gateways[1].outcome, gateways[1].cause, gateways[1].message}),
              (std::tuple{std::string("no report"), std::string(no_report_cause),
                          std::string("no run report (report.json does not exist)")}));
    EXPECT_EQ(gateways[2].verdict, Verdict::stopped);
    EXPECT_EQ(gateways[3].cause, "node_no_answer");
    const FleetTotals t = count(gateways);
    EXPECT_EQ((std::array{t.gateways, t.succeeded, t.failed, t.stopped, t.resumed}),
              (std::array<int64_t, 5>{5, 1, 2, 1, 1}));
    // Node counts of the two reports of this fleet, not of the resumed one.
    EXPECT_EQ((std::pair{t.nodes.updated, t.nodes.failed}), (std::pair<int64_t, int64_t>{2, 2}));

    // fleet.json carries what was counted, and reads back the same.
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
    auto back = parse_fleet_report(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->totals.failed, 2);
    EXPECT_EQ(back->gateways[1].cause, "no_report");
    EXPECT_EQ(fleet_report_json(*back), text);
}

TEST(FleetModel, CountedNounsAgreeWithTheirNumber) {
    EXPECT_EQ(counted(1, "gateway", "gateways"), "1 gateway");
    EXPECT_EQ(counted(0, "gateway", "gateways"), "0 gateways");
    EXPECT_EQ(counted(2, "retry", "retries"), "2 retries");
}

}  // namespace
}  // namespace kestro::fleet
