#include "fleet/run_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "util/fd.h"
#include "util/file.h"

namespace kestro::fleet {

using json = nlohmann::ordered_json;

NodeTotals& NodeTotals::operator+=(const NodeTotals& o) {
    updated += o.updated;
    current += o.current;
    failed += o.failed;
    unknown += o.unknown;
    skipped += o.skipped;
    held_back += o.held_back;
    state_unknown += o.state_unknown;
    outdated += o.outdated;
    return *this;
}

namespace {

// The most of anything counted in a run (nodes, bytes of an image): far
// beyond any real run, and small enough that sums and percentages of them
// never overflow.
constexpr int64_t count_limit = int64_t{1} << 40;

// JSON text parsed, or why not: not JSON, or nested deeper than the limit.
// The parser itself keeps no stack of its own per level; what is built of
// a value too deep is dropped as it is read.
Result<json, std::string> parse_bounded(std::string_view text) {
    bool too_deep = false;
    auto limit = [&](int depth, json::parse_event_t, json&) {
        if (depth <= json_depth_limit) return true;
        too_deep = true;
        return false;
    };
    json parsed = json::parse(text.begin(), text.end(), limit, false);
    if (too_deep) return fail("nested more than " + std::to_string(json_depth_limit) + " deep");
    if (parsed.is_discarded()) return fail(std::string("not JSON"));
    if (!parsed.is_object()) return fail(std::string("not a JSON object"));
    return parsed;
}

// Fields of one object read by type; the first one of the wrong type or
// out of range is kept as the problem, and its reads give defaults.
class Fields {
   public:
    Fields(const json& object, std::string& problem) : j_(object), problem_(problem) {}

    // A text; `required`: missing is a problem too. Null reads as empty.
    std::string text(const char* key, bool required = false) {
        const json* v = find(key, required);
        if (!v || v->is_null()) return {};
        if (!v->is_string()) return wrong(key, "a text"), std::string();
        return v->get<std::string>();
    }
    std::optional<int64_t> integer(const char* key, int64_t low, int64_t high,
                                   bool required = false) {
        const json* v = find(key, required);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_number_integer() ||
            (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(high)) ||
            v->get<int64_t>() < low || v->get<int64_t>() > high)
            return wrong(key, ("a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high))
                                  .c_str()),
                   std::nullopt;
        return v->get<int64_t>();
    }
    std::optional<double> number(const char* key) {
        const json* v = find(key, false);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0)
            return wrong(key, "a number of 0 or more"), std::nullopt;
        return v->get<double>();
    }
    bool boolean(const char* key) {
        const json* v = find(key, false);
        if (!v) return false;
        if (!v->is_boolean()) return wrong(key, "true or false"), false;
        return v->get<bool>();
    }
    // An object or an array member: null when missing or null.
    const json* member(const char* key, bool array) {
        const json* v = find(key, false);
        if (!v || v->is_null()) return nullptr;
        if (array ? !v->is_array() : !v->is_object())
            return wrong(key, array ? "a list" : "an object"), nullptr;
        return v;
    }

   private:
    const json* find(const char* key, bool required) {
        auto it = j_.find(key);
        if (it != j_.end()) return &*it;
        if (required && problem_.empty()) problem_ = std::string("\"") + key + "\" is missing";
        return nullptr;
    }
    void wrong(const char* key, const char* what) {
        if (problem_.empty()) problem_ = std::string("\"") + key + "\" is not " + what;
    }

    const json& j_;
    std::string& problem_;
};

NodeTotals totals_of(Fields& f, bool view) {
    auto count = [&](const char* key) { return f.integer(key, 0, count_limit).value_or(0); };
    NodeTotals t;
    t.updated = count("updated");
    t.current = count("current");
    t.failed = count("failed");
    t.unknown = count("unknown");
    t.skipped = count("skipped");
    t.held_back = count("held_back");
    t.state_unknown = count("state_unknown");
    if (view) t.outdated = t.skipped;
    return t;
}

}  // namespace

