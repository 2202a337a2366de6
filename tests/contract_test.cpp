// The contract between kestro_up and its readers: every event line and the
// run report read back as they were written, and the readers' refusals of
// what no writer of theirs produces, each with the key at fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/events.h"
#include "contract/run_report.h"
#include "tests/support/process.h"

namespace {

namespace c = kestro::contract;
using kestro::Cause;
using kestro::ErrorKind;
using Kind = c::ReadError::Kind;
using Step = kestro::event::Phase::Step;
using State = kestro::event::Signature::State;
using Outcome = kestro::event::NodeOutcome;

// Builds a node event with every optional field set; the tests copy it and change single fields to
// cover absent and edge values.
c::Node node_line() {
    c::Node n;
    n.name = "RLY2b";
    n.kind = 'B';
    n.address = 2;
    n.sub_address = 4;
    n.version_before = "RLY2b 1.03";
    n.target_version = "RLY2b 1.04";
    n.version_after = "RLY2b 1.04";
    n.result = Outcome::updated;
    n.attempts = 1;
    n.bytes_sent = 1623;
    n.ms = 1814;
    return n;
}

// Each type of line, its optional parts present and absent, texts that need
// escaping and numbers at the edges of what the reader takes.
TEST(ContractEvents, EachTypeReadsBackAsWritten) {
    // The reader's byte limit is used both as the largest byte count and as the largest `ms`
    // below, so each event also round-trips with numbers at the edge of what the reader takes.
    const int64_t max_bytes = c::read_limit::bytes;
    // The failed copy clears both optional versions, so the writer must leave them out and the
    // reader must give them back as absent; `address` at UINT32_MAX and `ms` at 0 test the ends of
    // their ranges.
    c::Node failed = node_line();
    failed.result = Outcome::failed;
    failed.cause = Cause::node_image_refused;
    failed.target_version.reset();
    failed.version_after.reset();
    failed.address = UINT32_MAX;
    failed.ms = 0;
    // The name holds a tab, quotes, a backslash, the control byte 0x01 and a non-ASCII UTF-8
    // sequence, each of which the writer must escape or pass through so that the reader gets the
    // same bytes back.
    c::Node odd = node_line();
    odd.name = "tab\there \"q\" \\ \x01 \xC3\xA9";
    odd.kind = '%';
    odd.downgrade = true;
    odd.ms = 7;
    // Holds every event alternative at least once, with its optional parts both present and
    // absent, including `Phase` for each step and `End` with and without totals.
    const c::Event events[] = {
        c::Start{"update", "pkg/v21.dax", "telnet", "127.0.0.1:2323", std::nullopt,
                 "2026-12-17T05:01:02Z"},
        c::Start{"view", "v21.dax", "rfc2217", "rfc2217://ds1:7001", c::SerialLine{57600, "none"},
                 "2026-12-17T05:01:02Z"},
        c::Package{13659, std::nullopt},
        c::Package{static_cast<uint64_t>(max_bytes), std::string(64, 'a')},
        c::Signature{},
        c::Signature{State::verified, "A1B2", "timestamp:1 file:v21.dax", std::nullopt},
        c::Signature{State::refused, std::nullopt, std::nullopt, "key \"X\" unknown"},
        c::Phase{Step::unlock, "", 0},
        c::Phase{Step::controller, "gw-r2", 0},
        c::Phase{Step::controller_found, "gw-r2", 0},
        c::Phase{Step::protocol, "", 2},
        c::Phase{Step::inventory, "", 3},
        c::Phase{Step::configuration, "", 0},
        c::Phase{Step::configuration, "basic", 0},
        c::Phase{Step::node_update, "TMPc", 0},
        c::Phase{Step::node_verify, "TMPc", 0},
        c::Phase{Step::reset, "", 0},
        c::Phase{Step::leave, "", 0},
        c::Phase{Step::start, "", 0},
        c::Progress{"gw-r2", 384, 3000, 0, false},
        c::Progress{"gw-r2", 3000, 3000, 2, true},
        c::Progress{"recv", static_cast<uint64_t>(max_bytes), std::nullopt, 1000000, false},
        node_line(),
        failed,
        odd,
        c::Problem{true, ErrorKind::gateway, Cause::console_busy, "busy"},
        c::Problem{false, ErrorKind::signature, Cause::signature_refused, "not checked"},
        c::Problem{true, ErrorKind::memory, Cause::out_of_memory, std::string(2047, 'x')},
        c::End{0, "done", Cause::none, c::Totals{3, 0, 0, 0, 0, 1, 1, 0}, 13751},
        c::End{7, "link unusable", Cause::link_unusable, std::nullopt, 50},
        c::End{130, "stopped", Cause::interrupted, c::Totals{0, 1, 2, 3, 4, 0, 0, 5}, 1000},
    };
    // Collects every event for the whole-stream check, each tagged with its position as its `ms`.
    std::vector<c::EventLine> stream;
    for (const c::Event& e : events) {
        // `stream.size()` is read before the push, so the tags run 0, 1, 2, and so on.
        stream.push_back({static_cast<int64_t>(stream.size()), e});
        // Each event is also written with `ms` 0, 7 and the byte limit. Reading it back must give
        // an equal line, and writing that result again must give the same text byte for byte. The
        // appended "\n" shows that the reader accepts the newline a stream puts after each line.
        for (int64_t ms : {int64_t{0}, int64_t{7}, max_bytes}) {
            const c::EventLine line{ms, e};
            const std::string text = c::event_line(line);
            auto back = c::read_event_line(text + "\n");
            ASSERT_TRUE(back.ok()) << text << ": " << back.error().reason;
            EXPECT_EQ(*back, line) << text;
            EXPECT_EQ(c::event_line(*back), text);
        }
    }
    // A whole stream, line by line.
    const std::string text = c::event_stream_text(stream);
    // `at` walks the stream text; each line is cut at its '\n' and read without it.
    size_t at = 0;
    for (const c::EventLine& line : stream) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        auto back = c::read_event_line(std::string_view(text).substr(at, end - at));
        ASSERT_TRUE(back.ok()) << back.error().reason;
        EXPECT_EQ(*back, line);
        at = end + 1;
    }
    // After the last expected line, `at` must sit exactly at the end: each line ends in one
    // newline and nothing follows the last.
    EXPECT_EQ(at, text.size());
}

