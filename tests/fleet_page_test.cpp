// The fleet page: the example fleet's real results (tests/data/fleet-example,
// made by scripts/fleet_example.sh from virtual gateways) and hand-made
// reports for the cases a real fleet does not show at will.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/exit_status.h"
#include "contract/run_report.h"
#include "fleet/page.h"
#include "tests/support/run_output.h"

namespace kestro {
namespace {

using json = nlohmann::json;

const std::string kExample = std::string(KESTRO_SOURCE_DIR) + "/tests/data/fleet-example";

json read_json(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in);
}

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// The problems of a page's markup: an element that is not one the page
// itself writes, an event handler, a src or href, a character reference
// that is not one of the five the page writes.
std::vector<std::string> markup_problems(const std::string& page) {
    constexpr std::array<std::string_view, 29> kElements{
        "!DOCTYPE", "html",   "head",  "meta",  "title", "style", "body", "h1",   "h2",   "p",
        "span",     "small",  "code",  "div",   "b",     "svg",   "g",    "rect", "line", "text",
        "path",     "circle", "table", "thead", "tbody", "tfoot", "tr",   "th",   "td"};
    std::vector<std::string> problems;
    const std::regex tag(R"(<(/?)([!A-Za-z0-9]*)([^>]*)>)");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), tag);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[2];
        const std::string attrs = (*it)[3];
        if (std::find(kElements.begin(), kElements.end(), name) == kElements.end())
            problems.push_back("element <" + name + ">");
        if (std::regex_search(
                attrs, std::regex(R"((^|\s)(on\w+|src|href|xlink:href)\s*=)", std::regex::icase)))
            problems.push_back("attribute in <" + name + attrs + ">");
    }
    const std::regex ref(R"(&(#?\w*);?)");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), ref);
         it != std::sregex_iterator(); ++it) {
        const std::string r = (*it)[0];
        if (r != "&amp;" && r != "&lt;" && r != "&gt;" && r != "&quot;" && r != "&#39;")
            problems.push_back("reference " + r);
    }
    return problems;
}

using Step = event::Phase::Step;

// A run report as kestro_up writes it: two nodes updated and one current,
// or with a failure's error and cause.
json run_report(int exit_status, Cause cause = Cause::none, const std::string& error = {}) {
    contract::RunRecord r;
    r.outcome = outcome_text(exit_status);
    r.started_utc = "2026-12-17T10:00:00Z";
    r.exit_status = exit_status;
    r.error = error;
    r.cause = cause;
    r.elapsed_s = 9.5;
    for (auto [name, result] : {std::pair{"GWCa", event::NodeOutcome::updated},
                                {"TMPa", event::NodeOutcome::updated},
                                {"TMPb", event::NodeOutcome::current}}) {
        contract::NodeRecord n;
        n.name = name;
        n.result = result;
        r.nodes.push_back(n);
    }
    return json::parse(contract::run_report_text(r));
}

// A gateway of a fleet report, as kestro-fleet writes it after a run.
json gateway(const std::string& name, int exit_status, int attempts = 1) {
    return {{"name", name},
            {"line", 2},
            {"link", "telnet"},
            {"address", "127.0.0.1:4000"},
            {"mode", "update"},
            {"package", {{"path", "v21.dax"}, {"sha256", std::string(64, 'a')}}},
            {"dir", name},
            {"state", "ran"},
            {"outcome", exit_status == 0 ? "done" : "failed"},
            {"exit_status", exit_status},
            {"attempts", attempts},
            {"seconds", 10.0},
            {"start_offset_seconds", 0.5},
            {"report", run_report(exit_status)},
            {"earlier_attempts", json::array()}};
}

json fleet_json(std::vector<json> gateways) {
    return {{"schema_version", 1},
            {"tool", {{"name", "kestro-fleet"}, {"version", "1.0.0"}}},
            {"inventory", "/srv/site/gateways.csv"},
            {"started", "2026-12-17T10:00:00Z"},
            {"elapsed_seconds", 30.0},
            {"jobs", 8},
            {"retries", 2},
            {"resume", false},
            {"gateways", gateways},
            {"outcome", "failed"},
            {"exit_status", 1},
            {"signal", nullptr}};
}

