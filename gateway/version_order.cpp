// The order of two version texts of one node.
#include "gateway/version_order.h"

#include <algorithm>

namespace kestro {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Takes the next part from the front of `text`: a run of digits, or a run of
// anything else but the dots, which only separate parts. Empty at the end.
std::string_view take_part(std::string_view& text) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    if (text.empty()) return text;
    const bool digits = is_digit(text.front());
    size_t n = 1;
    while (n < text.size() && text[n] != '.' && is_digit(text[n]) == digits) n++;
    std::string_view part = text.substr(0, n);
    text.remove_prefix(n);
    return part;
}

// Two runs of digits by their value, however long they are: leading zeros
// dropped, then the longer is the greater, then digit by digit.
int compare_numbers(std::string_view a, std::string_view b) {
    auto trim = [](std::string_view s) {
        size_t zeros = 0;
        while (zeros + 1 < s.size() && s[zeros] == '0') zeros++;
        return s.substr(zeros);
    };
    a = trim(a);
    b = trim(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

VersionOrder order_of(int c) {
    return c < 0 ? VersionOrder::lower : (c > 0 ? VersionOrder::higher : VersionOrder::same);
}

}  // namespace

std::optional<VersionParts> version_parts(std::string_view text) {
    size_t space = text.find(' ');
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    std::string_view version = text.substr(space);
    version.remove_prefix(std::min(version.find_first_not_of(' '), version.size()));
    return VersionParts{text.substr(0, space), version};
}

VersionOrder compare_versions(std::string_view a, std::string_view b) {
    auto pa = version_parts(a);
    auto pb = version_parts(b);
    if (!pa || !pb || pa->name != pb->name) return VersionOrder::unordered;
    std::string_view va = pa->version;
    std::string_view vb = pb->version;
    if (std::none_of(va.begin(), va.end(), is_digit) ||
        std::none_of(vb.begin(), vb.end(), is_digit))
        return VersionOrder::unordered;

    for (;;) {
        std::string_view x = take_part(va);
        std::string_view y = take_part(vb);
        // One ran out first: it is the lower, unless both ended together.
        if (x.empty() || y.empty())
            return order_of(x.empty() == y.empty() ? 0 : (x.empty() ? -1 : 1));
        const bool numbers = is_digit(x.front());
        if (numbers != is_digit(y.front())) return VersionOrder::unordered;
        int c = numbers ? compare_numbers(x, y) : x.compare(y);
        if (c != 0) return order_of(c);
    }
}

}  // namespace kestro
