// SPDX-License-Identifier: MIT
// Curtains under a real Wayland compositor (headless sway, KWin or
// gnome-shell, two outputs; under gnome-shell, which has no layer shell,
// full-screen windows): what they put on every output is their frame,
// pixel for pixel, as on X11;
// they follow outputs added and changed during a cleaning; the display
// is kept awake while the assertion is held and not after it. Driven through
// the platform layer's own calls, as the application drives them.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Power.hpp"
#include "platform/Window.hpp"
#include "platform/backend/Drawing.hpp"
#include "platform/backend/Session.hpp"
#include "compositor_client.hpp"
#include "compositor_screenshot.hpp"
#include "png_image.hpp"
#include "virtual_pointer.hpp"
#include "x86_64/Curtain.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

struct Scratch {
    fs::path dir;
    Scratch() {
        std::string name = (fs::temp_directory_path() / "kivora-wayland-test.XXXXXX").string();
        dir = mkdtemp(name.data());
    }
    ~Scratch() {
        std::error_code e;
        fs::remove_all(dir, e);
    }
};

fs::path scratch() {
    static Scratch s;
    return s.dir;
}

std::optional<PngImage> screenshot(bool cursor = false) { return compositorScreenshot(scratch().string(), cursor); }

size_t activeOutputs() {
    std::string outputs = run("swaymsg -t get_outputs");
    size_t n = 0;
    for (size_t at = 0; (at = outputs.find("\"active\": true", at)) != std::string::npos; ++at) ++n;
    return n;
}

class CurtainUnderCompositor : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        ASSERT_STREQ(platform::backend::session().name(), "wayland");
    }

    void TearDown() override {
        drop();
        pump();
    }

    void drop() {
        for (auto& w : windows) {
            w->orderOut();
            w->close();
        }
        windows.clear();
    }

    // As the application does at the start and on every change of screens.
    void rebuild() {
        drop();
        for (const platform::Screen& screen : platform::Screen::screens()) {
            windows.push_back(std::make_unique<CurtainWindow>(screen));
            windows.back()->view().setRemain(remain);
            windows.back()->view().setHold(hold);
            windows.back()->orderFrontRegardless();
        }
    }

    void set(double r, double h) {
        remain = r, hold = h;
        for (auto& w : windows) {
            w->view().setRemain(r);
            w->view().setHold(h);
        }
    }

    // Runs the main loop until every screen shows the frame of the values
    // and there are `screens` of them; what differs, when it never does.
    std::string awaitFrames(size_t screens, bool cursor = false) {
        auto end = Clock::now() + std::chrono::duration<double>(patience);
        std::string why;
        do {
            pumpFor(0.05);
            std::vector<platform::Screen> now = platform::Screen::screens();
            why.clear();
            if (now.size() != screens || windows.size() != screens) {
                why = std::to_string(now.size()) + " screens, " + std::to_string(windows.size()) + " curtains";
                continue;
            }
            std::optional<PngImage> shot = screenshot(cursor);
            for (size_t i = 0; i < now.size(); ++i) {
                std::string d = difference(shot, reference(now[i], remain, hold));
                if (!d.empty())
                    why += "screen " + std::to_string(i) + " (" + std::to_string(int(now[i].frame.x)) + "," +
                           std::to_string(int(now[i].frame.y)) + " " + std::to_string(int(now[i].frame.width)) + "x" +
                           std::to_string(int(now[i].frame.height)) + "): " + d + "\n";
            }
            if (why.empty()) return why;
        } while (Clock::now() < end);
        return why;
    }

    double remain = 90, hold = 0;
    std::vector<std::unique_ptr<CurtainWindow>> windows;
};

TEST_F(CurtainUnderCompositor, ShowsTheFrameOfItsValuesOnEveryOutput) {
    ASSERT_EQ(platform::Screen::screens().size(), 2u);
    struct Step {
        double remain, hold;
    } steps[] = {
        {90, 0},      // mapped: the first frame is all of it
        {90, 0.4},    // the arc grows
        {89.2, 0.4},  // the same text and arc: nothing to draw
        {59.5, 0.4},  // the text changes: 1:00
        {59.5, 0},    // the arc goes
        {5, 1},       // a closed circle
    };
    set(steps[0].remain, steps[0].hold);
    rebuild();
    for (const Step& s : steps) {
        set(s.remain, s.hold);
        EXPECT_EQ(awaitFrames(2), "") << "remain " << s.remain << ", hold " << s.hold;
    }
}

