// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "x86_64/Core.hpp"
#include "x86_64/InputLock.hpp"

namespace {

// Fixes the rules for durations, countdown text, event types, automatic start and the held button
// by calling them with plain values. Time is passed in as a number, so nothing waits and exact
// limits can be tested. The Hold tests depend on call order: each builds its own Hold, feeds it
// presses and releases, and reads its state in between.
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Core, ClampFollowsTheDurationRule) {
    // Zero and negative values give 120, not the smallest duration, while values over 600 are cut
    // to 600.
    struct Case { int64_t in, out; } cases[] = {
        {0, 120}, {-5, 120}, {std::numeric_limits<int64_t>::min(), 120}, {1, 1}, {60, 60},
        {599, 599}, {600, 600}, {601, 600}, {99999, 600},
        {std::numeric_limits<int64_t>::max(), 600},
    };
    for (const Case& c : cases) EXPECT_EQ(Core::clamp(c.in), c.out) << c.in;
    // A duration on offer must come through unchanged, or the choice made would not be the time
    // used.
    for (int64_t d : Core::durations) EXPECT_EQ(Core::clamp(d), d);
}

TEST(Core, MmssTakesTheCeilingAndPadsSeconds) {
    // Rounding up comes before the split into minutes, so 59.01 becomes 60 and then "1:00", never
    // "0:60". The largest count is 9223372036854775807 seconds, which is 153722867280912930
    // minutes and 7 seconds.
    struct Case { double in; const char* out; } cases[] = {
        {120.0, "2:00"}, {4.2, "0:05"}, {4.0, "0:04"}, {-1.0, "0:00"}, {-0.5, "0:00"},
        {600.0, "10:00"}, {59.01, "1:00"}, {0.0, "0:00"}, {3600.0, "60:00"}, {90.0, "1:30"},
        {std::nan(""), "0:00"}, {-inf, "0:00"}, {-1e300, "0:00"},
        // Past the 64-bit range the count saturates instead of overflowing.
        {inf, "153722867280912930:07"}, {1e300, "153722867280912930:07"},
        {9223372036854775807.0, "153722867280912930:07"},
    };
    for (const Case& c : cases) EXPECT_EQ(Core::mmss(c.in), c.out) << c.in;
}

TEST(Core, ClassesMakeTheMask) {
    std::vector<uint32_t> all = Core::allTypes();
    EXPECT_EQ(all.size(), 28u);
    // A set drops duplicates, so equal sizes mean that no type is listed twice.
    EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), all.size());
    // This number has 28 bits set, one for each type in the list.
    EXPECT_EQ(Core::mask(), 0x67EFDC5CFEull);
    EXPECT_EQ(Core::mask() & 1u, 0u);
    for (uint32_t t : all) EXPECT_TRUE(Core::mask() >> t & 1u) << t;
    std::set<uint32_t> pointer(Core::pointerTypes.begin(), Core::pointerTypes.end());
    for (uint32_t t : Core::downTypes()) EXPECT_TRUE(pointer.count(t)) << t;
    for (uint32_t t : Core::upTypes()) EXPECT_TRUE(pointer.count(t)) << t;
    EXPECT_TRUE(Core::downTypes() == (std::set<uint32_t>{1, 3, 25}));
    EXPECT_TRUE(Core::upTypes() == (std::set<uint32_t>{2, 4, 26}));
    // 64 and 0xFFFFFFFE lie beyond a 64-bit mask, where a shift by the type is undefined, so
    // membership has to check the range first.
    for (uint32_t t : {0u, 2u, 10u, 63u, 64u, 0xFFFFFFFEu}) EXPECT_EQ(Core::downTypes().count(t), 0u) << t;
    uint64_t both = 0;
    for (uint32_t t : Core::downTypes()) both |= uint64_t{1} << t;
    for (uint32_t t : Core::upTypes()) both |= uint64_t{1} << t;
    EXPECT_EQ(Core::buttonTypesMask, both);
}

