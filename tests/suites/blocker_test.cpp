// SPDX-License-Identifier: MIT
// A Blocker that was never started: handle alone, no display needed.
#include <gtest/gtest.h>

#include "platform/EventTap.hpp"
#include "x86_64/InputLock.hpp"

namespace {

// Feeds type codes and events straight to handle, where an empty result means swallowed and a
// returned event means passed on. Swallowed types are counted in dropped, and button types also
// update hold().
TEST(Blocker, NeverStartedSwallowsAndTracksButtons) {
    Blocker b;
    platform::Event e = *platform::createKeyboardEvent(189, true);
    EXPECT_FALSE(b.handle(10, e));
    // One keyboard event serves both calls, so the type argument alone makes 25 a press and 26 its
    // release.
    EXPECT_FALSE(b.handle(25, e));
    EXPECT_TRUE(b.hold().since);
    EXPECT_FALSE(b.handle(26, e));
    EXPECT_FALSE(b.hold().since);
    EXPECT_FALSE(b.isOn());
    EXPECT_FALSE(b.tap());
}

TEST(Blocker, NoticesPassAndAreNotCounted) {
    Blocker b;
    platform::Event e = *platform::createKeyboardEvent(189, true);
    for (uint32_t notice : {platform::tapDisabledByTimeout, platform::tapDisabledByUserInput}) {
        std::optional<platform::Event> passed = b.handle(notice, e);
        // Must stop on an empty result, because the next line dereferences it.
        ASSERT_TRUE(passed);
        EXPECT_EQ(passed->keyCode, 189);
    }
    EXPECT_TRUE(b.dropped.empty());
}

TEST(Blocker, CountsEveryOtherTypeEvenUnnamedOnes) {
    Blocker b;
    platform::Event e;
    for (uint32_t t : {10u, 10u, 14u, 0u, 63u, 1000u}) EXPECT_FALSE(b.handle(t, e));
    EXPECT_EQ(b.dropped.at(10), 2);
    EXPECT_EQ(b.dropped.at(14), 1);
    EXPECT_EQ(b.dropped.at(0), 1);
    EXPECT_EQ(b.dropped.at(1000), 1);
    // Six calls with 10 repeated give five keys, which also accounts for 63.
    EXPECT_EQ(b.dropped.size(), 5u);
}

TEST(Blocker, ButtonNumbersDriveTheHold) {
    Blocker b;
    auto button = [](int64_t n) {
        return *platform::createMouseEvent(25, {0, 0}, n);
    };
    b.handle(1, button(0));
    b.handle(25, button(10));
    EXPECT_EQ(b.hold().pressed, (std::vector<int64_t>{0, 10}));
    // Button 0 is still down, so since stays set until the last release.
    b.handle(26, button(10));
    EXPECT_TRUE(b.hold().since);
    b.handle(10, button(0));  // keys never reach the hold
    EXPECT_TRUE(b.hold().since);
    b.handle(2, button(0));
    EXPECT_FALSE(b.hold().since);
}

}  // namespace
