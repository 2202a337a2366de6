// Outside text as a terminal is given it.
//
// What a device, a package, a signature's trusted comment, a policy file or
// an inventory says is shown with its control characters written as \xNN
// (two upper-case hex digits), so that no such text can set the window's
// title, clear the screen or move the cursor over a line shown before it:
//
//   - C0 controls (0x00 to 0x1F) and DEL (0x7F). A tab is kept; line feeds
//     and carriage returns as `LineEnds` says.
//   - C1 controls: U+0080 to U+009F, whose UTF-8 form is the two bytes C2 80
//     to C2 9F, are written byte by byte ("\xC2\x9B"), and so is a byte 0x80
//     to 0x9F that is not part of a UTF-8 character.
//   - Any other byte that is not part of a valid UTF-8 character (a stray
//     continuation byte, a lead byte without its continuation, an overlong
//     form, a surrogate, a code point past U+10FFFF). What is shown is thus
//     always valid UTF-8, and a stray byte cannot join with the text after
//     it into a character of the terminal's.
//
// Printable ASCII and every other UTF-8 character pass as they are. A
// backslash is no control character and passes too: a text that holds the
// four characters "\x1B" reads like an escaped ESC. The exact bytes are in
// the run report and the event stream, which never go through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestro {

enum class LineEnds : uint8_t {
    escaped,  // a text within a line: LF and CR as \x0A and \x0D
    lf,       // lines of text: LF kept where a line ends, CR as \x0D
    cr_lf,    // the bytes of a device's console as it sends them: LF and CR kept
};

// The escaping of a text that arrives in pieces (the console's echo, a byte
// at a time): a UTF-8 character cut at the end of a piece is held until the
// piece with its rest comes, or until finish().
class TerminalText {
   public:
    explicit TerminalText(LineEnds ends) : ends_(ends) {}

    // Appends the shown form of `bytes` (or of one byte) to `out`.
    void add(std::string_view bytes, std::string& out);
    void add(uint8_t byte, std::string& out);
    // The end of the text: bytes held of a character that did not complete
    // are appended as escapes.
    void finish(std::string& out);
    // Whether bytes of an unfinished character are held.
    bool holds() const { return held_len_ > 0; }

   private:
    void add_alone(uint8_t byte, std::string& out);

    LineEnds ends_;
    uint8_t held_[4] = {};
    uint8_t held_len_ = 0;
    uint8_t length_ = 0;  // of the character being held, in bytes
};

// A whole text: appends its shown form to `out`.
void append_for_terminal(std::string& out, std::string_view text,
                         LineEnds ends = LineEnds::escaped);
std::string for_terminal(std::string_view text, LineEnds ends = LineEnds::escaped);

}  // namespace kestro
