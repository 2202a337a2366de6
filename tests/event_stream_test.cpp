// The event stream's lines (--events): each event's JSON object to the byte,
// and the stream writing exactly that line for each event as it comes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_stream.h"
#include "tests/support/fake_link.h"
#include "util/report.h"

namespace {

namespace event = kestro::event;
using kestro::ErrorKind;
using kestro::Level;
using Step = event::Phase::Step;

// Builds a progress event that is either a tenth mark or the final one, never both: with the
// defaults it is a tenth line of an unfinished transfer at zero retries.
event::Progress progress(std::string_view image, uint64_t bytes, std::optional<uint64_t> total,
                         int retries = 0, bool done = false) {
    event::Progress p;
    p.image = image;
    p.bytes = bytes;
    p.total = total;
    p.retries = retries;
    // tenth is the inverse of done, so every progress made here gets a line; the table of
    // terminal-only events clears tenth and sets live by hand to get one that has none.
    p.tenth = !done;
    p.done = done;
    return p;
}

// A node updated in `ms`, whose version after the update is `after`.
event::Node node(std::optional<std::string_view> after, int64_t ms) {
    // Every field but the version after and the duration is fixed, so the cases built from it
    // differ only in those two.
    event::Node n;
    n.name = "RLY2b";
    n.kind = 'B';
    n.address = 2;
    n.sub_address = 4;
    n.version_before = "RLY2b 1.03";
    n.target_version = "RLY2b 1.04";
    n.version_after = after;
    n.outcome = event::NodeOutcome::updated;
    n.attempts = 1;
    n.bytes_sent = 1623;
    // Milliseconds come out as seconds in the line: 1814 gives 1.814, 2000 gives 2, 7 gives 0.007
    // and 0 gives 0, as the table expects.
    n.ms = ms;
    return n;
}

// Every type of line, with texts that need escaping and the numbers at
// their edges.
TEST(EventJson, EachTypeToTheByte) {
    // Pairs an event with the exact line event_json must return for it at ms 7.
    struct Case {
        kestro::Event event;
        std::string line;
    };
    // The explicit length keeps all four bytes; the lone 0xFF is not valid UTF-8, and the expected
    // line holds U+FFFD in its place.
    const std::string_view invalid_utf8("bad\xFF", 4);
    // One counted signature with every field filled, and one not counted with only a reason; its
    // empty strings are expected as null in the line.
    const event::SignatureEntry two_signatures[] = {
        {"p.minisig", "A1", "r21 expires=2027-06-30", "2027-06-30", true, ""},
        {"p.qa.minisig", "", "", "", false, "no signature file"}};
    // The table shows several mappings: an empty optional or empty text becomes null, a message's
    // trailing newline is dropped, a message without a cause gets one from its kind (gateway error
    // gives gateway_error, node error gives version_query_failed), the start event's last field
    // never appears, and each phase step carries only its own field (image, version, nodes, name
    // or node).
    const Case cases[] =
        {
            {event::Start{"update", "pkg/v21.dax", "telnet", "127.0.0.1:2323",
                          "2026-12-17T05:01:02Z", std::nullopt, ""},
             R"({"ms":7,"type":"start","mode":"update","package":"pkg/v21.dax","link":{"kind":"telnet","address":"127.0.0.1:2323","line":null},"started":"2026-12-17T05:01:02Z"})"},
            {event::Start{"view", "v21.dax", "rfc2217", "rfc2217://ds1:7001",
                          "2026-12-17T05:01:02Z", event::LineUsed{57600, "none"},
                          "/etc/kestro/kestro.toml"},
             R"({"ms":7,"type":"start","mode":"view","package":"v21.dax","link":{"kind":"rfc2217","address":"rfc2217://ds1:7001","line":{"baud":57600,"flow":"none"}},"started":"2026-12-17T05:01:02Z"})"},
            {event::Package{13659, std::nullopt},
             R"({"ms":7,"type":"package","size":13659,"sha256":null})"},
            {event::Package{1, "ab01"}, R"({"ms":7,"type":"package","size":1,"sha256":"ab01"})"},
            {event::Signature{},
             R"({"ms":7,"type":"signature","state":"not_checked","key_id":null,"trusted_comment":null,"reason":null,"signatures":[]})"},
            {event::Signature{event::Signature::State::refused, "", "", "key \"X\" unknown", {}},
             R"({"ms":7,"type":"signature","state":"refused","key_id":null,"trusted_comment":null,"reason":"key \"X\" unknown","signatures":[]})"},
            {event::Signature{event::Signature::State::verified, "A1", "r21 expires=2027-06-30", "",
                              two_signatures},
             R"({"ms":7,"type":"signature","state":"verified","key_id":"A1","trusted_comment":"r21 expires=2027-06-30","reason":null,"signatures":[{"file":"p.minisig","key_id":"A1","trusted_comment":"r21 expires=2027-06-30","expires":"2027-06-30","counted":true,"reason":null},{"file":"p.qa.minisig","key_id":null,"trusted_comment":null,"expires":null,"counted":false,"reason":"no signature file"}]})"},
            {event::Message{Level::error, ErrorKind::gateway, "busy\n",
                            kestro::Cause::console_busy},
             R"({"ms":7,"type":"error","kind":"gateway","cause":"console_busy","message":"busy"})"},
            {event::Message{Level::warning, ErrorKind::signature, "not checked\n"},
             R"({"ms":7,"type":"warning","kind":"signature","cause":"signature_refused","message":"not checked"})"},
            {event::Message{Level::error, ErrorKind::gateway, "tab\there \"q\" \\ \x01\n"},
             R"({"ms":7,"type":"error","kind":"gateway","cause":"gateway_error","message":"tab\there \"q\" \\ \u0001"})"},
            {event::Message{Level::error, ErrorKind::node, invalid_utf8},
             "{\"ms\":7,\"type\":\"error\",\"kind\":\"node\",\"cause\":\"version_query_"
             "failed\",\"message\":\"bad\uFFFD\"}"},
            {event::Phase{Step::unlock, {}, 0}, R"({"ms":7,"type":"phase","phase":"unlock"})"},
            {event::Phase{Step::controller, "gw-r2", 0},
             R"({"ms":7,"type":"phase","phase":"controller","image":"gw-r2"})"},
            {event::Phase{Step::protocol, {}, 2},
             R"({"ms":7,"type":"phase","phase":"protocol","version":2})"},
            {event::Phase{Step::inventory, {}, 3},
             R"({"ms":7,"type":"phase","phase":"inventory","nodes":3})"},
            {event::Phase{Step::configuration, {}, 0},
             R"({"ms":7,"type":"phase","phase":"configuration","name":null})"},
            {event::Phase{Step::configuration, "basic", 0},
             R"({"ms":7,"type":"phase","phase":"configuration","name":"basic"})"},
            {event::Phase{Step::node_verify, "TMPc", 0},
             R"({"ms":7,"type":"phase","phase":"node_verify","node":"TMPc"})"},
            {event::Phase{Step::start, {}, 0}, R"({"ms":7,"type":"phase","phase":"start"})"},
            {progress("gw-r2", 384, 3000),
             R"({"ms":7,"type":"progress","image":"gw-r2","bytes":384,"total":3000,"retries":0,"done":false})"},
            {progress("gw-r2", 3000, 3000, 2, true),
             R"({"ms":7,"type":"progress","image":"gw-r2","bytes":3000,"total":3000,"retries":2,"done":true})"},
            {progress("recv", 18446744073709551615u, std::nullopt, 2147483647),
             R"({"ms":7,"type":"progress","image":"recv","bytes":18446744073709551615,"total":null,"retries":2147483647,"done":false})"},
            {progress("odd \"name\"", 0, 1),
             R"({"ms":7,"type":"progress","image":"odd \"name\"","bytes":0,"total":1,"retries":0,"done":false})"},
            {node("RLY2b 1.04", 1814),
             R"({"ms":7,"type":"node","name":"RLY2b","kind":"B","address":2,"sub_address":4,"version_before":"RLY2b 1.03","target_version":"RLY2b 1.04","version_after":"RLY2b 1.04","result":"updated","cause":null,"downgrade":false,"attempts":1,"bytes_sent":1623,"seconds":1.814})"},
            {node(std::nullopt, 2000),
             R"({"ms":7,"type":"node","name":"RLY2b","kind":"B","address":2,"sub_address":4,"version_before":"RLY2b 1.03","target_version":"RLY2b 1.04","version_after":null,"result":"updated","cause":null,"downgrade":false,"attempts":1,"bytes_sent":1623,"seconds":2})"},
            {node("RLY2b 1.04", 7),
             R"({"ms":7,"type":"node","name":"RLY2b","kind":"B","address":2,"sub_address":4,"version_before":"RLY2b 1.03","target_version":"RLY2b 1.04","version_after":"RLY2b 1.04","result":"updated","cause":null,"downgrade":false,"attempts":1,"bytes_sent":1623,"seconds":0.007})"},
            {node("RLY2b 1.04", 0),
             R"({"ms":7,"type":"node","name":"RLY2b","kind":"B","address":2,"sub_address":4,"version_before":"RLY2b 1.03","target_version":"RLY2b 1.04","version_after":"RLY2b 1.04","result":"updated","cause":null,"downgrade":false,"attempts":1,"bytes_sent":1623,"seconds":0})"},
            {event::Node{"GWCa", 'A', 4294967295u, 0, "", std::nullopt, std::nullopt,
                         event::NodeOutcome::unknown, false, 0, 0, 120},
             R"({"ms":7,"type":"node","name":"GWCa","kind":"A","address":4294967295,"sub_address":0,"version_before":"","target_version":null,"version_after":null,"result":"unknown","cause":null,"downgrade":false,"attempts":0,"bytes_sent":0,"seconds":0.12})"},
            {event::Node{"GWCa", 'A', 1, 0, "GWCa 2.20", "GWCa 2.10", "GWCa 2.20",
                         event::NodeOutcome::held_back, true, 0, 0, 0},
             R"({"ms":7,"type":"node","name":"GWCa","kind":"A","address":1,"sub_address":0,"version_before":"GWCa 2.20","target_version":"GWCa 2.10","version_after":"GWCa 2.20","result":"held_back","cause":null,"downgrade":true,"attempts":0,"bytes_sent":0,"seconds":0})"},
            {event::End{0, event::Counts{3, 0, 0, 0, 0, 1, 1, 0}, 13751},
             R"({"ms":7,"type":"end","exit_status":0,"outcome":"done","cause":null,"totals":{"updated":3,"current":0,"failed":0,"unknown":0,"skipped":0,"held_back":1,"downgraded":1,"state_unknown":0},"seconds":13.751})"},
            {event::End{7, std::nullopt, 50, kestro::Cause::link_unusable},
             R"({"ms":7,"type":"end","exit_status":7,"outcome":"link unusable","cause":"link_unusable","totals":null,"seconds":0.05})"},
            {event::End{130, event::Counts{0, 1, 2, 3, 4, 0, 0, 5}, 1000,
                        kestro::Cause::interrupted},
             R"({"ms":7,"type":"end","exit_status":130,"outcome":"stopped","cause":"interrupted","totals":{"updated":0,"current":1,"failed":2,"unknown":3,"skipped":4,"held_back":0,"downgraded":0,"state_unknown":5},"seconds":1})"},
        };
    // Every case is serialized at the same ms, 7, and compared byte for byte.
    for (const Case& c : cases) EXPECT_EQ(kestro::event_json(c.event, 7), c.line);
}

