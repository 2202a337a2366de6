// The reading of a command line that the programs share: a table of the
// options a program knows, and a reader that goes through the arguments one
// at a time and says what each one is. What an option does, its messages and
// when the program stops reading stay with the program.
//
//   -x, -x VALUE           a letter option; its value is the next argument
//   --name, --name VALUE   a long option, named in full (never abbreviated:
//                          a script that spells an option out never depends
//                          on which other options exist)
//   --name=VALUE           where the table allows it
//   --                     the options end: every argument after it is an
//                          operand
// A value is the next argument whatever it holds ("-p -x": the value "-x").
// The arguments are read in order, options and operands mixed; a program
// that takes nothing after its operand stops there itself (rest()).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kestro {

// One option of a program. Several entries may share an `id` (a letter and
// a second letter, or two long names).
struct OptionSpec {
    int id = 0;                 // the program's own name for what it does
    char letter = 0;            // -LETTER, or 0
    std::string_view name{};    // --NAME (without the dashes), or empty
    bool takes_value = false;   // a value follows
    bool joined_value = false;  // --NAME=VALUE is read; for an option without a value,
                                // "--NAME=..." is an unexpected value, not an unknown option
};

struct CommandLineStyle {
    // Only the letter after '-' counts: "-port" is -p. Otherwise a letter
    // option is the two characters alone.
    bool first_letter_only = false;
    // "-" alone is an operand (a file of that name, standard input), not an
    // unknown option.
    bool dash_is_operand = true;
};

// What one argument (with its value) is.
struct ArgumentItem {
    enum class Kind {
        option,            // `option` with its `value` when it takes one
        operand,           // `value`: the argument
        end_of_options,    // "--"; what follows are operands
        unknown,           // an argument that looks like an option but is none
        missing_value,     // `option` takes a value, and no argument is left
        unexpected_value,  // "--NAME=..." for `option`, which takes none
    } kind = Kind::operand;
    const OptionSpec* option = nullptr;
    std::string_view name;   // the option as written, without "=VALUE" ("-port", "--mode")
    std::string_view text;   // the whole argument
    std::string_view value;  // the option's value, or the operand
};

class CommandLineReader {
   public:
    CommandLineReader(std::span<const char* const> args, std::span<const OptionSpec> options,
                      CommandLineStyle style = {})
        : args_(args), options_(options), style_(style) {}

    // The next argument with its value, or none at the end.
    std::optional<ArgumentItem> next();
    // The arguments not read yet.
    std::span<const char* const> rest() const { return args_.subspan(at_); }

   private:
    const OptionSpec* find_letter(char letter) const;
    const OptionSpec* find_name(std::string_view name) const;
    ArgumentItem with_value(ArgumentItem item);

    std::span<const char* const> args_;
    std::span<const OptionSpec> options_;
    CommandLineStyle style_;
    size_t at_ = 0;
    bool operands_only_ = false;
};

}  // namespace kestro