// Pixels of a screenshot with the cursor, at and beside the pointer's hot
// spot, that are not the desktop's black.
size_t cursorPixels(const std::optional<PngImage>& shot, int x, int y) {
    if (!shot) return 0;
    size_t n = 0;
    for (int py = std::max(0, y - 2); py < std::min(shot->height(), y + 32); ++py)
        for (int px = std::max(0, x - 2); px < std::min(shot->width(), x + 32); ++px) {
            Rgba p = shot->at(px, py);
            n += (p.r | p.g | p.b) != 0;
        }
    return n;
}

// The pointer shows over the desktop, nowhere over a curtain (the ring's own
// surface among them), and again once the curtains go.
TEST_F(CurtainUnderCompositor, HidesThePointerOverTheCurtainsAndNowhereElse) {
    if (compositorName() != "sway") GTEST_SKIP() << "a virtual pointer is wlroots' own";
    VirtualPointer pointer;
    ASSERT_TRUE(pointer.valid()) << "the compositor offers no virtual pointer";
    std::vector<platform::Screen> screens = platform::Screen::screens();
    ASSERT_EQ(screens.size(), 2u);
    unsigned width = 0, height = 0;
    for (const platform::Screen& s : screens) {
        width = std::max(width, unsigned(s.frame.x + s.frame.width));
        height = std::max(height, unsigned(s.frame.y + s.frame.height));
    }
    // On the second output, over paper; then on the first, over the ring.
    int paperX = int(screens[1].frame.x + screens[1].frame.width / 4), paperY = int(screens[1].frame.y + 40);
    platform::Rect ring = CurtainLook::ringRect(screens[0].frame.width, screens[0].frame.height);
    int ringX = int(screens[0].frame.x + ring.x + ring.width / 2);
    int ringY = int(screens[0].frame.y + screens[0].frame.height - ring.y - ring.height / 2);
    pointer.moveTo(unsigned(paperX), unsigned(paperY), width, height);

    auto awaitCursor = [&](int x, int y) {
        auto end = Clock::now() + std::chrono::duration<double>(patience);
        size_t n = 0;
        while ((n = cursorPixels(screenshot(true), x, y)) == 0 && Clock::now() < end) pumpFor(0.05);
        return n;
    };
    EXPECT_GT(awaitCursor(paperX, paperY), 0u) << "no cursor on the desktop: the screenshot cannot show one";

    set(25, 0);
    rebuild();
    EXPECT_EQ(awaitFrames(2, true), "") << "over paper";
    pointer.moveTo(unsigned(ringX), unsigned(ringY), width, height);
    set(24, 0.3);
    EXPECT_EQ(awaitFrames(2, true), "") << "over the ring";

    drop();
    EXPECT_GT(awaitCursor(ringX, ringY), 0u) << "no cursor after the curtains went";
}

// A cleaning starts while a person works in a window of another client,
// a plain one or a full-screen one: the curtains cover it on every output
// (on GNOME, a full-screen window shows above the top bar only while it
// has the focus), and once they go the focus is back in that window.
TEST_F(CurtainUnderCompositor, CoverThePersonsWindowAndGiveItsFocusBack) {
    for (bool fullscreen : {false, true}) {
        SCOPED_TRACE(fullscreen ? "a full-screen window" : "a plain window");
        PersonWindow person(fullscreen);
        ASSERT_TRUE(person.await("active")) << "the person's window never had the focus: " << person.history();
        set(30, 0);
        rebuild();
        EXPECT_EQ(awaitFrames(2), "") << "the curtains do not cover every output";
        set(29, 0.5);
        EXPECT_EQ(awaitFrames(2), "") << "a second later";
        drop();
        EXPECT_TRUE(person.await("active")) << "the focus did not come back: " << person.history();
    }
}

// An idle timeout of a second that writes a file when it fires: the
// compositor's idle state, as a screen locker or a blanker sees it.
// On GNOME the display sleeps when gnome-settings-daemon's power plugin
// says so, and it waits while gnome-session holds an idle inhibit (flag 8);
// nothing when no session manager answers.
std::optional<bool> sessionInhibitsIdle() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                              "org.gnome.SessionManager", "IsInhibited", g_variant_new("(u)", 8u),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    g_object_unref(bus);
    if (!r) return std::nullopt;
    gboolean inhibited = FALSE;
    g_variant_get(r, "(b)", &inhibited);
    g_variant_unref(r);
    return inhibited != FALSE;
}

