// Fuzzes the readers of the event lines and the run report. The input is
// read both as one line and as a report. Whatever the input, the readers
// return a value or an error; a value read is written again and read back
// as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contract/events.h"
#include "contract/run_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace c = kestro::contract;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto line = c::read_event_line(input)) {
        const std::string text = c::event_line(*line);
        auto again = c::read_event_line(text);
        if (text.size() <= c::read_limit::line && (!again || !(*again == *line))) std::abort();
    }
    if (auto report = c::read_run_report(input)) {
        // Written indented, a report read from compact text may grow past the limit.
        const std::string text = c::run_report_text(*report);
        auto again = c::read_run_report(text);
        if (text.size() <= c::read_limit::report && (!again || !(*again == *report))) std::abort();
    }
    return 0;
}
