/*
 * Tells, one call of next() at a time, what each argument is by the option table, keeping the
 * position in at_ and a flag set once "--" is read. Both lookups scan the table in order, so the
 * first entry with a letter or name wins, and a zero letter or empty name never matches.
 * with_value may take one more argument, so one item can use two.
 */
#include "util/command_line.h"

namespace kestro {

const OptionSpec* CommandLineReader::find_letter(char letter) const {
    for (const OptionSpec& o : options_)
        if (o.letter != 0 && o.letter == letter) return &o;
    return nullptr;
}

const OptionSpec* CommandLineReader::find_name(std::string_view name) const {
    for (const OptionSpec& o : options_)
        if (!o.name.empty() && o.name == name) return &o;
    return nullptr;
}

// The value is the next argument whatever it holds; when none is left the item keeps its option
// and becomes missing_value.
ArgumentItem CommandLineReader::with_value(ArgumentItem item) {
    if (!item.option->takes_value) return item;
    if (at_ >= args_.size()) {
        item.kind = ArgumentItem::Kind::missing_value;
        return item;
    }
    item.value = args_[at_++];
    return item;
}

std::optional<ArgumentItem> CommandLineReader::next() {
    if (at_ >= args_.size()) return std::nullopt;
    const std::string_view arg = args_[at_++];
    ArgumentItem item;
    item.text = arg;
    item.name = arg;
    const auto operand = [&] {
        item.kind = ArgumentItem::Kind::operand;
        item.value = arg;
        return item;
    };
    const auto unknown = [&] {
        item.kind = ArgumentItem::Kind::unknown;
        item.option = nullptr;
        return item;
    };
    // After "--", an argument starting with '-' is an operand too.
    if (operands_only_ || !arg.starts_with('-')) return operand();
    if (arg == "-") return style_.dash_is_operand ? operand() : unknown();
    if (arg == "--") {
        operands_only_ = true;
        item.kind = ArgumentItem::Kind::end_of_options;
        return item;
    }
    item.kind = ArgumentItem::Kind::option;
    if (arg.starts_with("--")) {
        const std::string_view text = arg.substr(2);
        // The full text is tried first; "--mode=fast" then splits at the first '=': option "mode",
        // name "--mode", value "fast".
        if ((item.option = find_name(text))) return with_value(item);
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos) return unknown();
        item.option = find_name(text.substr(0, eq));
        if (!item.option || !item.option->joined_value) return unknown();
        item.name = arg.substr(0, 2 + eq);
        if (!item.option->takes_value) {
            item.kind = ArgumentItem::Kind::unexpected_value;
            return item;
        }
        item.value = text.substr(eq + 1);
        return item;
    }
    // With first_letter_only, "-port" is -p, keeps "-port" as its name, and takes its value from
    // the next argument.
    if (arg.size() != 2 && !style_.first_letter_only) return unknown();
    if (!(item.option = find_letter(arg[1]))) return unknown();
    return with_value(item);
}

}  // namespace kestro