// Whether the display may go idle: swayidle's one-second timeout where the
// compositor has an idle protocol; on GNOME, the session manager holding no
// idle inhibit.
class IdleWatch {
public:
    IdleWatch() : file_(scratch() / "idle") {
        if (compositorName() == "gnome-shell") return;
        fs::remove(file_);
        std::string pid = run("swayidle -w timeout 1 'touch " + file_.string() + "' >/dev/null 2>&1 & echo $!");
        pid_ = std::atoi(pid.c_str());
    }
    ~IdleWatch() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    bool fired() const {
        if (compositorName() == "gnome-shell") return sessionInhibitsIdle() == false;
        return fs::exists(file_);
    }

private:
    fs::path file_;
    int pid_ = 0;
};

// Headless sway 1.7 cannot take an output away (wlroots' headless backend
// refuses to disable one, and "unplug" came later): an output is added, and
// one changes its size.
TEST_F(CurtainUnderCompositor, FollowsOutputsAddedAndResizedAndKeepsTheDisplayAwake) {
    if (compositorName() != "sway") GTEST_SKIP() << "outputs are added and changed through sway's IPC";
    ASSERT_EQ(activeOutputs(), 2u);
    uint32_t assertion = platform::assertionCreateWithName(platform::assertionTypePreventUserIdleDisplaySleep,
                                                           platform::assertionLevelOn, "掃除中");
    ASSERT_NE(assertion, 0u);
    platform::observeScreenChanges([this] { rebuild(); });
    set(42, 0);
    rebuild();
    ASSERT_EQ(awaitFrames(2), "");
    IdleWatch idle;

    run("swaymsg create_output");
    EXPECT_EQ(activeOutputs(), 3u);
    set(41, 0.5);
    EXPECT_EQ(awaitFrames(3), "") << "an output added";

    // The one at the origin: GTK 3.24 keeps the old position of an output
    // that only changes size, and that one's stays right. (It is not the
    // first screen everywhere: sway 1.10 announces HEADLESS-2 first.)
    run("swaymsg output HEADLESS-1 mode 1280x720");
    set(40, 0);
    EXPECT_EQ(awaitFrames(3), "") << "an output resized";
    std::vector<platform::Screen> screens = platform::Screen::screens();
    ASSERT_EQ(screens.size(), 3u);
    auto origin = std::find_if(screens.begin(), screens.end(),
                               [](const platform::Screen& s) { return s.frame.x == 0 && s.frame.y == 0; });
    ASSERT_NE(origin, screens.end());
    EXPECT_EQ(origin->frame.width, 1280);
    EXPECT_EQ(origin->frame.height, 720);

    // The inhibitor went from curtain to curtain with the rebuilds: the
    // compositor never went idle.
    pumpFor(3);
    EXPECT_FALSE(idle.fired()) << "the display went idle during the cleaning";

    drop();
    platform::assertionRelease(assertion);
    auto end = Clock::now() + std::chrono::duration<double>(patience);
    while (!idle.fired() && Clock::now() < end) pumpFor(0.05);
    EXPECT_TRUE(idle.fired()) << "the display never went idle after the release";
}

// The answers to this process's Inhibit calls to org.freedesktop.ScreenSaver
// on the session bus, as they arrive.
class ScreenSaverInhibits {
public:
    ScreenSaverInhibits() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        if (bus_) filter_ = g_dbus_connection_add_filter(bus_, onMessage, this, nullptr);
    }
    ~ScreenSaverInhibits() {
        if (filter_) g_dbus_connection_remove_filter(bus_, filter_);
        if (bus_) g_object_unref(bus_);
    }
    int answered() const { return answered_.load(); }

private:
    static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer data) {
        auto* self = static_cast<ScreenSaverInhibits*>(data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_interface(m), "org.freedesktop.ScreenSaver") == 0 &&
            g_strcmp0(g_dbus_message_get_member(m), "Inhibit") == 0)
            self->calls_.push_back(g_dbus_message_get_serial(m));
        if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
            std::find(self->calls_.begin(), self->calls_.end(), g_dbus_message_get_reply_serial(m)) != self->calls_.end())
            ++self->answered_;
        return m;
    }
    GDBusConnection* bus_;
    guint filter_ = 0;
    std::mutex mutex_;
    std::vector<guint32> calls_;
    std::atomic<int> answered_{0};
};

// Everywhere: while the assertion is held the display does not go idle,
// and it does after. Where the session bus has a screen saver (KWin's,
// GNOME's) it took the inhibit too; sway has none, and its idle inhibitor
// is all. mutter 43 has no idle protocol for swayidle to watch (neither
// ext-idle-notify nor KDE's) nor an idle inhibitor: GNOME is watched
// through its session manager, where one runs.
const char* idleUnwatchable() {
    return compositorName() == "gnome-shell" && !sessionInhibitsIdle().has_value()
               ? "mutter offers no idle protocol, and no gnome-session runs here"
               : nullptr;
}