// A run report, in full and as bare as one of a run stopped before its
// package was read.
TEST(ContractReport, ReadsBackAsWritten) {
    // Every field of the record is set, so the writer and the reader must carry all of them.
    c::RunRecord full;
    full.tool_build = "Dec 17 2026 05:01:02";
    full.started_utc = "2026-12-17T05:01:02Z";
    full.mode = "update";
    full.package_path = "v21.dax";
    full.package_size = 13659;
    full.package_sha256 = std::string(64, 'f');
    full.signature = "verified";
    full.signature_key_id = "A1B2";
    full.trusted_comment = "comment \"q\"";
    full.link_kind = "rfc2217";
    full.link_address = "rfc2217://ds1:7001";
    full.line_baud = 115200;
    full.line_flow = "rtscts";
    full.policy_file = "/etc/kestro/kestro.toml";
    full.controller = "gw-r2";
    full.protocol_version = 2;
    full.configuration = "basic";
    full.inventory_read = true;
    // The third node has all its versions absent and both addresses at UINT32_MAX, the widest
    // values the report must keep.
    full.nodes = {
        {"GWCa", 'A', 1, 0, "GWCa 2.00", "GWCa 2.10", "GWCa 2.10", Outcome::updated, false, 1, 3100,
         4.25, Cause::none},
        {"RLY2b", 'B', 2, 4, "RLY2b 1.03", "RLY2b 1.04", std::nullopt, Outcome::failed, false, 3, 0,
         0.1, Cause::node_no_answer},
        {"?x", '?', UINT32_MAX, UINT32_MAX, std::nullopt, std::nullopt, std::nullopt,
         Outcome::unknown, true, 0, 0, 0, Cause::none},
    };
    full.exit_status = 3;
    full.outcome = "failed";
    full.error = "node RLY2b never answered";
    full.cause = Cause::node_no_answer;
    full.elapsed_s = 13.751;

    // Only four fields are set and the rest keep their defaults, as in a run stopped before its
    // package was read.
    c::RunRecord bare;
    bare.package_path = "missing.dax";
    bare.exit_status = 130;
    bare.outcome = "stopped";
    bare.cause = Cause::interrupted;

    // Both records must read back equal, and the text written again from what was read must match
    // the first text exactly.
    for (const c::RunRecord& r : {full, bare}) {
        const std::string text = c::run_report_text(r);
        auto back = c::read_run_report(text);
        ASSERT_TRUE(back.ok()) << back.error().reason;
        EXPECT_EQ(*back, r);
        EXPECT_EQ(c::run_report_text(*back), text);
    }
    // Totals are derived from the node list, not from stored counts. The three outcomes above
    // (updated, failed, unknown) give the value pinned below.
    const c::Totals t = c::totals(full);
    EXPECT_EQ(t, (c::Totals{1, 0, 1, 1, 0, 0, 0, 0}));
}

