// A text in the parts between its separators, as a list of files in an
// environment variable holds them ("a:b:c").
#pragma once

#include <string_view>
#include <vector>

namespace kestro {

// Every part, empty ones included: "a::b" is "a", "", "b", and "" is one
// empty part. The parts view the text.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace kestro
