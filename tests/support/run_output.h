// What a kestro_up run leaves for kestro-fleet, written by kestro_up's own
// writers: the lines of its event stream (EventStream) read back through
// the fleet's reader, so that the fleet's tests see what a real run writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/event_stream.h"
#include "fleet/run_files.h"
#include "tests/support/fake_link.h"
#include "util/report.h"

namespace kestro::test {

class RunStream {
   public:
    RunStream() = default;
    RunStream(const RunStream&) = delete;
    RunStream& operator=(const RunStream&) = delete;

    // The event, written `ms` after the run's start.
    RunStream& at(int64_t ms, const Event& e) {
        clock_.set_us(base_us_ + ms * 1000);
        stream_.report(e);
        return *this;
    }
    // The lines written so far, as kestro_up wrote them.
    std::string text() {
        std::string all;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(pipe_.fds[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }
    // The lines written so far, read as the fleet reads them.
    std::vector<fleet::RunEvent> events() {
        fleet::EventLines lines;
        std::vector<fleet::RunEvent> events;
        for (fleet::EventRead& e : lines.feed(text())) {
            EXPECT_TRUE(e.event) << e.problem;
            if (e.event) events.push_back(std::move(*e.event));
        }
        return events;
    }

   private:
    // Made before the stream that writes into it.
    struct Pipe {
        int fds[2] = {-1, -1};
        Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
        ~Pipe() {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        Pipe(const Pipe&) = delete;
        Pipe& operator=(const Pipe&) = delete;
    } pipe_;
    static constexpr int64_t base_us_ = 1'000'000'000'000;
    fake::VirtualClock clock_{base_us_};
    EventStream stream_{pipe_.fds[1], false, clock_, clock_.now_ms()};
};

// The event of a phase entered.
inline event::Phase phase(event::Phase::Step step, std::string_view subject = {}) {
    return event::Phase{step, subject, 0};
}

// A transfer's progress, due for the stream.
inline event::Progress progress(std::string_view image, uint64_t bytes, uint64_t total,
                                int retries = 0) {
    event::Progress p;
    p.image = image;
    p.bytes = bytes;
    p.total = total;
    p.retries = retries;
    p.tenth = true;
    p.done = bytes == total;
    return p;
}

}  // namespace kestro::test
