// Fuzzes the reading of command lines: the input is the arguments, each
// ended by a NUL byte. The shared reader must account for every argument,
// and kestro_up's and kestro-fleet's parses must end with a result they can
// show: a run, or a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "app/options.h"
#include "fleet/options.h"
#include "util/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs over 4096 bytes are passed over.
    if (size > 1 << 12) return 0;
    std::vector<std::string> texts;
    std::string current;
    // Each NUL byte ends an argument; bytes after the last NUL are dropped, because current is
    // never pushed after the loop.
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    std::vector<const char*> args;
    // The c_str pointers hold because texts does not change from here on.
    for (const std::string& t : texts) args.push_back(t.c_str());
    const std::span<const char* const> span(args);

    using Kind = kestro::ArgumentItem::Kind;
    // Four options: one with a short and a long name, one with both and its flags set true, one
    // long-only, and one whose long name is the single letter d.
    const kestro::OptionSpec table[] = {{0, 'a', "alpha"},
                                        {1, 'b', "beta", true, true},
                                        {2, 0, "gamma", true},
                                        {3, 0, "d", false, true}};
    // Reads the same arguments twice: in the default style and in one whose first two fields are
    // true and false.
    for (const kestro::CommandLineStyle style :
         {kestro::CommandLineStyle{}, kestro::CommandLineStyle{true, false}}) {
        kestro::CommandLineReader reader(span, table, style);
        size_t items = 0;
        while (const auto item = reader.next()) {
            ++items;
            const bool with_option = item->kind == Kind::option ||
                                     item->kind == Kind::missing_value ||
                                     item->kind == Kind::unexpected_value;
            // An item carries an option exactly when its kind is one that names an option.
            if (with_option != (item->option != nullptr)) abort();
            if (item->text.empty() && item->kind != Kind::operand) abort();
            if (item->kind == Kind::operand && item->value != item->text) abort();
        }
        // Each argument yields at most one item, and the reader must have taken every argument by
        // its end.
        if (items > args.size() || !reader.rest().empty()) abort();
    }

    const kestro::CommandLine cl = kestro::parse_command_line(span);
    // An error end must carry a message to show.
    if (cl.end == kestro::CommandLine::End::error && cl.error.empty()) abort();
    const kestro::fleet::FleetCommandLine fleet = kestro::fleet::parse_fleet_command_line(span);
    if (fleet.end == kestro::fleet::FleetCommandLine::End::error && fleet.error.empty()) abort();
    return 0;
}
