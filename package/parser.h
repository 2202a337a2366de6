// The update package file: "[dax_vN]" header, then node ('A', 'B', 'n'),
// controller ('Q') and configuration ('q') lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "util/result.h"

namespace kestro {

// What made a package invalid.
enum class PackageError {
    header,          // no "[dax_vN]" header with N from 0 to 2
    no_line_end,     // the last record has no line feed
    unknown_record,  // a line starting with another letter
    node_record,     // an invalid 'A', 'B' or 'n' line
    ctrl_record,     // an invalid 'Q' line
    config_record,   // an invalid 'q' line
    no_controller,   // no 'Q' line: nothing to boot the controller with (kestro_up
                     // refuses it in every mode that boots the controller)
};

// What is wrong with a "[dax_vN]" header.
enum class HeaderFault : uint8_t {
    none,     // the problem is not the header's
    form,     // the file does not start with "[dax_v", a character, ']' and one more byte
    digit,    // N is not a digit
    version,  // N is a digit above 2
};

// One problem of a package file: its class, where it lies and why.
struct ParseProblem {
    PackageError kind = PackageError::header;
    size_t line = 1;     // 1-based: the line feeds before `begin`, plus one
    size_t begin = 0;    // offset of the line's first character (its record letter)
    size_t end = 0;      // offset of its line feed (the file's size when it has none)
    std::string reason;  // "node record: address '1' is not two upper-case hex digits"
    // Whether the updater refuses the package for it; check_package also
    // reports what the updater accepts but a package should not ship with.
    bool refused = true;
    HeaderFault header = HeaderFault::none;  // set for a problem of kind `header`
    uint8_t format_char = 0;                 // N as the file has it (digit, version)
};

// Parses pkg.bytes into pkg's records, stopping at the first invalid line.
// Nothing is shown; the records read before the failure stay in pkg. The line
// number is counted only on failure.
Result<void, ParseProblem> parse_package_detailed(Package& pkg);

// The same parse for callers that need only the class of the failure.
Result<void, PackageError> parse_package(Package& pkg);

// The two lines kestro_up shows for the failed parse of the package `path`,
// without a prefix or line end: "file <path> offs <begin>..<end> - invalid"
// (for the header "file <path> invalid", "file <path> invalid ver char 0xNN"
// or "file <path> unsupported version N"), then "line <line>: <reason>".
std::array<std::string, 2> problem_lines(std::string_view path, const ParseProblem& problem);

// Every problem of pkg.bytes in file order, without stopping at the first and
// without showing anything. A line the parser refuses is reported and skipped,
// and the check goes on with the next line (an invalid header ends the check:
// it decides the format of every line). Then what the parser accepts but a
// package should not ship with: two nodes with one address and sub-address,
// a node or controller image that is empty; and a package without a 'Q'
// record (no_controller, refused: kestro_up cannot boot the controller). The
// good records are kept in pkg.
//
// A package cannot carry a line feed inside an image (it ends the record);
// every other byte, NUL, carriage return, ',' and 0xFF included, is carried as
// it is. An image that held a line feed shows up as a cut record: its rest is
// a line of its own, mostly with an unknown record letter.
std::vector<ParseProblem> check_package(Package& pkg);

// Length (4 or 5) of the node name at the start of text, or -1.
int node_name_len(std::string_view text);

}  // namespace kestro