// Numbers in decimal, at every number of digits and at the ends of their types.
TEST(EventJson, NumbersAtEveryLength) {
    // Besides zero and the two largest uint64 values, each power of ten p up to 10^18 adds p-1, p,
    // p+1 and a value with p's digit count, e.g. p=1000 gives 999, 1000, 1001 and 9800; 10^19
    // still fits in uint64, so the loop ends without wrapping.
    std::vector<uint64_t> values = {0, 18446744073709551615u, 18446744073709551614u};
    for (uint64_t p = 1; p <= 1000000000000000000u; p *= 10)
        values.insert(values.end(), {p - 1, p, p + 1, p * 9 + p / 10 * 8});
    for (uint64_t v : values) {
        event::Progress p = progress("img", v, v);
        // Halving keeps ms within int64 even for the largest uint64, whose half is exactly
        // INT64_MAX.
        EXPECT_EQ(kestro::event_json(p, static_cast<int64_t>(v / 2)),
                  R"({"ms":)" + std::to_string(v / 2) +
                      R"(,"type":"progress","image":"img","bytes":)" + std::to_string(v) +
                      R"(,"total":)" + std::to_string(v) + R"(,"retries":0,"done":false})");
    }
    // Retries at both ends of int and a few negatives, with a negative ms, must print as
    // std::to_string prints them.
    for (int retries : {-2147483647 - 1, -100, -1, 2147483647}) {
        EXPECT_EQ(kestro::event_json(progress("i", 1, 2, retries), -9),
                  R"({"ms":-9,"type":"progress","image":"i","bytes":1,"total":2,"retries":)" +
                      std::to_string(retries) + R"(,"done":false})");
    }
}

