// SPDX-License-Identifier: MIT
// What a cleaning takes, its stop gives back: the tray's App driven in this
// process on a real desktop (GTK, an X server, a power manager that answers
// inhibits), start then stop, twice.
#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop_client.hpp"
#include "platform/Feedback.hpp"
#include "platform/RunLoop.hpp"
#include "x11_client.hpp"
#include "x86_64/App.hpp"

namespace {

namespace fs = std::filesystem;

// A cleaning as short as a preference allows, so that a watchdog left armed
// fires within the test.
constexpr int64_t cleaningSeconds = 2;

// Children of this process that are guards, zombies included.
int guardsOfThisProcess() {
    int n = 0;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        pid_t ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == getpid() && comm == "kivora-guard") ++n;
    }
    return n;
}

// Runs the main loop until the condition holds; false after `seconds`.
template <typename F>
bool settles(F condition, double seconds) {
    for (double waited = 0; !condition(); waited += 0.02) {
        if (waited > seconds) return false;
        platform::runMainLoopFor(0.02);
    }
    return true;
}

bool keyboardIsFree(OtherClient& other) {
    if (other.grabKeyboard() != Success) return false;
    other.ungrabKeyboard();
    return true;
}

bool pointerIsFree(OtherClient& other) {
    if (other.grabPointer() != Success) return false;
    other.ungrabPointer();
    return true;
}

class GiveBack : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The curtains carry the program's name, as kivora's do.
        g_set_prgname("kivora");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kivora-give-back-" + std::to_string(getpid()));
        fs::create_directories(dir);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        writePreferences("[Kivora]\nautoStart=false\nduration=" + std::to_string(cleaningSeconds) + "\n");
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(GiveBack, StopGivesBackEverythingStartTook) {
    OtherClient other;
    ASSERT_FALSE(sessionHasInhibit()) << "the power manager holds an inhibit already";
    auto app = std::make_shared<App>();
    // The watchdog's action, counted instead of ending this process.
    auto fired = std::make_shared<std::atomic<int>>(0);
    app->watchdog = Watchdog([fired] { ++*fired; });

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("cleaning " + std::to_string(round));
        app->start();
        ASSERT_TRUE(app->cleaning);
        // What start took.
        EXPECT_TRUE(settles([] { return kivoraCurtains().size() == 1; }, 5));
        EXPECT_EQ(platform::cursorHideCount(), 1);
        EXPECT_TRUE(sessionHasInhibit());
        EXPECT_TRUE(app->blocker.tap());
        EXPECT_FALSE(keyboardIsFree(other));
        EXPECT_FALSE(pointerIsFree(other));
        EXPECT_EQ(guardsOfThisProcess(), 1);

        app->stop("時間");
        // All of it given back.
        EXPECT_FALSE(app->cleaning);
        EXPECT_EQ(platform::cursorHideCount(), 0) << "the cursor stays hidden";
        EXPECT_FALSE(sessionHasInhibit()) << "the power assertion is still held";
        EXPECT_TRUE(settles([] { return kivoraCurtains().empty(); }, 5)) << "a curtain is left on the screen";
        EXPECT_TRUE(app->windows.empty());
        EXPECT_FALSE(app->ui) << "the frame timer runs on";
        EXPECT_FALSE(app->blocker.tap()) << "the tap is still installed";
        EXPECT_TRUE(keyboardIsFree(other)) << "the keyboard is still taken";
        EXPECT_TRUE(pointerIsFree(other)) << "the pointer is still taken";
        EXPECT_FALSE(cursorIsBlank());
        EXPECT_TRUE(settles([] { return guardsOfThisProcess() == 0; }, 5)) << "the guard outlives the cleaning";
    }
    // Past the last deadline and the watchdog's grace: it was disarmed.
    platform::runMainLoopFor(static_cast<double>(cleaningSeconds) + Core::watchdogGrace + 0.5);
    EXPECT_EQ(*fired, 0) << "the watchdog was left armed";
}

}  // namespace
