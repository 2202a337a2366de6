// What a run does once the gateway's controller is found, as kestro_up's -g
// and the fleet's inventory name it by its first letter.
#pragma once

#include <optional>
#include <string_view>

namespace kestro {

enum class RunMode {
    update,       // u: update every outdated node (the default)
    view,         // v: the version report only
    interactive,  // i: the menu on standard input
    stop,         // s: stop with the controller in its boot loader
    reset,        // r: unlock and reset the controller only
};

// The mode a text's first character names (update for any other; the
// readers of a mode refuse other letters and an empty text).
RunMode mode_of(char letter);
// A mode's text: its first character names the mode (r, s, v, i or u); none
// for an empty text or another letter.
std::optional<RunMode> parse_mode(std::string_view text);
// "update", "view", "interactive", "stop", "reset".
std::string_view mode_name(RunMode mode);

}  // namespace kestro
