// What a kestro_up run leaves for kestro-fleet, written by the contract's
// writer as kestro_up writes it: the lines of an event stream, read back
// through the fleet's reader, so that the fleet's tests see what a real run
// writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/events.h"
#include "fleet/run_files.h"

namespace kestro::test {

class RunLines {
   public:
    // The event, written `ms` after the run's start.
    RunLines& at(int64_t ms, const contract::Event& e) {
        text_ += contract::event_line(ms, e) + "\n";
        return *this;
    }
    // The lines, as kestro_up writes them.
    const std::string& text() const { return text_; }
    // The lines, read as the fleet reads them.
    std::vector<contract::EventLine> events() const {
        fleet::EventLines lines;
        std::vector<contract::EventLine> events;
        for (fleet::EventRead& e : lines.feed(text_)) {
            EXPECT_TRUE(e.event) << e.problem;
            if (e.event) events.push_back(std::move(*e.event));
        }
        return events;
    }

   private:
    std::string text_;
};

inline contract::Phase phase(event::Phase::Step step, std::string subject = {}) {
    return contract::Phase{step, std::move(subject), 0};
}

// A transfer's progress.
inline contract::Progress progress(std::string image, uint64_t bytes, uint64_t total,
                                   int retries = 0) {
    return contract::Progress{std::move(image), bytes, total, retries, bytes == total};
}

}  // namespace kestro::test
