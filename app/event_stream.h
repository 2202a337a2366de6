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

#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/fd.h"
#include "util/report.h"

namespace kestro {

class EventStream final : public Reporter {
   public:
    // Writes to `fd` (owned when `owned`); times count from `start_ms` on `clock`.
    EventStream(int fd, bool owned, Clock& clock, int32_t start_ms);
    ~EventStream() override;
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    void report(const Event& e) override;
    // Whether the stream has a line for the event: most events of a run are
    // the console's (info lines, the echo, the live line).
    static bool streamed(const Event& e);

    // The error of the first write that failed (errno), or 0. The stream
    // writes nothing more after one failed.
    int failed() const { return failed_; }

   private:
    void write_line(std::string_view line);

    int fd_;
    bool owned_;
    Clock& clock_;
    int32_t start_ms_;
    int failed_ = 0;
};

// The JSON object of one event, without its line end; empty for an event the
// stream leaves out.
std::string event_json(const Event& e, int64_t ms);

}  // namespace kestro