// What is for the terminal only has no line.
TEST(EventJson, TerminalEventsHaveNone) {
    // Info and notice messages, echoes, system errors, boot waits, the end of a live display and a
    // live progress line are all for the terminal, so none may produce a line.
    const kestro::Event none[] = {
        event::Message{Level::info, ErrorKind::none, "--- Loading\n"},
        event::Message{Level::notice, ErrorKind::none, "--- Summary\n"},
        event::Echo{'>'},
        event::SystemError{"/dev/ttyS9", 2},
        event::BootWait{3, 10},
        event::LiveEnd{},
        [] {
            // A live progress that is neither a tenth mark nor done, unlike the one the helper
            // makes.
            event::Progress p = progress("gw-r2", 128, 3000);
            p.tenth = false;
            p.live = true;
            return p;
        }(),
    };
    // streamed and event_json must agree: an event the stream skips also serializes to the empty
    // string.
    for (const kestro::Event& e : none) {
        EXPECT_FALSE(kestro::EventStream::streamed(e));
        EXPECT_EQ(kestro::event_json(e, 1), "");
    }
}

// A text goes in a line as it is, or escaped by the JSON library: whatever
// the length of the text and wherever in it the byte that needs escaping.
TEST(EventJson, TextsEscapedWhereverTheByteIs) {
    // Control bytes, quote, backslash, DEL and bytes that are not valid UTF-8 on their own; the
    // expected text comes from the JSON library whatever it does with each.
    const char needs_escape[] = {'\x00', '\x1F', '"', '\\', '\x7F', '\x80', '\xFF', '\n'};
    // Printable ASCII that must pass into the line unchanged.
    const char plain[] = {' ', '~', '!', '#', '[', ']', '\x21', 'A'};
    // Every length from 1 to 20 with the special byte at every position, so no chunked or fast
    // path can skip it.
    for (size_t len = 1; len <= 20; len++) {
        for (size_t at = 0; at < len; at++) {
            for (char c : needs_escape) {
                std::string text(len, 'a');
                text[at] = c;
                // Compact output, no ASCII escaping, and invalid UTF-8 replaced instead of
                // throwing, the same settings the lines themselves must follow.
                const std::string expected = nlohmann::json(text).dump(
                    -1, ' ', false, nlohmann::json::error_handler_t::replace);
                EXPECT_EQ(
                    kestro::event_json(event::Phase{Step::node_update, text, 0}, 1),
                    R"({"ms":1,"type":"phase","phase":"node_update","node":)" + expected + "}")
                    << len << " " << at << " " << int(c);
            }
            for (char c : plain) {
                std::string text(len, 'a');
                text[at] = c;
                // A plain text is expected verbatim between quotes.
                EXPECT_EQ(
                    kestro::event_json(event::Phase{Step::node_update, text, 0}, 1),
                    R"({"ms":1,"type":"phase","phase":"node_update","node":")" + text + "\"}");
            }
        }
    }
}

