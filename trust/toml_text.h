// What the TOML readers (the policy file, the package manifest) share: a
// check of the text before toml++ reads it, and the words for a value's type.
//
// toml++ 3.3 asks whether a character outside ASCII is white space when it
// meets one outside a string or a comment, and for many code points (U+00A1
// to U+0499, among others) that question runs into a branch its authors
// thought unreachable: undefined behaviour, found by fuzzing. Where such a
// character stands depends on how far toml++ got in text that may be
// malformed, so the check is plain: a policy file holds characters outside
// ASCII only on comment lines. A string can still name any character with
// an escape ("M\u00fcller").
//
// toml++ also checks its parser's own preconditions: with assert() in a
// build without NDEBUG, and as a promise to the optimiser (clang's
// __builtin_assume) in one with it. One of them, that a table header's key
// begins with a key character or a quote, does not hold for a text such as
// "[`x]": the parser would end the program, or go on with undefined
// behaviour, where it otherwise reports the key as malformed. Both kinds of
// check are left out, so that the parser takes its own error path in every
// build. Every reader of TOML includes toml++ through this header.
#pragma once

#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/impl/preprocessor.h>
#undef TOML_ASSUME
#define TOML_ASSUME(...) static_assert(true)
#include <toml++/toml.h>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestro {

// The line (from 1) of the first byte above 0x7F on a line that is not a
// comment line (its first character that is no blank is '#'); none when
// there is none.
std::optional<size_t> line_of_non_ascii(std::string_view text);

// A value's type as a message names it: "a string", "an integer", ...
const char* toml_type_name(const toml::node& n);

}  // namespace kestro
