/*
 * Reads what kestro_up leaves in a run folder: its report, which is checked before parsing, and
 * its event stream, which is split into lines as bytes arrive. EventLines keeps a partial line and
 * a line number across feed() calls, so a stream read in nonblocking chunks yields each complete
 * line once. finish() parses a last line that has no newline. read_event_file drives both over a
 * whole file. NodeTotals gathers a report's node counts and adds them up.
 */
#include "fleet/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/error_text.h"
#include "util/fd.h"
#include "util/file.h"

namespace kestro::fleet {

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

NodeTotals node_totals(const contract::RunRecord& report) {
    const contract::Totals t = contract::totals(report);
    NodeTotals n;
    n.updated = t.updated;
    n.current = t.current;
    n.failed = t.failed;
    n.unknown = t.unknown;
    n.skipped = t.skipped;
    n.held_back = t.held_back;
    n.state_unknown = t.state_unknown;
    // A view run's skipped nodes are counted again as outdated; in other modes outdated stays 0.
    if (report.mode == "view") n.outdated = t.skipped;
    return n;
}

std::string cause_word(Cause cause) {
    // Cause::none gives an empty string rather than a name.
    return cause == Cause::none ? std::string() : std::string(cause_name(cause));
}

Result<contract::RunRecord, std::string> read_run_report(const std::string& path) {
    // With no '/' in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path is
    // used as the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    struct stat st {};
    // Each refusal names only the file, and a missing file gets its own wording.
    if (::stat(path.c_str(), &st) != 0)
        return fail(errno == ENOENT ? name + " does not exist" : name + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(name + " is not a regular file");
    if (st.st_size == 0) return fail(name + " is empty");
    if (static_cast<uint64_t>(st.st_size) > contract::read_limit::report)
        return fail(name + " is larger than " + size_text(contract::read_limit::report));
    auto report = contract::read_run_report_file(path.c_str());
    if (!report) return fail(name + ": " + report.error().reason);
    return std::move(*report);
}

namespace {

EventRead read_line(std::string_view line, uint64_t number) {
    auto event = contract::read_event_line(line);
    if (event) return {std::move(*event), {}};
    // An unknown type yields neither an event nor a problem, so callers pass over it silently.
    if (event.error().kind == contract::ReadError::Kind::unknown_type) return {};
    return {std::nullopt, "line " + std::to_string(number) + ": " + event.error().reason};
}

}  // namespace

std::vector<EventRead> EventLines::feed(std::string_view bytes) {
    constexpr size_t limit = contract::read_limit::line;
    std::vector<EventRead> lines;
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // The line number grows only at the start of a line: when nothing is pending and no
        // over-long line is being passed over.
        if (pending_.empty() && !skipping_) ++line_;
        // The limit applies to the accumulated line. A line that runs over it is reported once,
        // its buffer is freed, and its remaining bytes are dropped until its newline.
        if (!skipping_ && pending_.size() + piece.size() > limit) {
            lines.push_back({std::nullopt, "line " + std::to_string(line_) + ": longer than " +
                                               size_text(limit) + ", passed over"});
            pending_.clear();
            pending_.shrink_to_fit();
            skipping_ = true;
        }
        if (!skipping_) pending_.append(piece);
        // Without a newline, the piece stays pending for the next feed().
        if (end == std::string_view::npos) break;
        if (!skipping_) lines.push_back(read_line(pending_, line_));
        pending_.clear();
        // A newline ends any skipping, so the next line is read normally.
        skipping_ = false;
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<EventRead> EventLines::finish() {
    std::optional<EventRead> last;
    if (!pending_.empty() && !skipping_) last = read_line(pending_, line_);
    pending_.clear();
    skipping_ = false;
    return last;
}

std::vector<EventRead> read_event_file(const std::string& path) {
    std::vector<EventRead> events;
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // A file that cannot be opened gives no events and no problem.
    if (fd.fd < 0) return events;
    EventLines lines;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        // Both the end of the file and a read error stop reading; the lines read so far are kept.
        if (n <= 0) break;
        for (EventRead& e : lines.feed(std::string_view(buffer, static_cast<size_t>(n))))
            events.push_back(std::move(e));
    }
    // A last line with no newline is still parsed here.
    if (auto last = lines.finish()) events.push_back(std::move(*last));
    return events;
}

}  // namespace kestro::fleet
