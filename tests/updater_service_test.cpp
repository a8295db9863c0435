/*
 * Checks how version strings are parsed and ordered: each accepted text goes through
 * SemVer::parse, and pairs of results go through compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater_service.h"

using namespace corvanta;

TEST(SemVer, Precedence) {
    // In ascending order of precedence.
    std::vector<std::string> ordered = {"0.9.9",
                                        "1.0.0-alpha",
                                        "1.0.0-alpha.1",
                                        "1.0.0-alpha.beta",
                                        "1.0.0-beta",
                                        "1.0.0-beta.2",
                                        "1.0.0-beta.11",
                                        "1.0.0-rc.1",
                                        "1.0.0",
                                        "1.9.0",
                                        "1.10.0",
                                        "1.11.0",
                                        "2.0.0",
                                        "10.0.0",
                                        "18446744073709551615.0.0"};
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            auto a = updates::SemVer::parse(ordered[i]), b = updates::SemVer::parse(ordered[j]);
            ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[j];
            int c = updates::compare(*a, *b);
            // Every pair is tried both ways round, so the sign must flip with the order. Numeric
            // parts compare as numbers: beta.2 comes before beta.11.
            EXPECT_EQ(c < 0, i < j) << ordered[i] << " vs " << ordered[j];
            EXPECT_EQ(c == 0, i == j) << ordered[i] << " vs " << ordered[j];
        }
    }
    // Build metadata has no say in precedence.
    EXPECT_EQ(updates::compare(*updates::SemVer::parse("1.0.0+a"), *updates::SemVer::parse("1.0.0+b")), 0);
    // Leading zeros, empty identifiers and missing parts are refused, not repaired. The last text
    // is one above the largest 64-bit number, which the ordered list accepts.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3",
                            "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.-3", "18446744073709551616.0.0"})
        EXPECT_FALSE(updates::SemVer::parse(bad).has_value()) << bad;
    // Leading zeros are allowed in build metadata, and a hyphen may stand inside an identifier.
    EXPECT_TRUE(updates::SemVer::parse("1.2.3-0.a-b.3+build.007").has_value());
}
