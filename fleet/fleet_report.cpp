/*
 * Builds each gateway's GatewayResult from what the fleet knew of its run and from the report.json
 * files in its folder, then turns a finished FleetReport into the closing terminal table and the
 * two files written beside it. gateway_result copies the inventory fields, picks the state, reads
 * the reports of the last and the earlier attempts, and calls settle last. table_text stacks an
 * aligned table, the attention lines and the summary line. write_fleet_files writes fleet.json
 * first and fleet.html only after it, and returns what failed as messages rather than stopping.
 */
#include "fleet/fleet_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "app/options.h"
#include "fleet/page.h"
#include "util/terminal_text.h"

namespace kestro::fleet {

namespace {

// True only for a regular file. A missing path, a folder named stderr.txt or any stat failure
// gives false.
bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string no_report_text(const std::string& folder, const std::string& dir,
                           const std::string& problem) {
    std::string text = "no run report (" + problem + ")";
    // The check uses the absolute folder, but the hint names dir, the path relative to the fleet
    // report's folder, so the operator can follow it from there.
    if (is_file(folder + "/stderr.txt")) text += "; see " + dir + "/stderr.txt";
    return text;
}

GatewayResult gateway_result(const GatewayRun& run) {
    const Gateway& gw = *run.gateway;
    GatewayResult g;
    g.name = gw.name;
    g.line = gw.line;
    g.link = std::string(link_name(gw.link));
    g.address = gw.address;
    g.mode = std::string(mode_name(gw.mode));
    g.package_path = gw.package;
    g.package_sha256 = run.sha256;
    g.dir = gw.name;
    // skip is tested before attempts, so a resumed gateway never gets attempts, an exit status or
    // timings, even if those were set.
    if (run.skip) {
        g.state = GatewayState::resumed;
        g.note = *run.skip;
    } else if (run.attempts == 0) {
        g.state = GatewayState::not_started;
        g.note = run.hold_note.value_or("");
    } else {
        g.state = GatewayState::ran;
        g.exit_status = run.exit_status;
        g.attempts = run.attempts;
        g.seconds = run.seconds;
        g.start_offset_seconds = run.start_offset_seconds;
        // Each earlier attempt keeps its folder, such as "gw1/" followed by d. A missing or
        // unreadable report there leaves that attempt's report empty and records no problem.
        for (const std::string& d : run.earlier) {
            auto earlier = read_run_report(run.folder + "/" + d + "/report.json");
            g.earlier.push_back(
                {g.dir + "/" + d, earlier ? std::optional(std::move(*earlier)) : std::nullopt});
        }
    }
    // Resumed gateways read report.json too, the one their earlier run left, so a resumed gateway
    // without one also gets a report_problem.
    if (g.state != GatewayState::not_started) {
        auto report = read_run_report(run.folder + "/report.json");
        if (report)
            g.report = std::move(*report);
        else
            g.report_problem = no_report_text(run.folder, g.dir, report.error());
    }
    // settle must come after report and report_problem are set, because the verdict, cause and
    // message depend on them.
    settle(g);
    return g;
}

namespace {

std::string number_or_dash(std::optional<int64_t> n) {
    return n ? std::to_string(*n) : "-";
}

constexpr size_t columns = 11;
using TableRow = std::array<std::string, columns>;

// Node counts are shown only for a gateway that ran in this fleet run and has a report. A resumed
// gateway shows dashes even though its report was read.
TableRow table_row(const GatewayResult& g) {
    const bool ran = g.state == GatewayState::ran;
    const std::optional<NodeTotals> t =
        ran && g.report ? std::optional(node_totals(*g.report)) : std::nullopt;
    // The pointer to member lets each of the five node columns read one field of the same totals,
    // or show "-" when there are none.
    auto count = [&](int64_t NodeTotals::*field) {
        return t ? std::to_string(t.value().*field) : std::string("-");
    };
    // Stays "-" without seconds; 12.34 seconds prints as "12.3 s".
    char time[32] = "-";
    if (g.seconds) snprintf(time, sizeof time, "%.1f s", *g.seconds);
    return {for_terminal(g.name),
            for_terminal(g.outcome),
            number_or_dash(g.exit_status ? std::optional<int64_t>(*g.exit_status) : std::nullopt),
            ran ? std::to_string(g.attempts) : "-",
            count(&NodeTotals::updated),
            count(&NodeTotals::current),
            count(&NodeTotals::outdated),
            count(&NodeTotals::failed),
            count(&NodeTotals::held_back),
            time,
            g.cause.empty() ? "-" : for_terminal(g.cause)};
}

std::string aligned(const std::vector<TableRow>& table) {
    // Each column is as wide as its widest cell, the header row included. Sizes are counted in
    // bytes.
    std::array<size_t, columns> widths{};
    for (const TableRow& row : table)
        for (size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], row[c].size());
    std::string text;
    for (const TableRow& row : table) {
        std::string line;
        for (size_t c = 0; c < columns; ++c) {
            if (c) line += "  ";
            const std::string pad(widths[c] - row[c].size(), ' ');
            // Names and words to the left, numbers to the right.
            const bool left = c < 2 || c == columns - 1;
            line += left ? row[c] + pad : pad + row[c];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

// A line for each gateway that needs a look: why it failed or was not started.
std::string attention_lines(const FleetReport& report) {
    std::string text;
    for (const GatewayResult& g : report.gateways) {
        // Only gateways that ran in this fleet run and did not succeed are listed. A not-started
        // gateway is listed only when it has a note, and resumed gateways never are.
        if (g.state == GatewayState::ran && g.verdict != Verdict::succeeded) {
            // The message is preferred over the outcome. With cause "c" and an empty message, why
            // becomes "c: " followed by the outcome.
            std::string why = g.message.empty() ? g.outcome : g.message;
            if (!g.cause.empty()) why = g.cause + ": " + why;
            text += for_terminal(g.name) + ": exit status " +
                    number_or_dash(g.exit_status ? std::optional<int64_t>(*g.exit_status)
                                                 : std::nullopt) +
                    ": " + for_terminal(why) + "\n";
        } else if (g.state == GatewayState::not_started && !g.note.empty()) {
            text += for_terminal(g.name) + ": not started: " + for_terminal(g.note) + "\n";
        }
    }
    return text;
}

std::string summary_line(const FleetReport& r, const std::string& report_path) {
    const FleetTotals& t = r.totals;
    const NodeTotals& n = t.nodes;
    char elapsed[32];
    snprintf(elapsed, sizeof elapsed, "%.1f s", r.elapsed_seconds);
    // Resumed gateways are counted here as "done earlier". The caller passes the whole line,
    // report path included, through for_terminal.
    return "--- Fleet: " + r.outcome + " (exit status " + std::to_string(r.exit_status) +
           "): " + counted(t.gateways, "gateway", "gateways") + ", " + std::to_string(t.succeeded) +
           " succeeded, " + std::to_string(t.failed) + " failed, " + std::to_string(t.stopped) +
           " stopped, " + std::to_string(t.not_started) + " not started, " +
           std::to_string(t.resumed) + " done earlier; nodes " + std::to_string(n.updated) +
           " updated, " + std::to_string(n.current) + " current, " + std::to_string(n.outdated) +
           " outdated, " + std::to_string(n.failed) + " failed, " + std::to_string(n.held_back) +
           " held back, " + std::to_string(n.skipped) + " skipped, " + std::to_string(n.unknown) +
           " unknown, " + std::to_string(n.state_unknown) + " in an unknown state; " + elapsed +
           "; report " + report_path + "\n";
}

}  // namespace

std::string table_text(const FleetReport& report, const std::string& report_path) {
    // The header row goes first so that aligned counts its widths too.
    std::vector<TableRow> table = {{"GATEWAY", "OUTCOME", "EXIT", "TRIES", "UPDATED", "CURRENT",
                                    "OUTDATED", "FAILED", "HELD", "TIME", "CAUSE"}};
    for (const GatewayResult& g : report.gateways) table.push_back(table_row(g));
    return aligned(table) + attention_lines(report) +
           for_terminal(summary_line(report, report_path), LineEnds::lf);
}

std::vector<std::string> write_fleet_files(const std::string& out, const FleetReport& report,
                                           const WriteWait& wait) {
    // The span views the string it is given. The temporary from fleet_report_json lives until the
    // end of the full expression, so the write sees valid bytes.
    auto bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    const std::string report_path = out + "/fleet.json";
    // If fleet.json fails, fleet.html is not attempted, and only the one message is returned.
    auto written = write_file_atomically(report_path, bytes(fleet_report_json(report)), wait);
    if (!written) {
        // The message says how many gateway folders still hold a run report. For example, 2 of 3
        // with reports gives "2 of 3 gateways left a run report in its folder".
        const auto with_report = std::count_if(report.gateways.begin(), report.gateways.end(),
                                               [](const GatewayResult& g) { return g.report; });
        std::string text = "the fleet report " + report_path +
                           " was not written: " + written.error().reason() + "; ";
        text += with_report == 0 ? "no gateway left a run report in its folder"
                                 : std::to_string(with_report) + " of " +
                                       counted(static_cast<int64_t>(report.gateways.size()),
                                               "gateway", "gateways") +
                                       " left a run report in its folder";
        return {text};
    }
    const std::string page_path = out + "/fleet.html";
    const std::string page = fleet_page(report, fleet_events(out, report));
    auto page_written = write_file_atomically(page_path, bytes(page), wait);
    if (!page_written)
        return {"the fleet page " + page_path +
                " was not written: " + page_written.error().reason()};
    // An empty list means both files were written.
    return {};
}

}  // namespace kestro::fleet