TEST(Core, TypeSetMembership) {
    // The repeated 3 counts once, and 70 and 1000 do not fit in one 64-bit word.
    Core::TypeSet set{70, 3, 3, 63, 0, 1000};
    EXPECT_EQ(set.size(), 5u);
    EXPECT_EQ(set.members(), (std::vector<uint32_t>{0, 3, 63, 70, 1000}));
    for (uint32_t t : {0u, 3u, 63u, 70u, 1000u}) EXPECT_EQ(set.count(t), 1u) << t;
    // 64 is asked for because a shift count taken modulo 64 would land on 0, which is a member.
    for (uint32_t t : {1u, 4u, 62u, 64u, 69u, 999u, 0xFFFFFFFFu}) EXPECT_EQ(set.count(t), 0u) << t;
}

TEST(Core, AutoStartNeedsPrefNoLoginAndQuietBoot) {
    EXPECT_TRUE(Core::shouldAutoStart(true, false));
    EXPECT_FALSE(Core::shouldAutoStart(true, true));
    EXPECT_FALSE(Core::shouldAutoStart(false, false));
    // The limit of 180 seconds is itself enough. NaN must not start anything, which holds for a
    // test of the form "uptime >= 180" but not for a negated "uptime < 180".
    struct Case { double uptime; bool start; } cases[] = {
        {60, false}, {179.999, false}, {180, true}, {200, true}, {inf, true},
        {std::nan(""), false}, {-inf, false},
    };
    for (const Case& c : cases) EXPECT_EQ(Core::shouldAutoStart(true, false, c.uptime), c.start) << c.uptime;
}

TEST(Hold, EmptyHoldIsNeverDone) {
    Hold h;
    EXPECT_EQ(h.progress(5.0), 0.0);
    EXPECT_FALSE(h.done(5.0));
    h.up(3);  // a button never pressed changes nothing
    EXPECT_FALSE(h.since);
    EXPECT_TRUE(h.pressed.empty());
}

TEST(Hold, CountsFromTheFirstPressUntilTheLastRelease) {
    Hold h;
    h.down(10.0);
    // A full hold takes 3 seconds: at 11.5 it has run 1.5, which gives 0.5. Times before the press
    // give 0 and later ones stay at 1.
    struct Case { double now, progress; } cases[] = {
        {9.0, 0.0}, {10.0, 0.0}, {11.5, 0.5}, {13.0, 1.0}, {100.0, 1.0}, {std::nan(""), 0.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(h.progress(c.now), c.progress, 1e-9) << c.now;
    // A second button joins the running hold without restarting it, so it is done at 13.0 and not
    // at 14.0.
    h.down(11.0, 1);
    EXPECT_EQ(h.since, 10.0);
    EXPECT_EQ(h.pressed, (std::vector<int64_t>{0, 1}));
    EXPECT_FALSE(h.done(12.9));
    EXPECT_TRUE(h.done(13.0));
    EXPECT_FALSE(h.done(std::nan("")));
    // Button 0 began the hold, yet letting it go keeps the start time because button 1 is still
    // down.
    h.up(0);
    EXPECT_EQ(h.since, 10.0);
    h.up(1);
    EXPECT_FALSE(h.since);
    EXPECT_EQ(h.progress(20.0), 0.0);
}

TEST(Hold, RepeatedPressOfOneButtonNeedsOneRelease) {
    Hold h;
    h.down(5.0);
    h.down(6.0);
    EXPECT_EQ(h.since, 5.0);
    // Presses are not counted per button, so one release empties the set and ends the hold.
    h.up();
    EXPECT_FALSE(h.since);
    EXPECT_TRUE(h.pressed.empty());
}

TEST(Hold, PressedIsASetWhateverTheOrder) {
    Hold h;
    for (int64_t b : {7, -3, 7, 2, -3}) h.down(1.0, b);
    EXPECT_EQ(h.pressed, (std::vector<int64_t>{-3, 2, 7}));
    h.up(2);
    // Button 5 was never pressed, so its release must leave the others as they are.
    h.up(5);
    EXPECT_EQ(h.pressed, (std::vector<int64_t>{-3, 7}));
    h.up(7);
    h.up(-3);
    EXPECT_FALSE(h.since);
    EXPECT_TRUE(h.pressed.empty());
}

}  // namespace