Result<RunResult, std::string> run_result_of(const json& report) {
    if (!report.is_object()) return fail(std::string("not a JSON object"));
    std::string problem;
    Fields f(report, problem);
    RunResult r;
    r.exit_status = static_cast<int>(f.integer("exit_status", 0, 255, true).value_or(0));
    r.outcome = f.text("outcome", true);
    r.mode = f.text("mode", true);
    r.started = f.text("started");
    r.elapsed_seconds = f.number("elapsed_seconds").value_or(0);
    r.inventory_read = f.boolean("inventory_read");
    r.error = f.text("error");
    r.cause = f.text("cause");
    if (const json* package = f.member("package", false)) {
        std::string in_package;
        Fields p(*package, in_package);
        r.package_sha256 = p.text("sha256");
        if (!in_package.empty() && problem.empty()) problem = "in \"package\": " + in_package;
    }
    if (const json* totals = f.member("totals", false)) {
        std::string in_totals;
        Fields t(*totals, in_totals);
        r.totals = totals_of(t, r.mode == "view");
        if (!in_totals.empty() && problem.empty()) problem = "in \"totals\": " + in_totals;
    }
    if (const json* nodes = f.member("nodes", true)) {
        for (const json& n : *nodes) {
            if (!problem.empty()) break;
            if (!n.is_object()) {
                problem = "a node of \"nodes\" is not an object";
                break;
            }
            std::string in_node;
            Fields nf(n, in_node);
            r.nodes.push_back({nf.text("name"), nf.text("result"), nf.text("cause")});
            if (!in_node.empty()) problem = "in \"nodes\": " + in_node;
        }
    }
    if (!problem.empty()) return fail(std::move(problem));
    r.document = report;
    return r;
}

Result<RunResult, std::string> parse_run_report(std::string_view text) {
    auto parsed = parse_bounded(text);
    if (!parsed) return fail(parsed.error());
    return run_result_of(*parsed);
}

Result<RunResult, std::string> read_run_report(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    auto bytes = load_file(path.c_str(), run_report_limit);
    if (!bytes) {
        const FileFailure& f = bytes.error();
        if (f.kind == FileError::open && f.sys_errno == ENOENT)
            return fail(name + " does not exist");
        return fail(name + ": " + f.reason());
    }
    if (bytes->empty()) return fail(name + " is empty");
    auto result = parse_run_report(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!result) return fail(name + ": " + result.error());
    return result;
}

Result<RunEvent, std::string> parse_event_line(std::string_view line) {
    if (line.size() > event_line_limit) return fail("longer than " + size_text(event_line_limit));
    auto parsed = parse_bounded(line);
    if (!parsed) return fail(parsed.error());
    std::string problem;
    Fields f(*parsed, problem);
    RunEvent e;
    e.type = f.text("type", true);
    e.ms = f.integer("ms", 0, count_limit, true).value_or(0);
    e.phase = f.text("phase");
    e.image = f.text("image");
    e.node = f.text("node");
    e.name = f.text("name");
    e.result = f.text("result");
    e.message = f.text("message");
    e.cause = f.text("cause");
    e.outcome = f.text("outcome");
    e.bytes = f.integer("bytes", 0, count_limit);
    e.total = f.integer("total", 0, count_limit);
    e.retries = f.integer("retries", 0, count_limit);
    e.exit_status = f.integer("exit_status", 0, 255);
    e.seconds = f.number("seconds");
    if (!problem.empty()) return fail(std::move(problem));
    e.document = std::move(*parsed);
    return e;
}

namespace {

EventRead read_line(std::string_view line, uint64_t number) {
    auto event = parse_event_line(line);
    if (event) return {std::move(*event), {}};
    return {std::nullopt, "line " + std::to_string(number) + ": " + event.error()};
}

}  // namespace

std::vector<EventRead> EventLines::feed(std::string_view bytes) {
    std::vector<EventRead> lines;
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (pending_.empty() && !skipping_) ++line_;
        if (!skipping_ && pending_.size() + piece.size() > event_line_limit) {
            lines.push_back({std::nullopt, "line " + std::to_string(line_) + ": longer than " +
                                               size_text(event_line_limit) + ", passed over"});
            pending_.clear();
            pending_.shrink_to_fit();
            skipping_ = true;
        }
        if (!skipping_) pending_.append(piece);
        if (end == std::string_view::npos) break;
        if (!skipping_) lines.push_back(read_line(pending_, line_));
        pending_.clear();
        skipping_ = false;
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<EventRead> EventLines::finish() {
    const bool any = !pending_.empty() && !skipping_;
    std::optional<EventRead> last;
    if (any) last = read_line(pending_, line_);
    pending_.clear();
    skipping_ = false;
    return last;
}

std::vector<EventRead> read_event_file(const std::string& path) {
    std::vector<EventRead> events;
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return events;
    EventLines lines;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (EventRead& e : lines.feed(std::string_view(buffer, static_cast<size_t>(n))))
            events.push_back(std::move(e));
    }
    if (auto last = lines.finish()) events.push_back(std::move(*last));
    return events;
}

}  // namespace kestro::fleet
