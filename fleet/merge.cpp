/*
 * Merges the outputs of several kestro-fleet runs into one report. read_fleet_output checks one
 * site's folder and parses its fleet.json into a FleetOutput, whose state and reason say how far
 * it could be read; each field the merge uses is checked through Check. rollout_report and
 * rollout_page build the merged fleet.json and fleet.html from those outputs, and both take their
 * exit status from rollout_exit_status. report_main parses the command line, reads each site in
 * the order given, writes both files into --out, and prints one line per site not done plus the
 * totals.
 */
#include "fleet/merge.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "fleet/fleet_model.h"
#include "fleet/page.h"
#include "util/file.h"
#include "util/output.h"
#include "util/report.h"
#include "util/result.h"
#include "util/terminal_text.h"
#include "util/version.h"

namespace kestro::fleet {

namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Reading one fleet report: the fields the merge uses, each of its type.

const json* member(const json& j, std::string_view key) {
    // Returns nullptr when the key is absent.
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Accepts signed integers and unsigned ones up to INT64_MAX; 2^63 gives nullopt. A float such as
// 3.0 is not an integer here.
std::optional<int64_t> integer(const json& v) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

// The problem with one field, or empty: "FIELD is missing", "FIELD is not KIND".
struct Check {
    // fail keeps only the first problem, so the message names the first bad field in check order.
    std::string problem;

    bool ok() const { return problem.empty(); }
    void fail(std::string_view path, std::string_view what) {
        if (problem.empty()) problem = std::string(path) + " " + std::string(what);
    }
    // A count: an integer from 0 up. Optional ones read as 0 when missing.
    void count(const json& obj, std::string_view key, std::string_view path, int64_t& out,
               bool required = true) {
        // The name in a message joins path and key, so "totals." and "failed" give
        // "totals.failed". A negative or non-integer value leaves out unchanged.
        const json* v = member(obj, key);
        const std::string where = std::string(path) + std::string(key);
        if (!v) {
            if (required) fail(where, "is missing");
            return;
        }
        auto n = integer(*v);
        if (!n || *n < 0)
            fail(where, "is not a count");
        else
            out = *n;
    }
    // A string, or (when `null_ok`) null; `required`: it must be there.
    const std::string* text(const json& obj, std::string_view key, std::string_view path,
                            bool required, bool null_ok) {
        // The pointer returned points into obj. A null that null_ok allows returns nullptr without
        // a problem, just as a missing optional field does.
        const json* v = member(obj, key);
        const std::string where = std::string(path) + std::string(key);
        if (!v) {
            if (required) fail(where, "is missing");
            return nullptr;
        }
        if (v->is_string()) return &v->get_ref<const std::string&>();
        if (!(null_ok && v->is_null()))
            fail(where, null_ok ? "is not a text or null" : "is not a text");
        return nullptr;
    }
    void optional_integer(const json& obj, std::string_view key, std::string_view path) {
        // A missing or null value is accepted. Only the type is checked; nothing is stored.
        const json* v = member(obj, key);
        if (v && !v->is_null() && !integer(*v))
            fail(std::string(path) + std::string(key), "is not an integer or null");
    }
    void optional_number(const json& obj, std::string_view key, std::string_view path) {
        const json* v = member(obj, key);
        if (v && !v->is_null() && !v->is_number())
            fail(std::string(path) + std::string(key), "is not a number or null");
    }
};

void check_totals(Check& c, const json& report, FleetTotals& t) {
    const json* totals = member(report, "totals");
    // A structural problem returns at once. A bad count still lets the later counts run, but Check
    // keeps only the first problem.
    if (!totals) return c.fail("totals", "is missing");
    if (!totals->is_object()) return c.fail("totals", "is not an object");
    c.count(*totals, "gateways", "totals.", t.gateways);
    c.count(*totals, "succeeded", "totals.", t.succeeded);
    c.count(*totals, "failed", "totals.", t.failed);
    c.count(*totals, "stopped", "totals.", t.stopped);
    c.count(*totals, "not_started", "totals.", t.not_started);
    c.count(*totals, "resumed", "totals.", t.resumed);
    const json* nodes = member(*totals, "nodes");
    if (!nodes) return c.fail("totals.nodes", "is missing");
    if (!nodes->is_object()) return c.fail("totals.nodes", "is not an object");
    NodeTotals& n = t.nodes;
    constexpr std::string_view p = "totals.nodes.";
    c.count(*nodes, "updated", p, n.updated);
    c.count(*nodes, "current", p, n.current);
    c.count(*nodes, "failed", p, n.failed);
    c.count(*nodes, "unknown", p, n.unknown);
    c.count(*nodes, "skipped", p, n.skipped);
    // These three counts keep their defaults in FleetTotals when absent.
    c.count(*nodes, "outdated", p, n.outdated, false);
    c.count(*nodes, "held_back", p, n.held_back, false);
    c.count(*nodes, "state_unknown", p, n.state_unknown, false);
}

// Stops at the first bad entry. Entries already pushed stay in out, so the caller clears it on
// failure.
void check_gateways(Check& c, const json& report, std::vector<GatewayEntry>& out) {
    const json* gateways = member(report, "gateways");
    if (!gateways) return c.fail("gateways", "is missing");
    if (!gateways->is_array()) return c.fail("gateways", "is not an array");
    out.reserve(gateways->size());
    for (size_t i = 0; i < gateways->size() && c.ok(); i++) {
        const json& g = (*gateways)[i];
        const std::string path = "gateways[" + std::to_string(i) + "]";
        if (!g.is_object()) return c.fail(path, "is not an object");
        const std::string prefix = path + ".";
        const std::string* name = c.text(g, "name", prefix, true, false);
        const std::string* dir = c.text(g, "dir", prefix, true, false);
        const std::string* state = c.text(g, "state", prefix, true, false);
        c.text(g, "outcome", prefix, false, true);
        c.optional_integer(g, "exit_status", prefix);
        c.optional_number(g, "seconds", prefix);
        c.optional_number(g, "start_offset_seconds", prefix);
        // The pointers are dereferenced only when c is ok, since any missing required field left
        // its pointer null and set the problem.
        if (c.ok()) out.push_back({*name, *dir, *state});
    }
}

std::string sized(size_t bytes) {
    // For example, "1 byte" and "0 bytes".
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Path parts for messages and the report: a folder given on the command
// line may hold any bytes.
std::string joined(const std::string& folder, std::string_view name) {
    // An empty folder gives the bare name, and a trailing '/' is not doubled: "out/" and
    // "fleet.json" give "out/fleet.json".
    if (folder.empty() || folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

bool is_folder(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why FOLDER is no folder to read, or empty when it is one.
std::string not_a_folder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return errno == ENOENT ? "no folder " + folder : folder + ": " + std::strerror(errno);
    return S_ISDIR(st.st_mode) ? std::string() : folder + " is not a folder";
}

}  // namespace

std::string_view state_word(OutputState s) {
    switch (s) {
        case OutputState::read:
            return "read";
        case OutputState::partial:
            return "partial";
        case OutputState::missing:
            return "missing";
        case OutputState::unknown_version:
            return "unknown_version";
        case OutputState::unreadable:
            return "unreadable";
    }
    // Covers values outside the enum.
    return "unreadable";
}

FleetTotals& operator+=(FleetTotals& into, const FleetTotals& o) {
    into.gateways += o.gateways;
    into.succeeded += o.succeeded;
    into.failed += o.failed;
    into.stopped += o.stopped;
    into.not_started += o.not_started;
    into.resumed += o.resumed;
    into.nodes += o.nodes;
    return into;
}

bool all_done(const FleetTotals& t) {
    // A site is done when the gateways that succeeded now or earlier make up the total: 10
    // gateways with 7 succeeded and 3 resumed is done, but any failed, stopped or not-started
    // gateway leaves the sum short.
    return t.succeeded + t.resumed == t.gateways;
}

FleetOutput parse_fleet_output(std::string_view text) {
    FleetOutput out;
    bool too_deep = false;
    json report;
    try {
        // The callback drops every value nested past kFleetReportMaxDepth and sets too_deep, which
        // is rejected below after the parse.
        report = json::parse(text.begin(), text.end(), [&](int depth, json::parse_event_t, json&) {
            if (depth <= kFleetReportMaxDepth) return true;
            too_deep = true;
            return false;
        });
    } catch (const json::parse_error& e) {
        // The parser stops one past the last byte when the text ends before
        // its value does: a copy cut short.
        if (e.byte > text.size()) {
            out.state = OutputState::partial;
            out.reason = "fleet.json is cut short (" + sized(text.size()) + ")";
        } else {
            out.state = OutputState::unreadable;
            out.reason = "fleet.json is not JSON (at byte " + std::to_string(e.byte) + ")";
        }
        return out;
    } catch (const json::exception&) {
        // A number out of range for a double (1e999), and the like.
        out.state = OutputState::unreadable;
        out.reason = "fleet.json holds a value JSON cannot hold";
        return out;
    }
    // From here every early return is unreadable, except for a version that is an integer but not
    // the one read here.
    out.state = OutputState::unreadable;
    if (too_deep) {
        out.reason =
            "fleet.json nests deeper than " + std::to_string(kFleetReportMaxDepth) + " levels";
        return out;
    }
    if (!report.is_object()) {
        out.reason = "fleet.json is not a JSON object";
        return out;
    }
    const json* version = member(report, "schema_version");
    if (!version) {
        out.reason = "fleet.json has no schema_version";
        return out;
    }
    auto v = integer(*version);
    if (!v) {
        out.reason = "schema_version is not an integer";
        return out;
    }
    if (*v != kFleetReportVersion) {
        out.state = OutputState::unknown_version;
        out.reason = "schema_version " + std::to_string(*v) + ", this kestro-fleet reads version " +
                     std::to_string(kFleetReportVersion);
        return out;
    }
    Check c;
    // outcome must be a text; started and inventory are optional texts with no null allowed;
    // signal may be a text or null.
    c.text(report, "outcome", "", true, false);
    c.optional_integer(report, "exit_status", "");
    c.text(report, "started", "", false, false);
    c.optional_number(report, "elapsed_seconds", "");
    c.text(report, "signal", "", false, true);
    c.text(report, "inventory", "", false, false);
    if (c.ok()) check_totals(c, report, out.totals);
    if (c.ok()) check_gateways(c, report, out.gateways);
    // On failure nothing partial is kept: the site counts zero gateways and keeps no report.
    if (!c.ok()) {
        out.gateways.clear();
        out.totals = {};
        out.reason = c.problem;
        return out;
    }
    out.state = OutputState::read;
    // The report is kept whole, so rollout_report and rollout_page can copy its fields and
    // gateways.
    out.report = std::move(report);
    return out;
}

// A missing folder or a missing fleet.json keeps FleetOutput's default state with a reason.
// read_error is set only for system failures other than too_large, so only those lead to exit
// status 2.
FleetOutput read_fleet_output(std::string site, std::string folder) {
    FleetOutput out;
    const std::string path = joined(folder, "fleet.json");
    if (std::string why = not_a_folder(folder); !why.empty()) {
        out.reason = std::move(why);
    } else if (auto bytes = load_file(path.c_str(), kFleetReportMaxBytes); !bytes) {
        const FileFailure& f = bytes.error();
        if (f.kind == FileError::open && f.sys_errno == ENOENT) {
            out.reason = "no fleet.json in " + folder;
        } else {
            out.state = OutputState::unreadable;
            out.reason = "fleet.json cannot be read: " + f.reason();
            out.read_error = f.kind != FileError::too_large;
        }
    } else {
        out = parse_fleet_output(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (out.state == OutputState::read) {
            // A copy that did not bring every gateway's folder along.
            std::vector<std::string_view> lost;
            // Gateways that never started have no folder to look for. Up to five names are listed
            // and more are marked at the end; the report and totals are still kept as partial.
            for (const GatewayEntry& g : out.gateways)
                if (g.state != "not_started" &&
                    (g.dir.empty() || !is_folder(joined(folder, g.dir))))
                    lost.push_back(g.name);
            if (!lost.empty()) {
                out.state = OutputState::partial;
                out.reason = "no folder for " + std::to_string(lost.size()) + " gateway" +
                             (lost.size() == 1 ? "" : "s") + ": ";
                for (size_t i = 0; i < lost.size() && i < 5; i++)
                    out.reason += (i ? ", " : "") + std::string(lost[i]);
                if (lost.size() > 5) out.reason += ", \xE2\x80\xA6";
            }
        }
    }
    // Set last, because the parse replaced out as a whole.
    out.site = std::move(site);
    out.folder = std::move(folder);
    return out;
}

// ---------------------------------------------------------------------------
// The merged report.

namespace {

// Returns a copy of the value. A report that is not an object, as for a site never read, gives
// null for every field.
json field_or_null(const json& report, std::string_view key) {
    if (!report.is_object()) return nullptr;
    const json* v = member(report, key);
    return v ? *v : json(nullptr);
}

// Exit status 2: the system refused to read a fleet.json.
bool any_read_error(std::span<const FleetOutput> sites) {
    for (const FleetOutput& s : sites)
        if (s.read_error) return true;
    return false;
}

}  // namespace

int rollout_exit_status(std::span<const FleetOutput> sites) {
    // Read errors come before sites that are not done: one site refused by the system and another
    // not done give 2.
    if (any_read_error(sites)) return 2;
    for (const FleetOutput& s : sites)
        if (!s.done()) return 1;
    return 0;
}

// Each site's gateways array is moved out of its report here, so the report is left without it.
// The page must therefore be drawn first.
json rollout_report(std::span<FleetOutput> sites, std::string_view written) {
    json out_sites = json::array();
    FleetTotals totals;
    int64_t sites_done = 0, not_read = 0;
    const int status = rollout_exit_status(sites);
    for (FleetOutput& s : sites) {
        totals += s.totals;
        if (s.done()) sites_done++;
        // Partial outputs count as not read too.
        if (s.state != OutputState::read) not_read++;
        json gateways = json::array();
        if (s.report.is_object())
            if (auto it = s.report.find("gateways"); it != s.report.end())
                gateways = std::move(*it);
        out_sites.push_back({
            {"name", s.site},
            {"folder", s.folder},
            {"state", state_word(s.state)},
            {"reason", s.reason.empty() ? json(nullptr) : json(s.reason)},
            {"started", field_or_null(s.report, "started")},
            {"elapsed_seconds", field_or_null(s.report, "elapsed_seconds")},
            {"outcome", field_or_null(s.report, "outcome")},
            {"exit_status", field_or_null(s.report, "exit_status")},
            {"signal", field_or_null(s.report, "signal")},
            {"inventory", field_or_null(s.report, "inventory")},
            {"gateways", std::move(gateways)},
            {"totals", json(totals_json(s.totals))},
        });
    }
    json t = json(totals_json(totals));
    t["sites"] = sites.size();
    t["sites_done"] = sites_done;
    t["outputs_not_read"] = not_read;
    return {
        {"schema_version", 1},    {"tool", {{"name", "kestro-fleet"}, {"version", version_text}}},
        {"written", written},     {"sites", std::move(out_sites)},
        {"totals", std::move(t)}, {"outcome", status == 0 ? "done" : "failed"},
        {"exit_status", status}};
}

// ---------------------------------------------------------------------------
// The page: a summary per site, then each site's gateways under a
// <details> element, open where something needs attention, drawn by the
// fleet page's own timeline and table.

namespace {

constexpr std::string_view kRolloutStyle = R"(
table.sites td.name { font-weight: 600; }
details.site { margin: 10px 0; border: 1px solid #e0e0e0; border-radius: 4px; padding: 4px 10px; }
details.site > summary { cursor: pointer; font-size: 15px; padding: 4px 0; }
details.site > summary b { font-weight: 600; }
p.why { color: #c62828; }
)";

void put_number(std::string& out, int64_t n) {
    out += "<td class=\"n";
    if (n == 0) out += " zero";
    out += "\">";
    out += std::to_string(n);
    out += "</td>";
}

// The tone is checked in order. A done site is "ok". A missing, unknown-version or unreadable
// output is "failed", as is any site with a failed gateway. Then comes "stopped". A partial output
// with neither failed nor stopped gateways is still "failed". A read site that is otherwise not
// done, for example with only gateways that never started, is "none".
std::string_view tone_of(const FleetOutput& s) {
    if (s.done()) return "ok";
    if (s.state != OutputState::read && s.state != OutputState::partial) return "failed";
    if (s.totals.failed > 0) return "failed";
    if (s.totals.stopped > 0) return "stopped";
    return s.state == OutputState::partial ? "failed" : "none";
}

// "done", "failed", ... or, for an output that was not read, its state.
std::string outcome_word(const FleetOutput& s) {
    // The report's outcome is used only for read or partial outputs; otherwise the state word is
    // shown with spaces, so unknown_version becomes "unknown version".
    if (s.state == OutputState::read || s.state == OutputState::partial) {
        if (const json* o = member(s.report, "outcome"); o && o->is_string())
            return o->get<std::string>();
    }
    std::string word(state_word(s.state));
    for (char& c : word)
        if (c == '_') c = ' ';
    return word;
}

void put_gateway_counts(std::string& out, const FleetTotals& t) {
    // For example, "5 gateways: 3 succeeded, 2 failed". Zero counts are left out, so an empty site
    // reads just "0 gateways".
    out += std::to_string(t.gateways);
    out += t.gateways == 1 ? " gateway" : " gateways";
    const std::pair<int64_t, std::string_view> parts[] = {{t.succeeded, "succeeded"},
                                                          {t.failed, "failed"},
                                                          {t.stopped, "stopped"},
                                                          {t.not_started, "not started"},
                                                          {t.resumed, "done earlier"}};
    const char* sep = ": ";
    for (const auto& [n, word] : parts) {
        if (n == 0) continue;
        out += sep;
        out += std::to_string(n);
        out += " ";
        out += word;
        sep = ", ";
    }
}

void put_sites_table(std::string& out, std::span<const FleetOutput> sites) {
    out +=
        "<table class=\"sites\"><thead><tr><th>Site</th><th>Outcome</th><th>Output</th>"
        "<th class=\"n\">Gateways</th><th class=\"n\">Succeeded</th><th class=\"n\">Failed</th>"
        "<th class=\"n\">Stopped</th><th class=\"n\">Not started</th>"
        "<th class=\"n\">Done earlier</th><th class=\"n\">Nodes updated</th></tr></thead>\n<tbody>";
    for (const FleetOutput& s : sites) {
        out += "<tr><td class=\"name\">";
        put_html_text(out, s.site);
        out += "</td><td class=\"tone t-";
        out += tone_of(s);
        out += "\">";
        put_html_text(out, outcome_word(s));
        out += "</td><td>";
        // The Output column shows the reason, or "read" when there is none.
        put_html_text(out, s.reason.empty() ? std::string_view("read") : s.reason);
        out += "</td>";
        const FleetTotals& t = s.totals;
        for (int64_t n : {t.gateways, t.succeeded, t.failed, t.stopped, t.not_started, t.resumed,
                          t.nodes.updated})
            put_number(out, n);
        out += "</tr>\n";
    }
    out += "</tbody></table>\n";
}

}  // namespace

std::string rollout_page(std::span<const FleetOutput> sites, std::string_view written) {
    // The status comes from the same function as the report's, so the page and fleet.json agree.
    const int status = rollout_exit_status(sites);
    const std::string outcome = status == 0 ? "done" : "failed";
    std::string out = fleet_page_head(
        "Rollout " + std::string(written) + " \xE2\x80\x94 " + outcome, kRolloutStyle);
    FleetTotals totals;
    size_t done = 0, not_read = 0;
    for (const FleetOutput& s : sites) {
        totals += s.totals;
        done += s.done();
        not_read += s.state != OutputState::read;
    }
    out += "<h1>Rollout <span class=\"pill\" style=\"background:";
    out += outcome == "done" ? "#2e7d32" : "#c62828";
    out += "\">";
    put_html_text(out, outcome);
    out += "</span> <small>exit status ";
    out += std::to_string(status);
    out += "</small></h1>\n<p class=\"meta\">";
    out += std::to_string(sites.size());
    out += sites.size() == 1 ? " site, " : " sites, ";
    out += std::to_string(done);
    out += " done";
    if (not_read > 0) {
        out += ", <span class=\"tone t-failed\">";
        out += std::to_string(not_read);
        out += not_read == 1 ? " output" : " outputs";
        out += " not read whole</span>";
    }
    out += ". ";
    put_gateway_counts(out, totals);
    out += ".</p>\n<p class=\"meta\">Written ";
    put_html_text(out, written);
    out += " \xC2\xB7 kestro-fleet ";
    out += version_text;
    out += "</p>\n<h2>Sites</h2>\n";
    put_sites_table(out, sites);
    out += "<h2>Gateways by site</h2>\n";
    put_fleet_legend(out);
    for (const FleetOutput& s : sites) {
        // Sites that are not done start open.
        out += s.done() ? "<details class=\"site\">" : "<details class=\"site\" open>";
        out += "<summary><b>";
        put_html_text(out, s.site);
        out += "</b> \xE2\x80\x94 <span class=\"tone t-";
        out += tone_of(s);
        out += "\">";
        put_html_text(out, outcome_word(s));
        out += "</span> \xE2\x80\x94 ";
        put_gateway_counts(out, s.totals);
        out += "</summary>\n";
        if (!s.folder.empty()) {
            out += "<p class=\"meta\">Folder <code>";
            put_html_text(out, s.folder);
            out += "</code></p>\n";
        }
        if (!s.reason.empty()) {
            out += "<p class=\"why\">";
            put_html_text(out, s.reason);
            out += "</p>\n";
        }
        if (s.report.is_object()) {
            // Drawn from the fleet's own typed report, as kestro-fleet draws its page.
            if (auto typed = fleet::parse_fleet_report(s.report.dump())) {
                put_fleet_run(out, *typed, fleet_events(s.folder, *typed));
            } else {
                out += "<p class=\"why\">";
                put_html_text(out, typed.error());
                out += "</p>\n";
            }
        }
        out += "</details>\n";
    }
    out += "</body></html>\n";
    return out;
}

// ---------------------------------------------------------------------------
// The command.

namespace {

// The first vsnprintf measures the text on a copy, because ap cannot be used twice. The buffer has
// room for the terminator, which is then cut. A length of zero or less leaves only the prefix. The
// text is escaped for the terminal, keeping its LF line ends.
void REPORT_PRINTF(1, 2) complain(const char* fmt, ...) {
    std::string text = "kestro-fleet report: ";
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
        const size_t at = text.size();
        text.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, fmt, ap);
        text.resize(at + static_cast<size_t>(n));
    }
    va_end(ap);
    text += "\n";
    std::fputs(for_terminal(text, LineEnds::lf).c_str(), stderr);
}

constexpr std::string_view kUsage =
    R"(usage: kestro-fleet report --out DIR [--missing SITE=REASON]... [SITE=]OUTPUT...

One report of several kestro-fleet runs: each OUTPUT is the folder a
kestro-fleet run wrote (its --out), such as a site's results fetched to this
machine; SITE names it (default: the folder's name). Writes DIR/fleet.json
and DIR/fleet.html.

  -o, --out DIR             the folder for the merged report (made if missing)
      --missing SITE=REASON a site without an output, and why (named in the
                            report as missing)
  -h, --help                show this and stop

Exit status: 0 every gateway done; 1 a gateway not done, or an output
missing, partial, of an unknown version or unreadable; 2 a usage error, or a
file that could not be read or written.
)";

// A site as given: SITE=OUTPUT, OUTPUT, or --missing SITE=REASON.
struct GivenSite {
    std::string site;
    std::string folder;                  // empty for --missing
    std::optional<std::string> missing;  // --missing's reason
};

struct ReportOptions {
    std::string out;
    std::vector<GivenSite> sites;  // in the order given
    bool help = false;
};

// SITE=VALUE; nullopt when there is no '=' or the site part is empty or
// holds a '/' (then it is a path).
std::optional<std::pair<std::string, std::string>> site_pair(std::string_view arg) {
    // "a=out/x" gives (a, out/x). "out/a=b" gives nullopt, so it is taken as a path, and so does
    // "=x". The value may be empty; callers check that.
    const size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string_view site = arg.substr(0, eq);
    if (site.find('/') != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(site), std::string(arg.substr(eq + 1))};
}

// "runs/site-a/" gives "site-a"; "/" stays "/".
std::string folder_name(std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    const size_t slash = folder.rfind('/');
    return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

// The options, or the usage error's text.
Result<ReportOptions, std::string> parse_report_options(std::span<const char* const> args) {
    ReportOptions o;
    bool only_outputs = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string_view arg = args[i];
        // Help returns at once, before the later checks. After "--", "-h" and dashed arguments are
        // taken as outputs.
        if (!only_outputs && (arg == "-h" || arg == "--help")) {
            o.help = true;
            return o;
        }
        if (!only_outputs && arg == "--") {
            only_outputs = true;
        } else if (!only_outputs && (arg == "-o" || arg == "--out" || arg.starts_with("--out=") ||
                                     arg == "--missing" || arg.starts_with("--missing="))) {
            // arg[1] is 'o' only for "-o"; "--missing" has '-' there.
            const bool out = arg[1] == 'o' || arg.starts_with("--out");
            std::string_view value;
            // Only the long forms take "=VALUE"; "-o" always takes the next argument, and "--out="
            // gives an empty value, which is rejected below.
            if (const size_t eq = arg.find('=');
                arg.starts_with("--") && eq != std::string_view::npos)
                value = arg.substr(eq + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                return fail(std::string(arg) + " needs a value");
            if (out) {
                if (value.empty()) return fail(std::string("--out needs a folder"));
                o.out = value;
                continue;
            }
            auto pair = site_pair(value);
            if (!pair || pair->second.empty())
                return fail("--missing takes SITE=REASON, not '" + std::string(value) + "'");
            o.sites.push_back({pair->first, "", pair->second});
        } else if (!only_outputs && arg.size() > 1 && arg[0] == '-') {
            return fail("unknown option " + std::string(arg));
        } else if (auto pair = site_pair(arg)) {
            if (pair->second.empty()) return fail("no folder for site " + pair->first);
            o.sites.push_back({pair->first, pair->second, std::nullopt});
        } else {
            if (arg.empty()) return fail(std::string("an empty folder name"));
            o.sites.push_back({folder_name(arg), std::string(arg), std::nullopt});
        }
    }
    if (o.out.empty()) return fail(std::string("--out DIR is needed"));
    if (o.sites.empty()) return fail(std::string("no fleet output given"));
    // The names are checked across --missing and outputs alike, including names taken from
    // folders: "a/out" and "b/out" are both "out".
    std::set<std::string, std::less<>> names;
    for (const GivenSite& s : o.sites)
        if (!names.insert(s.site).second) return fail("site " + s.site + " is given twice");
    return o;
}

// An ISO 8601 time in UTC, to the second.
std::string utc_now() {
    const time_t now = ::time(nullptr);
    struct tm parts {};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Complains itself, so the caller only needs the result.
bool write_text(const std::string& path, std::string_view text) {
    auto written = write_file_atomically(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!written) complain("%s", written.error().message().c_str());
    return written.ok();
}

}  // namespace

int report_main(std::span<const char* const> args) {
    Output stdout_text(stdout);
    auto parsed = parse_report_options(args);
    if (!parsed) {
        complain("%s (see kestro-fleet report --help)", parsed.error().c_str());
        return 2;
    }
    ReportOptions& o = *parsed;
    if (o.help) {
        stdout_text.write(kUsage);
        const int failure = stdout_text.finish();
        if (failure) complain("%s", output_failure_text(failure).c_str());
        return failure ? 1 : 0;
    }

    std::vector<FleetOutput> sites;
    sites.reserve(o.sites.size());
    for (GivenSite& given : o.sites) {
        if (given.missing) {
            // A missing site gets only its name and reason; its folder stays empty and its state
            // keeps the default.
            FleetOutput& absent = sites.emplace_back();
            absent.site = std::move(given.site);
            absent.reason = std::move(*given.missing);
        } else {
            sites.push_back(read_fleet_output(std::move(given.site), std::move(given.folder)));
        }
    }

    std::error_code ec;
    // Parents are made too, and an existing folder is no error.
    std::filesystem::create_directories(o.out, ec);
    if (ec) {
        complain("cannot make the folder %s: %s", o.out.c_str(), ec.message().c_str());
        return 2;
    }
    const std::string now = utc_now();
    // The page comes first because rollout_report moves each site's gateways out of its report.
    const std::string page = rollout_page(sites, now);
    const json rollout = rollout_report(sites, now);
    const std::string report_text =
        rollout.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // fleet.html is written only when fleet.json was.
    const bool written = write_text(joined(o.out, "fleet.json"), report_text) &&
                         write_text(joined(o.out, "fleet.html"), page);

    // What needs attention, one line a site, then the totals.
    std::string text;
    FleetTotals totals;
    for (const FleetOutput& s : sites) {
        totals += s.totals;
        if (s.done()) continue;
        text += s.site + ": " + outcome_word(s);
        if (!s.reason.empty()) text += ": " + s.reason;
        if (s.state == OutputState::read || s.state == OutputState::partial) {
            text += " (";
            put_gateway_counts(text, s.totals);
            text += ")";
        }
        text += "\n";
    }
    const int status = rollout["exit_status"].get<int>();
    text += "--- Rollout: " + rollout["outcome"].get<std::string>() + " (exit status " +
            std::to_string(written ? status : 2) + "): " + std::to_string(sites.size()) +
            (sites.size() == 1 ? " site, " : " sites, ");
    put_gateway_counts(text, totals);
    text += "\nReport: " + joined(o.out, "fleet.json") + ", " + joined(o.out, "fleet.html") + "\n";
    stdout_text.write(for_terminal(text, LineEnds::lf));
    const int failure = stdout_text.finish();
    if (failure) complain("%s", output_failure_text(failure).c_str());
    if (!written) return 2;
    // A failed write gives 2. A failure writing to stdout turns success into 1 and leaves 1 or 2
    // as they are.
    return failure && status == 0 ? 1 : status;
}

}  // namespace kestro::fleet
