// The shared reader of command lines: what each argument is, in the two
// styles the programs use (letter options of two characters, "-" an
// operand; or the letter after '-' alone counting, "-" refused).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/command_line.h"

namespace kestro {
namespace {

// Tests the reader of command lines against a small option table: the helper `items` drives a
// CommandLineReader through next() until it yields nothing, and turns each item into one text, so
// each case compares a list of texts. The enum values are the option ids used in the table and the
// indexes into `names`, so their order must match that array. Each argument list is read in both
// styles. A last test stops at the first operand and lists what rest() returns.
enum { serial, out, verbose, mode, flag, json };

// Entries give id, letter (0 for none), long name ("" for none), whether a value follows, and a
// last flag. The cases show that with the last flag set, '=' is read after the long name (--out=f,
// and --verbose=yes as an unexpected value). Without it, an '=' makes the argument unknown
// (--mode=v, --flag=1). Two entries share the id serial, so -r and -u both read as serial.
const OptionSpec table[] = {
    {serial, 'r', "serial"},
    {serial, 'u', ""},  // a second letter for the same option
    {out, 'o', "out", true, true},
    {verbose, 'v', "verbose", false, true},
    {mode, 'g', "mode", true},  // a value only as the next argument
    {flag, 0, "flag"},
    {json, 0, "json", true, true},
};

// Indexed by option id, so the order must follow the enum.
const char* const names[] = {"serial", "out", "verbose", "mode", "flag", "json"};

// Every item of a command line, one text each: "serial -u", "out -o=x",
// "operand x", "end", "unknown --x", "missing -o", "unexpected --verbose";
// with what is left after the first operand when `stop_at_operand`.
std::vector<std::string> items(const std::vector<const char*>& args, CommandLineStyle style,
                               bool stop_at_operand = false) {
    std::vector<std::string> texts;
    CommandLineReader reader(args, table, style);
    // The loop ends once next() yields nothing, or earlier at the first operand when
    // stop_at_operand is set.
    while (const auto item = reader.next()) {
        // name is the option as written without its value, such as "-rx" in the first-letter style
        // or "--verbose" for "--verbose=yes".
        const std::string name(item->name);
        switch (item->kind) {
            case ArgumentItem::Kind::option:
                // The parentheses build a std::string first, because names[...] + " " would add
                // two character pointers and not compile.
                texts.push_back(names[item->option->id] + (" " + name));
                // Every option that takes a value gets "=", even when the value is empty, as "json
                // --json=" shows.
                if (item->option->takes_value) texts.back() += "=" + std::string(item->value);
                break;
            case ArgumentItem::Kind::operand:
                texts.push_back("operand " + std::string(item->value));
                if (stop_at_operand) {
                    // rest() holds the arguments after the operand, such as "-v" and "q" after
                    // "p", none of them read as options.
                    for (const char* rest : reader.rest())
                        texts.push_back("rest " + std::string(rest));
                    return texts;
                }
                break;
            case ArgumentItem::Kind::end_of_options:
                texts.push_back("end");
                break;
            case ArgumentItem::Kind::unknown:
                // An unknown argument matches no entry, so it carries no option and only its text
                // is shown.
                EXPECT_EQ(item->option, nullptr);
                texts.push_back("unknown " + std::string(item->text));
                break;
            case ArgumentItem::Kind::missing_value:
                texts.push_back("missing " + name);
                break;
            case ArgumentItem::Kind::unexpected_value:
                // text is the whole argument, so "--verbose=yes" shows both the name and the value
                // it should not have.
                texts.push_back("unexpected " + name + " in " + std::string(item->text));
                break;
        }
    }
    return texts;
}

using Texts = std::vector<std::string>;

TEST(CommandLineReader, WhatEachArgumentIs) {
    struct Case {
        const char* what;
        std::vector<const char*> args;
        Texts strict;        // two-character letter options, "-" an operand
        Texts first_letter;  // the letter after '-' alone counts, "-" refused
    };
    const std::vector<Case> cases = {
        {"letters, a second letter for one option, and a value",
         {"-r", "-u", "-o", "f"},
         {"serial -r", "serial -u", "out -o=f"},
         {"serial -r", "serial -u", "out -o=f"}},
        {"long names, with the value after '=' or in the next argument",
         {"--serial", "--out=f", "--out", "g", "--json="},
         {"serial --serial", "out --out=f", "out --out=g", "json --json="},
         {"serial --serial", "out --out=f", "out --out=g", "json --json="}},
        {"a value after '=' only where the table allows it",
         {"--mode=v", "--flag=1"},
         {"unknown --mode=v", "unknown --flag=1"},
         {"unknown --mode=v", "unknown --flag=1"}},
        {"'=' after an option without a value that allows it",
         {"--verbose=yes"},
         {"unexpected --verbose in --verbose=yes"},
         {"unexpected --verbose in --verbose=yes"}},
        {"the value is the next argument, whatever it holds",
         {"-o", "-r", "--mode", "--", "-g", ""},
         {"out -o=-r", "mode --mode=--", "mode -g="},
         {"out -o=-r", "mode --mode=--", "mode -g="}},
        {"no abbreviations, no unknown names",
         {"--ser", "--serials", "---", "--=x", "-k", "--"},
         {"unknown --ser", "unknown --serials", "unknown ---", "unknown --=x", "unknown -k", "end"},
         {"unknown --ser", "unknown --serials", "unknown ---", "unknown --=x", "unknown -k",
          "end"}},
        {"a letter with more after it",
         {"-rx", "-oval", "f"},
         {"unknown -rx", "unknown -oval", "operand f"},
         {"serial -rx", "out -oval=f"}},
        {"'-' alone", {"-", "x"}, {"operand -", "operand x"}, {"unknown -", "operand x"}},
        {"operands and options mixed; an empty argument is an operand",
         {"a", "-r", "", "b"},
         {"operand a", "serial -r", "operand ", "operand b"},
         {"operand a", "serial -r", "operand ", "operand b"}},
        {"after '--' everything is an operand",
         {"-r", "--", "-r", "--out=f", "--", "-"},
         {"serial -r", "end", "operand -r", "operand --out=f", "operand --", "operand -"},
         {"serial -r", "end", "operand -r", "operand --out=f", "operand --", "operand -"}},
        {"missing values, of a letter and of a name",
         {"-v", "-o"},
         {"verbose -v", "missing -o"},
         {"verbose -v", "missing -o"}},
        {"missing value of a name", {"--json"}, {"missing --json"}, {"missing --json"}},
        {"repeated options are each read, in order",
         {"--out", "a", "-o", "b", "--out=c", "-v", "-v"},
         {"out --out=a", "out -o=b", "out --out=c", "verbose -v", "verbose -v"},
         {"out --out=a", "out -o=b", "out --out=c", "verbose -v", "verbose -v"}},
        {"no arguments", {}, {}, {}},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with the case's description.
        SCOPED_TRACE(c.what);
        // The default style, given as {}, is the one the strict column expects.
        EXPECT_EQ(items(c.args, {}), c.strict);
        // Here a letter option counts by its first letter alone, so "-oval" reads as out and takes
        // the next argument "f" as its value rather than "val". "-" alone is unknown.
        EXPECT_EQ(items(c.args, {.first_letter_only = true, .dash_is_operand = false}),
                  c.first_letter);
    }
}

// A program that takes nothing after its operand sees what is left.
TEST(CommandLineReader, WhatFollowsAnOperand) {
    // After operand p, "-v" and "q" are left unread instead of being taken as an option and an
    // operand.
    EXPECT_EQ(items({"-r", "p", "-v", "q"}, {}, true),
              (Texts{"serial -r", "operand p", "rest -v", "rest q"}));
    // The first "--" ends the options, so the second is the operand and only "x" is left.
    EXPECT_EQ(items({"--", "--", "x"}, {}, true), (Texts{"end", "operand --", "rest x"}));
    // An operand at the end leaves rest() empty, so no rest texts follow it.
    EXPECT_EQ(items({"p"}, {}, true), (Texts{"operand p"}));
}

}  // namespace
}  // namespace kestro