// From a file, and the file's own failures.
TEST(ContractReport, ReadsAFile) {
    // `TempDir` gives a scratch directory, so files can be written and then read by path.
    proc::TempDir dir;
    c::RunRecord r;
    r.package_path = "v21.dax";
    dir.write("run.json", c::run_report_text(r));
    auto back = c::read_run_report_file(dir.file("run.json").c_str());
    ASSERT_TRUE(back.ok()) << back.error().reason;
    EXPECT_EQ(*back, r);

    // A path that was never written must fail as a file error, not as a parse error.
    auto none = c::read_run_report_file(dir.file("none.json").c_str());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, Kind::file);
    // Spaces alone, one byte past the report limit, are refused as too large: size is checked
    // whatever the content.
    dir.write("big.json", std::string(c::read_limit::report + 1, ' '));
    auto big = c::read_run_report_file(dir.file("big.json").c_str());
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind, Kind::too_large);
}

// `nested(2)` gives "[[]]"; the brackets are balanced, so only their depth can make the text fail.
std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Objects in objects, unclosed.
std::string deep_objects(size_t depth) {
    // `deep_objects(2)` gives {"a":{"a": and never closes it, so the depth refusal the cases
    // expect must come before the reader finds the text cut short.
    std::string text;
    for (size_t i = 0; i < depth; i++) text += "{\"a\":";
    return text;
}

// A line with `key` set to `value` (raw JSON) in an otherwise good line.
std::string progress_with(std::string_view key, std::string_view value) {
    // Starts from a good progress line as written by `event_line`. It ends in '}' and has no
    // newline, which the insert below relies on.
    std::string line = c::event_line(0, c::Progress{"img", 128, 1024, 0, false});
    const std::string k = "\"" + std::string(key) + "\":";
    const size_t at = line.find(k);
    // A key not in the line is added just before the closing '}'.
    if (at == std::string::npos) {
        line.insert(line.size() - 1, "," + k + std::string(value));
        return line;
    }
    // The old value runs up to the next ',' or '}'. This works because the progress values written
    // here are scalars without commas. For example, with key "bytes", the 128 is replaced by
    // `value`.
    const size_t from = at + k.size();
    const size_t to = line.find_first_of(",}", from);
    return line.replace(from, to - from, value);
}

