// The event stream of a run (--events FILE): what the run does, as JSON
// Lines, one object per event, each written and flushed as it happens, so
// that a program watching the run (kestro-fleet's live view, a dashboard)
// reads each before the run's next step. Every object has "ms", the
// milliseconds since the start of the run, and "type"; the fields of each
// type are in doc/event-stream.schema.json.
//
// Not every event is written: the operator's info lines, the console's echo
// and the live line are for the terminal. Warnings and errors are, with
// their kind; the progress of a transfer at each tenth of the image and at
// its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/clock.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/report.h"

namespace kestro {

class EventStream final : public Reporter {
   public:
    // Writes to `fd` (owned when `owned`); times count from `start_ms` on
    // `clock`. A reader that takes nothing is waited for at most
    // `wait_limit_ms` at a time (read at each wait: the setting it refers to
    // may change while the stream is open), and a stop requested before a
    // line begins to go out throws RunAbort::interrupted (util/file.h,
    // write_all).
    EventStream(int fd, bool owned, Clock& clock, int32_t start_ms,
                const int32_t& wait_limit_ms = WriteWait::default_limit_ms);
    ~EventStream() override;
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Most events of a run are the console's and are looked at here only:
    // the check is inline, the line built out of line. Progress, most of
    // the lines, goes its own way.
    void report(const Event& e) override {
        if (const auto* p = std::get_if<event::Progress>(&e)) {
            if (p->tenth || p->done) write_progress(*p);
        } else if (streamed(e)) {
            write_event(e);
        }
    }
    // Whether the stream has a line for the event: most events of a run are
    // the console's (info lines, the echo, the live line).
    static bool streamed(const Event& e) {
        if (const auto* m = std::get_if<event::Message>(&e))
            return m->level == Level::warning || m->level == Level::error;
        if (const auto* p = std::get_if<event::Progress>(&e)) return p->tenth || p->done;
        return (terminal_only >> e.index() & 1) == 0;
    }

    // The error of the first write that failed (errno; ETIMEDOUT for a
    // reader that took nothing within the wait limit), or 0. The stream
    // writes nothing more after one failed.
    int failed() const { return failed_; }

   private:
    // The events that are the terminal's alone, as bits by their place in Event.
    template <typename T>
    static constexpr uint32_t bit = uint32_t{1} << Event(std::in_place_type<T>).index();
    static constexpr uint32_t terminal_only =
        bit<event::Echo> | bit<event::SystemError> | bit<event::BootWait> | bit<event::LiveEnd>;

    int32_t elapsed_ms();
    void write_event(const Event& e);
    void write_progress(const event::Progress& p);
    void write_line(std::string_view line);

    int fd_;
    bool owned_;
    Clock& clock_;
    int32_t start_ms_;
    const int32_t& wait_limit_ms_;
    int failed_ = 0;

    // The parts of a progress line that stay the same while one image goes
    // out (ten lines or more each), put together once: from the type to
    // the key of the bytes, and from the total to the key of the retries.
    // Held for an image name of up to 48 bytes, which is more than any
    // package has; a longer one has its lines built in full.
    struct ProgressParts {
        bool holds(const event::Progress& p) const;
        void put_together(const event::Progress& p);

        bool usable = false;  // the parts are those of image and total
        char image[48] = {};
        size_t image_len = 0;
        bool has_total = false;
        uint64_t total = 0;
        char head[96] = {};  // ',"type":"progress","image":"NAME","bytes":'
        size_t head_len = 0;
        char tail[48] = {};  // ',"total":N,"retries":'
        size_t tail_len = 0;
    };
    ProgressParts progress_;
};

// The JSON object of one event, without its line end; empty for an event the
// stream leaves out.
std::string event_json(const Event& e, int64_t ms);

}  // namespace kestro
