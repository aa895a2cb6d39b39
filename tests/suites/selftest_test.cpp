// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "process.hpp"
#include "x86_64/InputLock.hpp"
#include "x86_64/SelfTest.hpp"

namespace {

namespace fs = std::filesystem;

// The whole output is compared byte for byte with the file at EXPECTED_SELFTEST, so a check that
// is added, reworded or moved needs that file changed, and a new or dropped one also the count of
// 45 below.
TEST(SelfTest, PassesHeadlessWithTheExactLines) {
    // No display, no session bus: nothing of the desktop is needed.
    Outcome r = kivora({"--selftest", "extra", "--clean-for", "3"}, "env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = readFile(EXPECTED_SELFTEST);
    // An empty expectation would equal the output of a program that printed nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(r.out, expected);
    size_t checks = 0;
    for (size_t at = 0; (at = r.out.find("✓ ", at)) != std::string::npos; at += 1) ++checks;
    EXPECT_EQ(checks, 45u);
    EXPECT_TRUE(r.out.ends_with("\n自己テスト OK\n"));
}

// The lines and the failure count are static and shared by the whole process, so the exact
// comparisons hold only if no earlier test in it has called check().
TEST(SelfTest, AFailedCheckIsCountedAndTheRestStillRun) {
    testing::internal::CaptureStdout();
    SelfTest::check(true, "一");
    SelfTest::check(false, "二");
    SelfTest::check(true, "三");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "✓ 一\n✗ 二\n✓ 三\n");
    EXPECT_EQ(SelfTest::lines, (std::vector<std::string>{"✓ 一", "✗ 二", "✓ 三"}));
    EXPECT_EQ(SelfTest::fails, 1);
    EXPECT_EQ(SelfTest::summary("自己テスト"), "自己テスト ✗ 1件");
    SelfTest::fails = 0;
    EXPECT_EQ(SelfTest::summary("e2e"), "e2e OK");
}

// The death test's statement runs in a child process; the file is how its line reaches the parent.
// Were the guard not to fire, the child would exit with 0 after ten seconds and fail the test.
TEST(SelfTestDeathTest, TheGuardWritesItsLineAndEndsWithStatusThree) {
    fs::path out = fs::temp_directory_path() / ("kivora-guard-" + std::to_string(getpid()) + ".txt");
    EXPECT_EXIT(
        {
            Watchdog w(SelfTest::guard(out.string()));
            w.arm(0.1);
            sleep(10);
            std::exit(0);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_EQ(readFile(out.string()), "✗ 15秒で終わらなかった\n");
    fs::remove(out);
}

}  // namespace
