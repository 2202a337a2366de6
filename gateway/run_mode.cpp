/*
 * Turns a mode's text or first letter into a RunMode, and a RunMode back into its name.
 */
#include "gateway/run_mode.h"

namespace kestro {

std::optional<RunMode> parse_mode(std::string_view text) {
    // Only the first character counts: "view" gives view, while "x" or "" gives none, so mode_of's
    // default is reached here only by 'u'.
    if (text.empty() || std::string_view("rsviu").find(text.front()) == std::string_view::npos)
        return std::nullopt;
    return mode_of(text.front());
}

RunMode mode_of(char letter) {
    switch (letter) {
        case 'r':
            return RunMode::reset;
        case 's':
            return RunMode::stop;
        case 'v':
            return RunMode::view;
        case 'i':
            return RunMode::interactive;
        // Any letter besides r, s, v and i, 'u' included, maps to update.
        default:
            return RunMode::update;
    }
}

std::string_view mode_name(RunMode mode) {
    switch (mode) {
        case RunMode::reset:
            return "reset";
        case RunMode::stop:
            return "stop";
        case RunMode::view:
            return "view";
        case RunMode::interactive:
            return "interactive";
        case RunMode::update:
            return "update";
    }
    // Reached only by a value outside the named enumerators, which is named "update".
    return "update";
}

}  // namespace kestro
