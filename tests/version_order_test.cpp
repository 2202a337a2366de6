// The order of a node's version texts, and which updates are downgrades.
#include <gtest/gtest.h>

#include <string_view>

#include "gateway/version_order.h"

namespace {

using kestro::VersionOrder;

TEST(VersionOrder, TableOfCases) {
    struct Case {
        std::string_view a;
        std::string_view b;
        VersionOrder order;  // of a against b
    };
    const Case cases[] = {
        // newer, equal, older
        {"GWCa 2.20", "GWCa 2.10", VersionOrder::higher},
        {"GWCa 2.10", "GWCa 2.10", VersionOrder::same},
        {"HUMa 3.0", "HUMa 3.1", VersionOrder::lower},
        // numbers by their value, not their text
        {"GWCa 2.9", "GWCa 2.10", VersionOrder::lower},
        {"GWCa 10.0", "GWCa 9.99", VersionOrder::higher},
        {"RLY2b 1.03", "RLY2b 1.3", VersionOrder::same},
        {"RLY2b 1.04", "RLY2b 1.3", VersionOrder::higher},
        {"TMPc 123456789012345678901.0", "TMPc 123456789012345678902.0", VersionOrder::lower},
        // different lengths: the one that ends first is the lower
        {"TMPc 3.2", "TMPc 3.2.1", VersionOrder::lower},
        {"TMPc 3.2.1", "TMPc 3.2", VersionOrder::higher},
        {"TMPc 3.10", "TMPc 3.9.9", VersionOrder::higher},
        // text between the numbers compares as text
        {"HUMa 3.1b", "HUMa 3.1a", VersionOrder::higher},
        {"HUMa 3.1-rc2", "HUMa 3.1-rc10", VersionOrder::lower},
        {"HUMa v3.1", "HUMa v3.0", VersionOrder::higher},
        {"HUMa  3.1", "HUMa 3.0", VersionOrder::higher},  // spaces before the version
        // cannot be ordered
        {"HUMa 3.1", "GWCa 3.0", VersionOrder::unordered},   // different nodes
        {"HUMa beta", "HUMa 3.0", VersionOrder::unordered},  // no number
        {"HUMa 3.0", "HUMa ?", VersionOrder::unordered},     // read back as unknown
        {"HUMa 3.x", "HUMa 3.1", VersionOrder::unordered},   // text against a number
        {"HUMa", "HUMa 3.1", VersionOrder::unordered},       // no version at all
        {"HUMa 3.1", "HUMa ", VersionOrder::unordered},
        {"", "", VersionOrder::unordered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(kestro::compare_versions(c.a, c.b), c.order);
        // The order is the same seen from the other side.
        VersionOrder mirrored = c.order == VersionOrder::lower    ? VersionOrder::higher
                                : c.order == VersionOrder::higher ? VersionOrder::lower
                                                                  : c.order;
        EXPECT_EQ(kestro::compare_versions(c.b, c.a), mirrored);
    }
}

TEST(VersionOrder, DowngradeOnlyWhenTheTargetIsLower) {
    EXPECT_TRUE(kestro::is_downgrade("GWCa 2.20", "GWCa 2.10"));
    EXPECT_FALSE(kestro::is_downgrade("GWCa 2.00", "GWCa 2.10"));
    EXPECT_FALSE(kestro::is_downgrade("GWCa 2.10", "GWCa 2.10"));
    EXPECT_FALSE(kestro::is_downgrade("GWCa beta", "GWCa 2.10"));
    EXPECT_FALSE(kestro::is_downgrade("GWCb 3.0", "GWCa 2.10"));
}

TEST(VersionOrder, PartsAfterTheName) {
    auto p = kestro::version_parts("TMPc  3.2.1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "TMPc");
    EXPECT_EQ(p->version, "3.2.1");
    EXPECT_FALSE(kestro::version_parts("TMPc"));
    EXPECT_FALSE(kestro::version_parts(" 3.2.1"));
}

}  // namespace