// What no writer of this contract produces, refused with its kind and the
// key at fault.
TEST(ContractEvents, RefusesWhatNoWriterWrites) {
    // The base for the padded and deepened lines below; it must itself read.
    const std::string good = c::event_line(0, c::Progress{"img", 128, 1024, 0, false});
    // The padding string alone is as long as the line limit, so with the rest of the line it
    // passes the limit and is refused as too large.
    std::string long_line = good;
    long_line.insert(long_line.size() - 1,
                     ",\"pad\":\"" + std::string(c::read_limit::line, 'p') + "\"");
    // With the enclosing object, 31 arrays make 32 levels, which read; 33 arrays make 34 levels
    // and are refused.
    std::string deep = good;
    deep.insert(deep.size() - 1, ",\"x\":" + nested(33));
    std::string shallow_enough = good;
    shallow_enough.insert(shallow_enough.size() - 1, ",\"x\":" + nested(31));
    // Each case has a line, the kind of refusal (absent when the line must read) and a part of the
    // reason. The reason names the key at fault, with nested keys joined by dots. An unknown key
    // such as `future_key` is read past even when it holds an object. A lone 0xFF byte is not
    // valid UTF-8 and is refused as not JSON.
    const struct {
        std::string line;
        std::optional<Kind> kind;  // none: read
        std::string reason;        // a part of it
    } cases[] = {
        {good, std::nullopt, ""},
        {shallow_enough, std::nullopt, ""},
        {progress_with("future_key", "{\"a\":[1,2]}"), std::nullopt, ""},
        {long_line, Kind::too_large, "more than 64 KiB"},
        {deep, Kind::too_deep, "32 levels"},
        {nested(30000), Kind::too_deep, "32 levels"},
        {deep_objects(10000), Kind::too_deep, "32 levels"},
        {good.substr(0, good.size() - 1), Kind::not_json, ""},
        {good.substr(0, 20), Kind::not_json, ""},
        {"", Kind::not_json, ""},
        {good + good, Kind::not_json, ""},
        {"[1]", Kind::wrong_type, "expected an object"},
        {"{\"type\":\"progress\"}", Kind::missing, "ms: missing"},
        {progress_with("ms", "-1"), Kind::out_of_range, "ms: out of range"},
        {progress_with("type", "1"), Kind::wrong_type, "type: expected a string"},
        {progress_with("type", "\"telemetry\""), Kind::unknown_type, "telemetry"},
        {progress_with("image", "null"), Kind::wrong_type, "image: expected a string"},
        {progress_with("bytes", "\"128\""), Kind::wrong_type, "bytes: expected an integer"},
        {progress_with("bytes", "1.5"), Kind::wrong_type, "bytes: expected an integer"},
        {progress_with("bytes", "-1"), Kind::out_of_range, "bytes: out of range"},
        {progress_with("bytes", "9007199254740993"), Kind::out_of_range, "bytes: out of range"},
        {progress_with("bytes", "9223372036854775807"), Kind::out_of_range, "bytes: out of range"},
        {progress_with("bytes", "18446744073709551615"), Kind::out_of_range, "bytes: out of range"},
        {progress_with("bytes", "18446744073709551616"), Kind::out_of_range, "bytes: out of range"},
        {progress_with("bytes", "1e300"), Kind::out_of_range, "bytes: out of range"},
        {progress_with("total", "-5"), Kind::out_of_range, "total: out of range"},
        {progress_with("retries", "2147483648"), Kind::out_of_range, "retries: out of range"},
        {progress_with("done", "1"), Kind::wrong_type, "done: expected true or false"},
        {progress_with("done", "null"), Kind::wrong_type, "done: expected true or false"},
        {"{\"ms\":1,\"type\":\"start\",\"mode\":5}", Kind::wrong_type, "mode: expected a string"},
        {"{\"ms\":1,\"type\":\"start\",\"mode\":\"update\",\"package\":\"p\",\"link\":{\"kind\":"
         "\"serial\",\"address\":\"/dev/ttyS0\",\"line\":{\"baud\":-1,\"flow\":\"none\"}},"
         "\"started\":\"x\"}",
         Kind::out_of_range, "link.line.baud: out of range"},
        {"{\"ms\":1,\"type\":\"start\",\"mode\":\"update\",\"package\":\"p\",\"link\":[]}",
         Kind::wrong_type, "link: expected an object"},
        {"{\"ms\":1,\"type\":\"phase\",\"phase\":\"dance\"}", Kind::bad_value, "phase: unknown"},
        {"{\"ms\":1,\"type\":\"phase\",\"phase\":\"inventory\",\"nodes\":-3}", Kind::out_of_range,
         "nodes: out of range"},
        {"{\"ms\":1,\"type\":\"phase\",\"phase\":\"node_update\"}", Kind::missing, "node: missing"},
        {"{\"ms\":1,\"type\":\"error\",\"kind\":\"gateway\",\"cause\":\"bad_luck\",\"message\":"
         "\"m\"}",
         Kind::bad_value, "cause: unknown word 'bad_luck'"},
        {"{\"ms\":1,\"type\":\"error\",\"kind\":\"none\",\"message\":\"m\"}", Kind::bad_value,
         "kind: unknown"},
        {"{\"ms\":1,\"type\":\"end\",\"exit_status\":256,\"outcome\":\"done\",\"totals\":null,"
         "\"seconds\":1}",
         Kind::out_of_range, "exit_status: out of range"},
        {"{\"ms\":1,\"type\":\"end\",\"exit_status\":0,\"outcome\":\"done\",\"totals\":{"
         "\"updated\":-1},\"seconds\":1}",
         Kind::out_of_range, "totals.updated: out of range"},
        {"{\"ms\":1,\"type\":\"end\",\"exit_status\":0,\"outcome\":\"done\",\"totals\":null,"
         "\"seconds\":-0.5}",
         Kind::out_of_range, "seconds: out of range"},
        {"{\"ms\":1,\"type\":\"end\",\"exit_status\":0,\"outcome\":\"done\",\"totals\":null,"
         "\"seconds\":1e300}",
         Kind::out_of_range, "seconds: out of range"},
        {"{\"ms\":1,\"type\":\"node\",\"name\":\"n\",\"kind\":\"AB\"}", Kind::bad_value,
         "kind: expected one character"},
        {"{\"ms\":1,\"type\":\"package\",\"size\":1,\"sha256\":\"\xFF\"}", Kind::not_json, ""},
    };
    // Each case is read on its own; lines that must read are only checked as read, not compared.
    for (const auto& tc : cases) {
        auto got = c::read_event_line(tc.line);
        // Only the first 160 characters are shown in failure messages, so the 30000-level and
        // padded lines do not flood the output.
        const std::string shown = tc.line.substr(0, 160);
        if (!tc.kind) {
            EXPECT_TRUE(got.ok()) << shown << ": " << got.error().reason;
            continue;
        }
        // `ASSERT` stops the case here, so `error()` below is only used on a failed read.
        ASSERT_FALSE(got.ok()) << shown;
        EXPECT_EQ(got.error().kind, *tc.kind) << shown << ": " << got.error().reason;
        // The expected reason is matched as a part, and the empty string matches any reason, so
        // cases with "" check only the kind.
        EXPECT_NE(got.error().reason.find(tc.reason), std::string::npos)
            << shown << ": " << got.error().reason;
    }
}

