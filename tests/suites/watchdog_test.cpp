// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

#include "x86_64/InputLock.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts fires and when the last one came; bounds are generous because a
// loaded machine delays a worker thread.
struct Fires {
    std::atomic<int> count{0};
    std::counting_semaphore<16> signal{0};
    std::atomic<Clock::rep> last{0};
    std::function<void()> action() {
        return [this] {
            last = Clock::now().time_since_epoch().count();
            ++count;
            signal.release();
        };
    }
};

TEST(Watchdog, FiresOnceAfterItsDelay) {
    Fires f;
    Watchdog w(f.action());
    auto armed = Clock::now();
    w.arm(0.2);
    ASSERT_TRUE(f.signal.try_acquire_for(2s));
    EXPECT_GE(Clock::time_point(Clock::duration(f.last.load())) - armed, 190ms);
    EXPECT_FALSE(f.signal.try_acquire_for(400ms));
    EXPECT_EQ(f.count, 1);
}

TEST(Watchdog, DisarmCancels) {
    Fires f;
    Watchdog w(f.action());
    w.arm(0.2);
    w.disarm();
    EXPECT_FALSE(f.signal.try_acquire_for(600ms));
    EXPECT_EQ(f.count, 0);
    w.disarm();  // harmless without an arming
    w.arm(0.05);  // and a later arm still works
    EXPECT_TRUE(f.signal.try_acquire_for(2s));
}

TEST(Watchdog, RearmingReplacesTheDeadline) {
    Fires f;
    Watchdog w(f.action());
    auto armed = Clock::now();
    w.arm(0.2);
    w.arm(0.5);
    ASSERT_TRUE(f.signal.try_acquire_for(3s));
    EXPECT_GE(Clock::time_point(Clock::duration(f.last.load())) - armed, 480ms);
    EXPECT_FALSE(f.signal.try_acquire_for(300ms));
    EXPECT_EQ(f.count, 1);
}

TEST(Watchdog, ADisarmOfOneArmingLeavesALaterOneArmed) {
    Fires f;
    Watchdog w(f.action());
    Watchdog::Arming first = w.arm(0.2);
    w.arm(0.3);
    w.disarm(first);
    EXPECT_TRUE(f.signal.try_acquire_for(3s)) << "the later arming still fires";
    Watchdog::Arming only = w.arm(0.2);
    w.disarm(only);
    EXPECT_FALSE(f.signal.try_acquire_for(600ms)) << "the latest arming is disarmed";
    EXPECT_EQ(f.count, 1);
}

TEST(Watchdog, OutlivesItsLastOwner) {
    Fires f;
    {
        Watchdog w(f.action());
        w.arm(0.1);
    }
    EXPECT_TRUE(f.signal.try_acquire_for(2s));
}

TEST(Watchdog, FiresWhileTheArmingThreadIsBlocked) {
    // The arming thread blocks on the very signal the action gives.
    Fires f;
    Watchdog w(f.action());
    w.arm(0.1);
    f.signal.acquire();
    EXPECT_EQ(f.count, 1);
}

TEST(Watchdog, ActionMayRearmItself) {
    std::atomic<int> count{0};
    std::binary_semaphore twice{0};
    Watchdog w([] {});
    w = Watchdog([&count, &twice, self = &w] {
        if (++count == 1) {
            self->arm(0.05);
        } else {
            twice.release();
        }
    });
    w.arm(0.05);
    EXPECT_TRUE(twice.try_acquire_for(2s));
}

TEST(WatchdogDeathTest, DefaultActionEndsTheProcessWithStatusZero) {
    EXPECT_EXIT(
        {
            Watchdog w;
            w.arm(0.05);
            std::this_thread::sleep_for(10s);
            std::exit(7);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