// A fleet report as a page drawn later reads fleet.json.
fleet::FleetReport report_of(const json& fleet_report) {
    auto read = fleet::parse_fleet_report(fleet_report.dump());
    EXPECT_TRUE(read) << read.error();
    return read ? *read : fleet::FleetReport();
}

fleet::FleetReport fleet(std::vector<json> gateways) {
    return report_of(fleet_json(std::move(gateways)));
}

// A run's events as kestro_up's stream writes them: phases at the given
// milliseconds, a transfer's progress, then its end.
std::vector<contract::EventLine> run_events(int exit_status, int64_t end_ms,
                                            const std::string& node = "GWCa",
                                            const std::string& error = {}) {
    test::RunLines stream;
    contract::Start start;
    start.mode = "update";
    stream.at(1, start)
        .at(10, test::phase(Step::unlock))
        .at(500, test::phase(Step::controller, "gw-r2"))
        .at(800, test::phase(Step::node_update, node))
        .at(900, test::progress(node, 640, 2100, 1));
    if (!error.empty()) {
        stream.at(1000, contract::Problem{true, ErrorKind::node, Cause::node_no_answer, error});
        contract::Node n;
        n.name = node;
        n.result = event::NodeOutcome::failed;
        stream.at(end_ms - 1, n);
    }
    contract::End end;
    end.exit_status = exit_status;
    end.outcome = outcome_text(exit_status);
    end.ms = end_ms;
    return stream.at(end_ms, end).events();
}

// The cells of a gateway's row in the table (texts without markup).
std::vector<std::string> row_cells(const std::string& page, const std::string& name) {
    std::smatch m;
    std::regex r("<tr class=\"gw\"><td class=\"name\">" + name + R"(</td>.*?</tr>)");
    EXPECT_TRUE(std::regex_search(page, m, r)) << name;
    std::vector<std::string> cells;
    const std::string row = m[0];
    const std::regex cell(R"(<td[^>]*>(.*?)</td>)");
    for (auto it = std::sregex_iterator(row.begin(), row.end(), cell); it != std::sregex_iterator();
         ++it)
        cells.push_back(std::regex_replace(std::string((*it)[1]), std::regex("<[^>]*>"), " "));
    return cells;
}

TEST(FleetPage, ExampleFleetShowsEveryGatewayItsRetryAndTheTotals) {
    const json raw = read_json(kExample + "/fleet.json");
    const fleet::FleetReport report = report_of(raw);
    const std::vector<GatewayEvents> runs = fleet_events(kExample, report);
    ASSERT_EQ(runs.size(), 9u);  // eight gateways, one of them retried
    for (const GatewayEvents& r : runs)
        EXPECT_FALSE(r.events.empty()) << r.name << " " << r.attempt;
    const std::string page = fleet_page(report, runs);

    EXPECT_EQ(markup_problems(page), std::vector<std::string>());
    for (const json& g : raw["gateways"]) {
        const std::string name = g["name"];
        EXPECT_EQ(count_of(page, "<td class=\"name\">" + name + "</td>"), 1u) << name;
        EXPECT_EQ(count_of(page, "<g class=\"gateway\"><title>" + name + "</title>"), 1u) << name;
    }
    // tower-7 lost its link in the first run and was done in the second.
    EXPECT_NE(page.find("tower-7 \xE2\x80\x94 run 1 of 2: link unusable (exit status 7)"),
              std::string::npos);
    EXPECT_NE(page.find("tower-7 \xE2\x80\x94 run 2 of 2: done (exit status 0)"),
              std::string::npos);
    EXPECT_EQ(count_of(page, "<title>retry delay, "), 1u);
    // Two transfers were cut off: bridge-2's node TMPc stopped answering,
    // and tower-7's GWCa lost its link in the first run; neither was read
    // back.
    EXPECT_TRUE(
        std::regex_search(page, std::regex("node transfer TMPc: [^<]*result: state_unknown")));
    EXPECT_TRUE(
        std::regex_search(page, std::regex("node transfer GWCa: [^<]*result: state_unknown")));
    EXPECT_EQ(count_of(page, "class=\"seg transfer failed\""), 2u);
    // The phases of a run: every kind appears.
    for (const char* step : {"unlock", "controller", "inventory", "transfer", "verify", "reset"})
        EXPECT_NE(page.find(std::string("class=\"seg ") + step), std::string::npos) << step;

    EXPECT_NE(page.find("Failed \xE2\x80\x94 2 gateways"), std::string::npos);
    EXPECT_NE(page.find("Succeeded \xE2\x80\x94 6 gateways"), std::string::npos);
    // Totals: the fleet report's node counts, the view-mode gateway's three
    // outdated nodes, nine runs.
    const json& nodes = raw["totals"]["nodes"];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex(R"(<tfoot>(.*)</tfoot>)")));
    std::vector<std::string> cells;
    const std::string foot = m[1];
    const std::regex cell(R"(<td[^>]*>([^<]*)</td>)");
    for (auto it = std::sregex_iterator(foot.begin(), foot.end(), cell);
         it != std::sregex_iterator(); ++it)
        cells.push_back((*it)[1]);
    ASSERT_EQ(cells.size(), 16u);
    EXPECT_EQ(cells[0], "All 8 gateways");
    EXPECT_EQ(cells[3], "failed");
    EXPECT_EQ(cells[5], "1");
    EXPECT_EQ(cells[6], "9");
    EXPECT_EQ(cells[7], std::to_string(nodes["updated"].get<int>()));
    EXPECT_EQ(cells[8], std::to_string(nodes["current"].get<int>()));
    EXPECT_EQ(cells[9], "3");
    EXPECT_EQ(cells[10], std::to_string(nodes["failed"].get<int>()));
    EXPECT_EQ(cells[11], "0");
}

