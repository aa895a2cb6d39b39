// SPDX-License-Identifier: MIT
// The number rules against the standard library's conversions, on random
// texts made of what numbers are made of.
#include <gtest/gtest.h>

#include <random>

#include "number_oracle.hpp"
#include "x86_64/Main.hpp"

namespace {

// Draws 0 to 24 characters, digits and above all zeros being the likeliest. One draw in 61 gives a
// NUL and one in 61 the byte 0xE3, so a text can go on after its NUL or hold a broken UTF-8
// sequence.
std::string randomText(std::mt19937_64& rng) {
    static const std::string alphabet = "0123456789000999+-+-.eExXpPinfatyINFNA \t\n,_";
    std::uniform_int_distribution<size_t> length(0, 24), pick(0, alphabet.size() - 1), rare(0, 60);
    std::string s;
    size_t n = length(rng);
    for (size_t i = 0; i < n; ++i) {
        size_t r = rare(rng);
        s += r == 0 ? '\0' : r == 1 ? static_cast<char>(0xE3) : alphabet[pick(rng)];
    }
    return s;
}

TEST(NumberRules, AgreeWithTheStandardConversions) {
    // The fixed seed makes a failing text come back on the next run.
    std::mt19937_64 rng(20261218);
    for (int i = 0; i < 300000; ++i) {
        std::string s = randomText(rng);
        ASSERT_EQ(Main::integerArg(s), integerOracle(s)) << "'" << s << "'";
        ASSERT_TRUE(sameDouble(Main::doubleArg(s), doubleOracle(s))) << "'" << s << "'";
    }
}

// Each 64-bit limit stands beside its neighbour one too far. The row of zeros is longer than the
// limits, yet its value is only 9.
TEST(NumberRules, BoundariesOfSixtyFourBits) {
    for (const char* s : {"9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                          "+9223372036854775807", "+9223372036854775808", "00000000000000000000009", "-0", "+0"})
        EXPECT_EQ(Main::integerArg(s), integerOracle(s)) << s;
}

}  // namespace
