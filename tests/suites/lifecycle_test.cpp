// SPDX-License-Identifier: MIT
// A cleaning from start to end in the real tray application, on two
// monitors, with a panel and a power manager.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "desktop_fixture.hpp"
#include "platform/Event.hpp"
#include "x11_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<WindowRect> bothMonitors{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};

std::vector<WindowRect> sorted(std::vector<WindowRect> v) {
    std::sort(v.begin(), v.end(), [](const WindowRect& a, const WindowRect& b) { return a.x < b.x; });
    return v;
}

double uptime() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec);
}

Window focus() {
    Display* dpy = XOpenDisplay(nullptr);
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy, &w, &revert);
    XCloseDisplay(dpy);
    return w;
}

void postKey(int code) {
    platform::postEvent(*platform::createKeyboardEvent(code, true));
    platform::postEvent(*platform::createKeyboardEvent(code, false));
}

// A plain xrandr afterwards probes the outputs, so that clients asking for
// the current configuration see the change.
void xrandr(const std::string& args) { ASSERT_EQ(std::system(("xrandr " + args + " && xrandr >/dev/null").c_str()), 0) << args; }

class Lifecycle : public DesktopTest {};

TEST_F(Lifecycle, StartFromTheMenuCoversEveryMonitorAndAHoldEndsIt) {
    OtherClient other;
    Window focused = focus();
    KivoraProcess kivora;
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 10);
    ASSERT_TRUE(menu) << kivora.log();
    EXPECT_FALSE(sessionHasInhibit());
    ASSERT_TRUE(menu->click("始める"));
    ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 120秒\n", 5)) << kivora.log();

    EXPECT_TRUE(eventually([] { return sorted(kivoraCurtains()) == bothMonitors; }, 5)) << [] { std::string s; for (auto r : kivoraCurtains()) s += std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h) + "; "; return s; }();
    // Paper away from the ring, on both monitors.
    EXPECT_TRUE(eventually([] { return rootPixel(50, 50) == 0x0F0D07 && rootPixel(1920 + 50, 1000) == 0x0F0D07; }, 5));
    EXPECT_TRUE(sessionHasInhibit());
    EXPECT_TRUE(cursorIsBlank());

    other.drain();
    postKey(KEY_A);
    platform::Point p = platform::pointerLocation().value();
    platform::postEvent(*platform::createMouseEvent(1, p, 0));
    platform::postEvent(*platform::createMouseEvent(2, p, 0));
    usleep(200000);
    other.drain();
    EXPECT_EQ(other.total(), 0);

    // An other button held 3.2 s ends it.
    platform::postEvent(*platform::createMouseEvent(25, p, 10));
    ASSERT_TRUE(kivora.awaitLog("Kivora: 解除（長押し）\n", 8)) << kivora.log();
    platform::postEvent(*platform::createMouseEvent(26, p, 10));
    EXPECT_TRUE(eventually([] { return kivoraCurtains().empty(); }, 5));
    EXPECT_TRUE(eventually([] { return !sessionHasInhibit(); }, 5));
    EXPECT_FALSE(cursorIsBlank());
    EXPECT_EQ(focus(), focused);
    other.drain();
    int before = other.keys;
    postKey(KEY_B);
    usleep(200000);
    other.drain();
    EXPECT_EQ(other.keys, before + 2);
    EXPECT_TRUE(kivora.running()) << "without --clean-for it stays in the tray";
}

TEST_F(Lifecycle, CleanForEndsOnTimeBesideAnIdleInstance) {
    KivoraProcess idle;
    ASSERT_TRUE(TrayMenu::await(idle.pid(), 10));
    auto begun = Clock::now();
    KivoraProcess timed({"--clean-for", "2"});
    EXPECT_EQ(timed.wait(20), 0) << timed.log();
    double took = std::chrono::duration<double>(Clock::now() - begun).count();
    EXPECT_GE(took, 1.9);
    EXPECT_LE(took, 8.0);
    EXPECT_NE(timed.log().find("Kivora: 開始 2秒\n"), std::string::npos) << timed.log();
    EXPECT_NE(timed.log().find("Kivora: 解除（時間）\n"), std::string::npos) << timed.log();
    EXPECT_TRUE(idle.running());
    EXPECT_EQ(idle.log().find("開始"), std::string::npos) << "the idle instance started nothing";
}

TEST_F(Lifecycle, CleanForZeroLastsOneSecond) {
    KivoraProcess timed({"--clean-for", "0"});
    EXPECT_EQ(timed.wait(15), 0);
    EXPECT_NE(timed.log().find("Kivora: 開始 1秒\n"), std::string::npos) << timed.log();
}