// A line of an earlier release, without the cause of a warning or a node:
// the kind's own cause, and none.
TEST(ContractEvents, LinesWithoutCause) {
    // A warning with no `cause` key reads back with the cause of its kind: `transfer` gives
    // `node_transfer_failed`.
    auto warning = c::read_event_line(
        R"({"ms":3,"type":"warning","kind":"transfer","message":"block 5 sent again"})");
    ASSERT_TRUE(warning.ok()) << warning.error().reason;
    EXPECT_EQ(std::get<c::Problem>(warning->event),
              (c::Problem{false, ErrorKind::transfer, Cause::node_transfer_failed,
                          "block 5 sent again"}));
    // A `cause` given as null is treated like a missing one, so the `link` kind gives `link_lost`.
    auto error = c::read_event_line(
        R"({"ms":3,"type":"error","kind":"link","cause":null,"message":"gone"})");
    ASSERT_TRUE(error.ok()) << error.error().reason;
    // The writer also fills in the kind's cause when the event's cause is `none`, so such a line
    // never goes out without a cause.
    EXPECT_EQ(std::get<c::Problem>(error->event).cause, Cause::link_lost);
    // Written without a cause, a problem has its kind's.
    EXPECT_EQ(c::event_line(1, c::Problem{true, ErrorKind::link, Cause::none, "gone"}),
              R"({"ms":1,"type":"error","kind":"link","cause":"link_lost","message":"gone"})");
}