TEST_F(CurtainUnderCompositor, KeepsTheDisplayAwakeWhileTheAssertionIsHeld) {
    if (const char* why = idleUnwatchable()) GTEST_SKIP() << why;
    ScreenSaverInhibits inhibits;
    uint32_t assertion = platform::assertionCreateWithName(platform::assertionTypePreventUserIdleDisplaySleep,
                                                           platform::assertionLevelOn, "掃除中");
    ASSERT_NE(assertion, 0u);
    set(33, 0);
    rebuild();
    ASSERT_EQ(awaitFrames(platform::Screen::screens().size()), "");
    if (compositorName() != "sway") {
        EXPECT_EQ(inhibits.answered(), 1) << "org.freedesktop.ScreenSaver took no inhibit";
    }
    IdleWatch idle;
    pumpFor(3);
    EXPECT_FALSE(idle.fired()) << "the display went idle during the cleaning";
    drop();
    platform::assertionRelease(assertion);
    auto end = Clock::now() + std::chrono::duration<double>(patience);
    while (!idle.fired() && Clock::now() < end) pumpFor(0.05);
    EXPECT_TRUE(idle.fired()) << "the display never went idle after the release";
}

TEST_F(CurtainUnderCompositor, WithoutTheAssertionTheDisplayGoesIdle) {
    if (const char* why = idleUnwatchable()) GTEST_SKIP() << why;
    // The watch itself works: curtains alone keep nothing awake.
    set(30, 0);
    rebuild();
    ASSERT_EQ(awaitFrames(platform::Screen::screens().size()), "");
    IdleWatch idle;
    auto end = Clock::now() + std::chrono::duration<double>(patience);
    while (!idle.fired() && Clock::now() < end) pumpFor(0.05);
    EXPECT_TRUE(idle.fired());
}

// Outputs of two scales side by side: a curtain's window is made at the
// largest output's scale and takes its own output's when it is shown
// there. On the scale-1 outputs every pixel is the frame's; on the scaled
// one, no hole (the compositor's black) shows through. Its own run, with
// three outputs from the start (curtain_wayland_test_mixed_scales).
TEST_F(CurtainUnderCompositor, OutputsOfTwoScalesEachShowAWholeFrame) {
    if (compositorName() != "sway" || activeOutputs() != 3) GTEST_SKIP() << "three outputs under sway: its own run";
    run("swaymsg output HEADLESS-1 scale 2");
    GdkDisplay* display = gdk_display_get_default();
    auto scaleOf = [&](const platform::Screen& screen) {
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);
            if (r.x == int(screen.frame.x) && r.y == int(screen.frame.y)) return gdk_monitor_get_scale_factor(m);
        }
        return 0;
    };
    auto end = Clock::now() + std::chrono::duration<double>(patience);
    auto scaled = [&] {
        int twice = 0;
        for (const platform::Screen& screen : platform::Screen::screens()) twice += scaleOf(screen) == 2;
        return twice == 1;
    };
    while (!scaled() && Clock::now() < end) pumpFor(0.05);
    ASSERT_TRUE(scaled()) << "the toolkit never saw the output at scale 2";
    set(90, 0);
    rebuild();
    std::string why;
    do {
        pumpFor(0.1);
        why.clear();
        for (const platform::Screen& screen : platform::Screen::screens()) {
            int scale = scaleOf(screen);
            std::string region = std::to_string(int(screen.frame.x)) + "," + std::to_string(int(screen.frame.y)) + " " +
                                 std::to_string(int(screen.frame.width)) + "x" + std::to_string(int(screen.frame.height));
            std::string file = (scratch() / "output.png").string();
            std::remove(file.c_str());
            run("grim -s " + std::to_string(scale) + " -g '" + region + "' " + file);
            std::optional<PngImage> shot = PngImage::load(file);
            if (!shot) {
                why += region + ": no screenshot\n";
                continue;
            }
            if (scale == 1) {
                Frame want = reference(screen, remain, hold);
                want.screen.x = want.screen.y = 0;
                std::string d = difference(shot, want);
                if (!d.empty()) why += region + " at scale 1: " + d + "\n";
                continue;
            }
            size_t black = 0;
            for (int y = 0; y < shot->height(); ++y)
                for (int x = 0; x < shot->width(); ++x) {
                    Rgba p = shot->at(x, y);
                    black += p.r == 0 && p.g == 0 && p.b == 0;
                }
            if (black) why += region + " at scale " + std::to_string(scale) + ": " + std::to_string(black) + " black pixels\n";
        }
    } while (!why.empty() && Clock::now() < end);
    EXPECT_EQ(why, "");
}

}  // namespace