// The stream, fed a run's events as they come: after each one, the file
// holds that event's line and nothing more, the same line event_json gives,
// with the milliseconds since the start. The progress lines of one image
// keep the parts that stay (its name, its size); the table switches images,
// sizes and retries under them, and has names that need escaping or are
// longer than a line buffer.
TEST(EventStream, WritesEachLineAsItComes) {
    // Longer than a line buffer; the 700-byte line must still arrive whole in one read.
    const std::string long_name(700, 'n');
    // Short enough unescaped, but the quote and the control byte grow when escaped at the very
    // end.
    const std::string long_escaped = std::string(600, 'e') + "\"\x01";
    const std::string control_name(40, '\x01');  // short, but six times as long escaped
    // Two names one byte apart in length, alternated below so a line of one name follows a line of
    // the other.
    const std::string name_48(48, 'm');
    const std::string name_49(49, 'm');
    // Same length, different content: a stream that reused a prior line by length alone would
    // write the wrong name.
    const char same_length_a[] = "img-a";
    const char same_length_b[] = "img-b";
    // The second event built from this buffer sees it changed to img-z, so the stream must read
    // the name at each event, not keep what it saw before.
    std::string rewritten = "img-a";  // one buffer, the name changed in place
    // Events with no line (the echo) and a warning sit between progress lines, and totals switch
    // to unknown and back.
    const std::vector<kestro::Event> events = {
        event::Phase{Step::unlock, {}, 0},
        event::Echo{'>'},
        progress(same_length_a, 128, 1000),
        progress(same_length_a, 256, 1000, 1),
        progress(same_length_b, 256, 1000, 1),
        progress("xmg-b", 256, 1000, 1),
        progress(same_length_b, 256, 1000, 1),
        progress(same_length_b, 384, 2000, 1),
        progress(same_length_b, 512, std::nullopt, 3),
        progress(same_length_b, 640, 2000, 3),
        event::Message{Level::warning, ErrorKind::transfer, "block 5 sent again\n"},
        progress(rewritten, 128, 1000),
        [&] {
            // Changes the same buffer from img-a to img-z before the event is made.
            rewritten[4] = 'z';
            return kestro::Event(progress(rewritten, 256, 1000));
        }(),
        progress("odd \"name\"\t", 128, 300),
        progress(long_name, 128, 100000),
        progress(long_name, 100000, 100000, 0, true),
        progress(long_escaped, 128, 256),
        progress(control_name, 128, 256),
        progress(control_name, 256, 256),
        progress(name_48, 128, 256),
        progress(name_48, 256, 256),
        progress(name_49, 128, 256),
        progress(name_48, 256, 256),
        progress(same_length_a, 1000, 1000, 0, true),
        node("RLY2b 1.04", 1814),
        event::End{0, event::Counts{1, 0, 0, 0, 0}, 2000},
    };
    // Non-blocking, so a read after an event that wrote nothing returns at once instead of hanging
    // the test.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    fake::VirtualClock clock;
    // The stream's ms count from this instant, so the first event is at 37.
    const int32_t start = clock.now_ms();
    {
        kestro::EventStream stream(fds[1], true, clock, start);
        int64_t ms = 0;
        for (const kestro::Event& e : events) {
            // Each event is 37 ms after the last: the third is at 111, the tenth at 370.
            clock.advance_ms(37);
            ms += 37;
            stream.report(e);
            // One read of up to 4096 bytes must hold the whole line; a failed or empty read leaves
            // got empty.
            std::string got(4096, '\0');
            ssize_t n = read(fds[0], got.data(), got.size());
            got.resize(n < 0 ? 0 : static_cast<size_t>(n));
            const std::string line = kestro::event_json(e, ms);
            // An event without a line must leave the pipe empty, and one with a line must write it
            // and its newline, nothing more.
            EXPECT_EQ(got, line.empty() ? "" : line + "\n") << "event " << e.index();
        }
        // No write of the stream may have failed across all events.
        EXPECT_EQ(stream.failed(), 0);
    }
    // The stream was destroyed with the inner scope before the read end is closed.
    close(fds[0]);
}