TEST_F(Lifecycle, MonitorChangesRebuildTheCurtains) {
    KivoraProcess timed({"--clean-for", "8"});
    ASSERT_TRUE(eventually([] { return sorted(kivoraCurtains()) == bothMonitors; }, 8)) << timed.log();
    xrandr("--output DUMMY1 --off");
    EXPECT_TRUE(eventually([] { return kivoraCurtains() == std::vector<WindowRect>{{0, 0, 1920, 1080}}; }, 3));
    xrandr("--output DUMMY1 --mode 1920x1080 --right-of DUMMY0");
    EXPECT_TRUE(eventually([] { return sorted(kivoraCurtains()) == bothMonitors; }, 3));
    EXPECT_EQ(timed.wait(20), 0);
    // Outside a cleaning a change shows nothing.
    KivoraProcess idle;
    ASSERT_TRUE(TrayMenu::await(idle.pid(), 10));
    xrandr("--output DUMMY1 --off");
    xrandr("--output DUMMY1 --mode 1920x1080 --right-of DUMMY0");
    usleep(500000);
    EXPECT_TRUE(kivoraCurtains().empty());
}

TEST_F(Lifecycle, AnAutostartLaunchStartsNothingAndANormalOneDoes) {
    writePreferences("[Kivora]\nautoStart=true\n");
    KivoraProcess login({}, {"DESKTOP_AUTOSTART_ID=kivora-test"});
    ASSERT_TRUE(TrayMenu::await(login.pid(), 10));
    usleep(700000);
    EXPECT_EQ(login.log().find("開始"), std::string::npos) << login.log();
    login.signal(SIGTERM);
    EXPECT_EQ(login.wait(5), 0);

    // Nor when it finds an instance running: two of the session's ways of
    // starting programs at login may both start Kivora, and a re-open would
    // start a cleaning there.
    writePreferences("[Kivora]\nautoStart=false\n");
    KivoraProcess running;
    ASSERT_TRUE(awaitInstance(running.pid(), 10)) << running.log();
    ASSERT_TRUE(TrayMenu::await(running.pid(), 10));
    for (std::vector<std::string> env : {std::vector<std::string>{"DESKTOP_AUTOSTART_ID=kivora-test"}, {}}) {
        KivoraProcess again(env.empty() ? std::vector<std::string>{"--autostart"} : std::vector<std::string>{}, env);
        EXPECT_EQ(again.wait(10), 0) << again.log();
    }
    usleep(700000);
    EXPECT_EQ(running.log().find("開始"), std::string::npos) << running.log();
    KivoraProcess reopen;  // and an ordinary launch still re-opens it
    EXPECT_EQ(reopen.wait(10), 0);
    EXPECT_TRUE(running.awaitLog("Kivora: 開始 120秒\n", 10)) << running.log();
    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(5), 0);

    if (uptime() < 180) GTEST_SKIP() << "the machine booted under three minutes ago";
    writePreferences("[Kivora]\nautoStart=true\n");
    KivoraProcess normal;
    ASSERT_TRUE(normal.awaitLog("Kivora: 開始 120秒\n", 10)) << normal.log();
    // An orderly termination during a cleaning gives the input back.
    normal.signal(SIGTERM);
    EXPECT_EQ(normal.wait(5), 0);
    OtherClient other;
    EXPECT_EQ(other.grabKeyboard(), Success);
}

TEST_F(Lifecycle, AnInstanceTheBusStartsTakesItsFirstActivationAsItsLaunch) {
    // As a D-Bus service file starts it: the activation it was started for
    // is the launch (auto-start is off here), the next one a re-open.
    writePreferences("[Kivora]\nautoStart=false\nduration=1\n");
    KivoraProcess service({"--gapplication-service"});
    ASSERT_TRUE(awaitInstance(service.pid(), 10)) << service.log();
    // Nothing shows until an activation (or one of the entry's actions)
    // asks: the first one launches it, tray and all.
    reopen();
    ASSERT_TRUE(TrayMenu::await(service.pid(), 10)) << service.log();
    usleep(700000);
    EXPECT_EQ(service.log().find("開始"), std::string::npos) << service.log();
    reopen();
    EXPECT_TRUE(service.awaitLog("Kivora: 開始 1秒\n", 10)) << service.log();
    EXPECT_TRUE(service.awaitLog("Kivora: 解除（時間）\n", 10)) << service.log();
    // A second service finds the name taken: it says so and ends.
    KivoraProcess second({"--gapplication-service"});
    EXPECT_EQ(second.wait(10), 1);
    EXPECT_NE(second.log().find("kivora: セッションバスのサービスとして動けません"), std::string::npos) << second.log();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(5), 0);
}

}  // namespace
