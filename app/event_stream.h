// The event stream of a run (--events FILE): what the run does, as JSON
// Lines, one object per event, each written and flushed as it happens, so
// that a program watching the run (kestro-fleet's live view, a dashboard)
// reads each before the run's next step. The lines are those of the
// contract layer (contract/events.h, doc/event-stream.schema.json): this
// file picks the run's events that have one and turns them into its values.
//
// Not every event is written: the operator's info lines, the console's echo
// and the live line are for the terminal. Warnings and errors are, with
// their kind; the progress of a transfer at each tenth of the image and at
// its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "contract/events.h"
#include "util/clock.h"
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

    void report(const Event& e) override;
    // Whether the stream has a line for the event: most events of a run are
    // the console's (info lines, the echo, the live line).
    static bool streamed(const Event& e);

    // The error of the first write that failed (errno; ETIMEDOUT for a
    // reader that took nothing within the wait limit), or 0. The stream
    // writes nothing more after one failed.
    int failed() const { return failed_; }

   private:
    int fd_;
    bool owned_;
    Clock& clock_;
    int32_t start_ms_;
    const int32_t& wait_limit_ms_;
    int failed_ = 0;
};

// The contract's value of an event the stream has a line for; none for one
// it leaves out.
std::optional<contract::Event> stream_event(const Event& e);

// The JSON object of one event, without its line end; empty for an event the
// stream leaves out.
std::string event_json(const Event& e, int64_t ms);

}  // namespace kestro