TEST(FleetPage, HostileTextsAreEscapedWhereverTheyCome) {
    const std::vector<std::string> hostile{
        "<script>alert(1)</script>",
        "\"onmouseover=\"alert(1)",
        "'single' & \"double\"",
        "</title><svg onload=alert(1)>",
        "<img src=http://example.invalid/x>",
        "&lt;already escaped&gt; &#x3c;",
        std::string("bad \xFF\xFE utf-8 \x01 control"),
    };
    for (const std::string& text : hostile) {
        SCOPED_TRACE(text);
        // Set in the report's values: fleet.json itself holds no bytes that
        // are no UTF-8, but the inventory's names may.
        fleet::FleetReport f = fleet({gateway("x", 1)});
        fleet::GatewayResult& g = f.gateways[0];
        for (std::string* field :
             {&g.name, &g.address, &g.outcome, &g.mode, &g.cause, &g.message, &g.report->error,
              &g.report->outcome, &f.inventory, &f.started, &f.signal})
            *field = text;
        std::vector<GatewayEvents> runs{{text, 1, std::nullopt, run_events(1, 5000, text, text)}};
        const std::string page = fleet_page(f, runs);
        EXPECT_EQ(markup_problems(page), std::vector<std::string>());
        EXPECT_EQ(page.find(text), std::string::npos);
        // The page stays valid UTF-8 (json::dump refuses anything else).
        EXPECT_NO_THROW(json(page).dump());
    }
    // What the operator reads is the text itself.
    const std::string page = fleet_page(fleet({gateway("<b>\"x\" & 'y'</b>", 0)}), {});
    EXPECT_NE(
        page.find("<td class=\"name\">&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;</td>"),
        std::string::npos);
}