// The report's refusals, nested keys named by their path.
TEST(ContractReport, RefusesWhatNoWriterWrites) {
    // One node is enough for the `nodes[0]` paths the cases below name.
    c::RunRecord r;
    r.nodes.push_back({"GWCa", 'A', 1, 0, "GWCa 2.00", "GWCa 2.10", "GWCa 2.10", Outcome::updated,
                       false, 1, 3100, 4.25, Cause::none});
    const std::string good = c::run_report_text(r);
    // Replaces only the first match in the good text. `from` must be spelled exactly as the writer
    // prints it, with a space after each colon, or the `EXPECT_NE` flags the case.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // The nesting goes in just before the last '}', inside the top object, far beyond the 32-level
    // limit.
    std::string deep = good;
    deep.insert(deep.rfind('}'), ",\"x\":" + nested(100000));
    const struct {
        std::string text;
        Kind kind;
        std::string reason;
    } cases[] = {
        {deep, Kind::too_deep, "32 levels"},
        {std::string(c::read_limit::report + 1, ' '), Kind::too_large, "more than 4 MiB"},
        {good.substr(0, good.size() / 2), Kind::not_json, ""},
        {replaced("\"schema_version\": 1", "\"schema_version\": 2"), Kind::unsupported,
         "schema_version: version 2"},
        {replaced("\"schema_version\": 1", "\"schema_version\": \"1\""), Kind::wrong_type,
         "schema_version: expected an integer"},
        {replaced("\"mode\": \"update\"", "\"mode\": null"), Kind::wrong_type,
         "mode: expected a string"},
        {replaced("\"name\": \"kestro_up\"", "\"name\": \"other\""), Kind::bad_value, "tool.name"},
        {replaced("\"attempts\": 1", "\"attempts\": 1e3"), Kind::wrong_type,
         "nodes[0].attempts: expected an integer"},
        {replaced("\"bytes_sent\": 3100", "\"bytes_sent\": 9223372036854775807"),
         Kind::out_of_range, "nodes[0].bytes_sent: out of range"},
        {replaced("\"result\": \"updated\"", "\"result\": \"flashed\""), Kind::bad_value,
         "nodes[0].result"},
        {replaced("\"state\": \"not_loaded\"", "\"state\": \"maybe\""), Kind::bad_value,
         "package.signature.state"},
        {replaced("\"updated\": 1", "\"updated\": 2000000"), Kind::out_of_range,
         "totals.updated: out of range"},
        {replaced("\"exit_status\": 0", "\"exit_status\": -1"), Kind::out_of_range,
         "exit_status: out of range"},
        {replaced("\"nodes\": [", "\"nodes\": [1,"), Kind::wrong_type,
         "nodes[0]: expected an object"},
        {replaced("\"inventory_read\": false", "\"inventory_read\": 0"), Kind::wrong_type,
         "inventory_read: expected true or false"},
        {replaced("\"elapsed_seconds\": 0.0", "\"elapsed_seconds\": -1"), Kind::out_of_range,
         "elapsed_seconds: out of range"},
    };
    // Every report case must be refused, with the kind given and a reason that contains the
    // expected path or words.
    for (const auto& tc : cases) {
        auto got = c::read_run_report(tc.text);
        ASSERT_FALSE(got.ok()) << tc.reason;
        EXPECT_EQ(got.error().kind, tc.kind) << tc.reason << ": " << got.error().reason;
        EXPECT_NE(got.error().reason.find(tc.reason), std::string::npos) << got.error().reason;
    }
    // Keys it does not know, and keys that may be null left out.
    std::string later = replaced("\"schema_version\": 1,", "\"schema_version\": 1, \"new\": [{}],");
    // The removed text includes the trailing comma, so the JSON stays valid. A key that may be
    // null can be left out and reads as unset, as it was in `r`.
    auto read = c::read_run_report(replaced("\"policy_file\": null,", ""));
    ASSERT_TRUE(read.ok()) << read.error().reason;
    EXPECT_EQ(*read, r);
    // The unknown key is skipped whole, nested values included.
    read = c::read_run_report(later);
    ASSERT_TRUE(read.ok()) << read.error().reason;
    EXPECT_EQ(*read, r);
}

}  // namespace
