// A list in one text ("a:b:c", as KESTRO_TRUSTED_KEYS and PATH hold them).
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "util/text_split.h"

namespace kestro {
namespace {

TEST(TextSplit, EveryPartEmptyOnesIncluded) {
    using Parts = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        Parts parts;
    };
    for (const Case& c : {Case{"", {""}}, Case{"a", {"a"}}, Case{"a:b", {"a", "b"}},
                          Case{"a::b", {"a", "", "b"}}, Case{":a:", {"", "a", ""}},
                          Case{":", {"", ""}}, Case{"/k/a.pub:b.pub", {"/k/a.pub", "b.pub"}}}) {
        EXPECT_EQ(split(c.text, ':'), c.parts) << "[" << c.text << "]";
    }
}

}  // namespace
}  // namespace kestro