TEST(FleetPage, RetriesArePlacedInTheGatewaysTime) {
    // Three runs of 2 s in 10 s: the two retry delays share the 4 s left.
    json g = gateway("gw", 0, 3);
    g["seconds"] = 10.0;
    g["earlier_attempts"] = {{{"dir", "gw/attempt-1"}, {"report", nullptr}},
                             {{"dir", "gw/attempt-2"}, {"report", nullptr}}};
    std::vector<GatewayEvents> runs{{"gw", 3, std::nullopt, run_events(0, 2000)},
                                    {"gw", 1, std::nullopt, run_events(7, 2000)},
                                    {"gw", 2, std::nullopt, run_events(7, 2000)}};
    std::string page = fleet_page(fleet({g}), runs);
    EXPECT_EQ(count_of(page, "<title>retry delay, 2.0 s</title>"), 2u);
    for (const char* run :
         {"run 1 of 3: link unusable (exit status 7)", "run 2 of 3: link unusable (exit status 7)",
          "run 3 of 3: done (exit status 0)"})
        EXPECT_NE(page.find(run), std::string::npos) << run;
    EXPECT_EQ(count_of(page, ">run 2</text>"), 1u);
    EXPECT_NE(page.find("(640 of 2100 bytes (30 %), 1 retry)"), std::string::npos);

    // Where the fleet knows when each run started, that is where it is drawn:
    // run 2 at 20 s of a 30 s axis, 820 px wide from x = 310.
    runs[2].start_seconds = 20.0;
    page = fleet_page(fleet({g}), runs);
    EXPECT_NE(page.find("<text class=\"small\" x=\"856.7\" y=\"32.0\">run 2</text>"),
              std::string::npos);
}

TEST(FleetPage, GatewaysWithoutRunsOrEventsStillShow) {
    json not_started = gateway("later", 0);
    not_started.update({{"state", "not_started"},
                        {"outcome", "not started"},
                        {"exit_status", nullptr},
                        {"attempts", 0},
                        {"report", nullptr}});
    json resumed = gateway("earlier", 0);
    resumed.update({{"state", "resumed"}, {"outcome", "done earlier"}, {"note", "done on 12-16"}});
    json stopped = gateway("halted", 130);
    stopped["report"] = nullptr;
    json no_events = gateway("quiet", 0);
    const std::string page = fleet_page(fleet({not_started, resumed, stopped, no_events}), {});
    EXPECT_EQ(markup_problems(page), std::vector<std::string>());
    for (const char* group :
         {"Not started \xE2\x80\x94 1 gateway", "Stopped \xE2\x80\x94 1 gateway",
          "Succeeded \xE2\x80\x94 1 gateway", "Done earlier (resumed) \xE2\x80\x94 1 gateway"})
        EXPECT_NE(page.find(group), std::string::npos) << group;
    EXPECT_EQ(count_of(page, "not run in this fleet"), 2u);
    EXPECT_NE(page.find("done earlier, not run again: done on 12-16"), std::string::npos);
    // A run known from its report alone.
    EXPECT_NE(page.find("quiet \xE2\x80\x94 run 1 of 1: done (exit status 0), 9.5 s, no events"),
              std::string::npos);
    EXPECT_NE(page.find("halted \xE2\x80\x94 run 1 of 1: no report (exit status 130), 10.0 s"),
              std::string::npos);
}

// A run report of nodes with these results.
json report_with(const char* mode, std::initializer_list<event::NodeOutcome> results) {
    contract::RunRecord r;
    r.mode = mode;
    for (event::NodeOutcome result : results) {
        contract::NodeRecord n;
        n.name = "n" + std::to_string(r.nodes.size());
        n.result = result;
        r.nodes.push_back(n);
    }
    return json::parse(contract::run_report_text(r));
}

TEST(FleetPage, EveryKindOfNodeIsCountedInItsColumn) {
    using O = event::NodeOutcome;
    // View mode: the nodes that differ from the package (skipped) are outdated.
    json view = gateway("viewer", 0);
    view["mode"] = "view";
    view["report"] = report_with("view", {O::skipped, O::skipped, O::current});
    json held = gateway("held", 0);
    held["report"] = report_with("update", {O::held_back, O::updated, O::unknown});
    json cut = gateway("cut", 7);
    cut["report"] = report_with("update", {O::state_unknown, O::skipped, O::failed});
    const std::string page = fleet_page(fleet({view, held, cut}), {});
    auto counts = [&](const std::string& name) {
        std::vector<std::string> cells = row_cells(page, name);
        // exit status, runs, updated, current, outdated, failed, held back,
        // skipped, unknown, state unknown
        return std::vector<std::string>(cells.begin() + 5, cells.end() - 1);
    };
    EXPECT_EQ(counts("viewer"),
              (std::vector<std::string>{"0", "1", "0", "1", "2", "0", "0", "2", "0", "0"}));
    EXPECT_EQ(counts("held"),
              (std::vector<std::string>{"0", "1", "1", "0", "0", "0", "1", "0", "1", "0"}));
    EXPECT_EQ(counts("cut"),
              (std::vector<std::string>{"7", "1", "0", "0", "0", "1", "0", "1", "0", "1"}));
    EXPECT_EQ(row_cells(page, "viewer")[1], "view");
    EXPECT_EQ(row_cells(page, "held")[1], "update");
}

