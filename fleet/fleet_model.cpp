/*
 * Builds fleet.json from the results of a fleet run and reads it back. settle derives each
 * gateway's verdict, outcome, cause and message from its state, its exit status and its run
 * report. count tallies the verdicts and node totals. fleet_report_json assembles the document and
 * embeds each run report as kestro_up writes it. parse_fleet_report reads leniently: a field that
 * is missing or of the wrong type takes a default, an embedded report that
 * contract::read_run_report refuses becomes none, and settle then fills in what the file does not
 * hold.
 */
#include "fleet/fleet_model.h"

#include <nlohmann/json.hpp>

namespace kestro::fleet {

using json = nlohmann::ordered_json;

// Picks the word by the count, e.g. counted(1, "node", "nodes") gives "1 node" and counted(0, ...)
// gives "0 nodes".
std::string counted(int64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Resumed and not_started gateways take their note as the message and return before the exit
// status is looked at. Only resumed is forced to exit status 0.
void settle(GatewayResult& g) {
    switch (g.state) {
        case GatewayState::resumed:
            g.verdict = Verdict::resumed;
            g.outcome = "done earlier";
            g.exit_status = 0;
            g.message = g.note;
            return;
        case GatewayState::not_started:
            g.verdict = Verdict::not_started;
            g.outcome = "not started";
            g.message = g.note;
            return;
        case GatewayState::ran:
            break;
    }
    // A missing exit status counts as 255 and so as stopped. Otherwise any status above 128 (e.g.
    // 130) is stopped, 0 is succeeded, and 1 to 128 is failed.
    const int status = g.exit_status.value_or(255);
    g.verdict = status > 128  ? Verdict::stopped
                : status == 0 ? Verdict::succeeded
                              : Verdict::failed;
    // Without a report, only a success is demoted; stopped and failed verdicts stand.
    if (!g.report) {
        // kestro_up writes its report in every case it can: without one,
        // nothing says how the gateway was left.
        if (g.verdict == Verdict::succeeded) g.verdict = Verdict::failed;
        g.outcome = "no report";
        g.cause = no_report_cause;
        g.message = g.report_problem;
        return;
    }
    // With a report, the outcome, cause word and message come from kestro_up's report, while the
    // verdict stays the one taken from the exit status.
    g.outcome = g.report->outcome;
    g.cause = cause_word(g.report->cause);
    g.message = g.report->error;
}

// gateways counts every entry, and each verdict adds to exactly one counter.
FleetTotals count(std::span<const GatewayResult> gateways) {
    FleetTotals t;
    t.gateways = static_cast<int64_t>(gateways.size());
    for (const GatewayResult& g : gateways) {
        switch (g.verdict) {
            case Verdict::succeeded:
                ++t.succeeded;
                break;
            case Verdict::failed:
                ++t.failed;
                break;
            case Verdict::stopped:
                ++t.stopped;
                break;
            case Verdict::not_started:
                ++t.not_started;
                break;
            case Verdict::resumed:
                ++t.resumed;
                break;
        }
        // Only gateways that ran add nodes, so resumed and not-started gateways add none even when
        // they carry a report.
        if (g.state == GatewayState::ran && g.report) t.nodes += node_totals(*g.report);
    }
    return t;
}

namespace {

// On reading back, text_at turns this null into an empty string again.
json text_or_null(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

template <typename T>
json value_or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// The run report as kestro_up writes it.
json report_or_null(const std::optional<contract::RunRecord>& report) {
    // The report is written with run_report_text and parsed back, so the embedded object has the
    // same keys, order and replaced bytes as a report file.
    return report ? json::parse(contract::run_report_text(*report)) : json(nullptr);
}

// Indexed by the GatewayState value in gateway_json. gateway_of maps these words back and takes
// any other word as ran.
constexpr std::string_view state_names[] = {"ran", "resumed", "not_started"};

json node_totals_json(const NodeTotals& n) {
    return {{"updated", n.updated},     {"current", n.current},
            {"failed", n.failed},       {"unknown", n.unknown},
            {"skipped", n.skipped},     {"outdated", n.outdated},
            {"held_back", n.held_back}, {"state_unknown", n.state_unknown}};
}

json gateway_json(const GatewayResult& g) {
    // earlier_attempts is always written, as an empty array when there are none; note is added
    // only when it is not empty.
    json e = {{"name", g.name},
              {"line", g.line},
              {"link", g.link},
              {"address", g.address},
              {"mode", g.mode},
              {"package", {{"path", g.package_path}, {"sha256", g.package_sha256}}},
              {"dir", g.dir},
              {"state", state_names[static_cast<size_t>(g.state)]},
              {"outcome", g.outcome},
              {"cause", text_or_null(g.cause)},
              {"message", text_or_null(g.message)},
              {"exit_status", value_or_null(g.exit_status)},
              {"attempts", g.attempts},
              {"seconds", value_or_null(g.seconds)},
              {"start_offset_seconds", value_or_null(g.start_offset_seconds)},
              {"report", report_or_null(g.report)},
              {"earlier_attempts", json::array()}};
    if (!g.note.empty()) e["note"] = g.note;
    for (const EarlierAttempt& a : g.earlier)
        e["earlier_attempts"].push_back({{"dir", a.dir}, {"report", report_or_null(a.report)}});
    return e;
}

}  // namespace

json totals_json(const FleetTotals& t) {
    return {{"gateways", t.gateways},
            {"succeeded", t.succeeded},
            {"failed", t.failed},
            {"stopped", t.stopped},
            {"not_started", t.not_started},
            {"resumed", t.resumed},
            {"nodes", node_totals_json(t.nodes)}};
}

// The schema version and the tool name are fixed here; the reader below ignores both.
std::string fleet_report_json(const FleetReport& r) {
    json gateways = json::array();
    for (const GatewayResult& g : r.gateways) gateways.push_back(gateway_json(g));
    json fleet = {{"schema_version", 1},
                  {"tool", {{"name", "kestro-fleet"}, {"version", r.version}}},
                  {"inventory", r.inventory},
                  {"started", r.started},
                  {"elapsed_seconds", r.elapsed_seconds},
                  {"jobs", r.jobs},
                  {"retries", r.retries},
                  {"resume", r.resume},
                  {"gateways", std::move(gateways)},
                  {"totals", totals_json(r.totals)},
                  {"outcome", r.outcome},
                  {"exit_status", r.exit_status},
                  {"signal", text_or_null(r.signal)}};
    // Names and texts from the inventory and the runs may hold bytes that
    // are no UTF-8: they are replaced rather than failing the report.
    return fleet.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---------------------------------------------------------------------------
// Reading fleet.json back: the fields of the wrong type are taken as missing,
// so that a report of another version draws what it can.

namespace {

// An absent key or a value that is not a string gives an empty string.
std::string text_at(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> integer_at(const json& j, const char* key, int64_t low, int64_t high) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // A large unsigned value is refused before the signed conversion. Otherwise a value like
    // 2^64-1 would turn into -1 and be judged as that.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(high))
        return std::nullopt;
    const int64_t v = it->get<int64_t>();
    if (v < low || v > high) return std::nullopt;
    return v;
}

std::optional<double> seconds_at(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    // The negated test also refuses NaN. Integers and fractions are both taken.
    if (!(v >= 0 && v < 1e12)) return std::nullopt;
    return v;
}

std::optional<contract::RunRecord> report_at(const json& j) {
    auto it = j.find("report");
    if (it == j.end() || !it->is_object()) return std::nullopt;
    // Dumped and handed to read_run_report, so the embedded report meets the same bounds and
    // checks as a report file; any refusal leaves the gateway without a report.
    auto r = contract::read_run_report(it->dump(-1, ' ', false, json::error_handler_t::replace));
    if (!r) return std::nullopt;
    return std::move(*r);
}

GatewayResult gateway_of(const json& e) {
    GatewayResult g;
    g.name = text_at(e, "name");
    g.line = integer_at(e, "line", 0, INT32_MAX).value_or(0);
    g.link = text_at(e, "link");
    g.address = text_at(e, "address");
    g.mode = text_at(e, "mode");
    if (auto p = e.find("package"); p != e.end() && p->is_object()) {
        g.package_path = text_at(*p, "path");
        g.package_sha256 = text_at(*p, "sha256");
    }
    g.dir = text_at(e, "dir");
    const std::string state = text_at(e, "state");
    // An absent or unknown state is taken as ran.
    g.state = state == "resumed"       ? GatewayState::resumed
              : state == "not_started" ? GatewayState::not_started
                                       : GatewayState::ran;
    g.note = text_at(e, "note");
    if (auto s = integer_at(e, "exit_status", 0, 255)) g.exit_status = static_cast<int>(*s);
    g.attempts = integer_at(e, "attempts", 0, 1000).value_or(0);
    g.seconds = seconds_at(e, "seconds");
    g.start_offset_seconds = seconds_at(e, "start_offset_seconds");
    g.report = report_at(e);
    if (auto earlier = e.find("earlier_attempts"); earlier != e.end() && earlier->is_array())
        for (const json& a : *earlier)
            if (a.is_object()) g.earlier.push_back({text_at(a, "dir"), report_at(a)});
    // settle must run before the loop below. It fills outcome, cause and message, and the loop
    // replaces each one the file holds as a string, while the verdict stays settle's.
    settle(g);
    // What the fleet wrote stands over what this reading works out.
    for (auto [key, field] : {std::pair{"outcome", &g.outcome}, std::pair{"cause", &g.cause},
                              std::pair{"message", &g.message}})
        if (auto it = e.find(key); it != e.end() && it->is_string())
            *field = it->get<std::string>();
    return g;
}

}  // namespace

Result<FleetReport, std::string> parse_fleet_report(std::string_view text) {
    bool too_deep = false;
    // A fleet report nests run reports within gateways within the report.
    auto limit = [&](int depth, json::parse_event_t, json&) {
        if (depth <= contract::read_limit::depth + 4) return true;
        too_deep = true;
        return false;
    };
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // fails the check below.
    const json j = json::parse(text.begin(), text.end(), limit, false);
    // Checked first, so a deep text is reported as deep rather than as not an object.
    if (too_deep) return fail(std::string("nested too deep"));
    if (!j.is_object()) return fail(std::string("not a JSON object"));
    FleetReport r;
    if (auto tool = j.find("tool"); tool != j.end() && tool->is_object())
        r.version = text_at(*tool, "version");
    r.inventory = text_at(j, "inventory");
    r.started = text_at(j, "started");
    r.elapsed_seconds = seconds_at(j, "elapsed_seconds").value_or(0);
    r.jobs = integer_at(j, "jobs", 0, INT32_MAX).value_or(0);
    r.retries = integer_at(j, "retries", 0, INT32_MAX).value_or(0);
    if (auto resume = j.find("resume"); resume != j.end() && resume->is_boolean())
        r.resume = resume->get<bool>();
    if (auto gateways = j.find("gateways"); gateways != j.end() && gateways->is_array())
        for (const json& e : *gateways)
            if (e.is_object()) r.gateways.push_back(gateway_of(e));
    // Totals are always recounted from the gateways read and are never taken from the file.
    r.totals = count(r.gateways);
    r.outcome = text_at(j, "outcome");
    r.exit_status = static_cast<int>(integer_at(j, "exit_status", 0, 255).value_or(0));
    r.signal = text_at(j, "signal");
    return r;
}

}  // namespace kestro::fleet