// A transfer reads the clock when it counts the bytes, and its line carries
// that time, not the time the line was written; a line without it is timed
// when written. Milliseconds wrap at 32 bits.
TEST(EventStream, ProgressAtTheTimeItWasCounted) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    fake::VirtualClock clock;
    // Starts 500 ms below INT32_MAX, so the ms counter wraps during the cases below.
    const int32_t start = INT32_MAX - 500;
    {
        kestro::EventStream stream(fds[1], true, clock, start);
        const struct {
            std::optional<int32_t> at_ms;
            int64_t ms;
        } cases[] = {
            {start + 400, 400}, {static_cast<int32_t>(INT32_MIN + 99), 600}, {std::nullopt, 0}};
        for (const auto& c : cases) {
            event::Progress p = progress("img", 128, 1000);
            // With at_ms set, the line carries the time the bytes were counted; without it, the
            // time between start and the clock's now.
            p.at_ms = c.at_ms;
            const int64_t ms = c.at_ms ? c.ms : kestro::Clock::ms_between(start, clock.now_ms());
            stream.report(p);
            std::string got(4096, '\0');
            ssize_t n = read(fds[0], got.data(), got.size());
            got.resize(n < 0 ? 0 : static_cast<size_t>(n));
            // Each case's line, computed with the ms the stream should have used, must be all the
            // pipe holds.
            EXPECT_EQ(got, kestro::event_json(p, ms) + "\n");
        }
    }
    // The stream is gone with the inner scope before the read end closes.
    close(fds[0]);
}

}  // namespace