TEST(FleetPage, TheCauseAndTheMessageAreShownAsText) {
    json busy = gateway("busy", 6);
    busy["report"] = run_report(6, Cause::console_busy, "the console is in use by another session");
    busy["cause"] = "console_busy";
    busy["message"] = "the console is in use by another session";
    json gone = gateway("gone", 0);
    gone["report"] = nullptr;
    gone["outcome"] = "no report";
    gone["cause"] = "no_report";
    gone["message"] = "no run report (report.json does not exist); see gone/stderr.txt";
    const std::string page = fleet_page(fleet({busy, gone}), {});
    EXPECT_EQ(markup_problems(page), std::vector<std::string>());
    const std::vector<std::string> b = row_cells(page, "busy");
    EXPECT_EQ(b[3], "failed");
    EXPECT_EQ(b[4], " console_busy  the console is in use by another session ");
    const std::vector<std::string> g = row_cells(page, "gone");
    EXPECT_EQ(g[3], "no report");
    EXPECT_EQ(g[4], " no_report  no run report (report.json does not exist); see gone/stderr.txt ");
    // Both count as failed, the one without a report too.
    EXPECT_NE(page.find("Failed \xE2\x80\x94 2 gateways"), std::string::npos);
    EXPECT_NE(page.find("2 gateways: <span class=\"tone t-ok\">0 succeeded"), std::string::npos);
}

TEST(FleetPage, CountedNounsAgreeWithTheirNumber) {
    json f = fleet_json({gateway("only", 0)});
    f["retries"] = 1;
    const std::string page = fleet_page(report_of(f), {});
    EXPECT_NE(page.find("Succeeded \xE2\x80\x94 1 gateway<"), std::string::npos);
    EXPECT_NE(page.find("1 gateway: "), std::string::npos);
    EXPECT_NE(page.find("All 1 gateway<"), std::string::npos);
    EXPECT_NE(page.find("up to 1 retry."), std::string::npos);
}

TEST(FleetPage, ReportsOfTheWrongShapeGiveAPageAnyway) {
    json odd = gateway("odd", 0);
    odd["attempts"] = "three";
    odd["seconds"] = -5;
    json far = gateway("far", 7, 2);
    far["seconds"] = 1e300;
    far["start_offset_seconds"] = 1e300;
    odd["report"] = {{"totals", "none"}, {"nodes", 7}};
    odd["earlier_attempts"] = "none";
    // Lines the reader takes, in an order and with values no run gives:
    // the end first, a progress beyond its total and before any phase,
    // a phase at the last millisecond a line may have.
    contract::End end;
    end.exit_status = 0;
    end.outcome = "done";
    contract::Node stranger;
    stranger.name = "nobody";
    const std::vector<contract::EventLine> events =
        test::RunLines()
            .at(0, end)
            .at(1, test::progress("x", 1000, 10))
            .at(contract::read_limit::bytes, test::phase(Step::node_verify, "GWCa"))
            .at(5, stranger)
            .at(6, test::phase(Step::reset))
            .events();
    EXPECT_EQ(events.size(), 5u);
    const std::vector<json> reports{
        json(), json::array(), json{{"gateways", 5}},
        json{{"gateways", {1, "two", nullptr, {{"name", 3}}}}, {"elapsed_seconds", "long"}},
        fleet_json({odd, far})};
    for (const json& report : reports) {
        SCOPED_TRACE(report.dump());
        std::vector<GatewayEvents> runs{{"odd", 1000000, std::nullopt, events},
                                        {"odd", -3, 1e300, events}};
        std::string page;
        auto read = fleet::parse_fleet_report(report.dump());
        if (!read) continue;
        ASSERT_NO_THROW(page = fleet_page(*read, runs));
        EXPECT_EQ(markup_problems(page), std::vector<std::string>());
        EXPECT_NE(page.find("</html>"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestro
