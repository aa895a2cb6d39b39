// SPDX-License-Identifier: MIT
// A whole cleaning of the tray application under a real Wayland compositor
// (headless sway, KWin or gnome-shell, two outputs, a StatusNotifier host):
// started from the tray menu, curtains on every output pixel for pixel as
// CurtainLook draws them, a 3 s button hold on the device-level lock ends
// it, the curtains go and the person's window has the focus again.
//
// Under Wayland the lock is kivora-inputd's, which needs input devices this
// machine does not have: tests/programs/inputd_standin.cpp speaks the helper's
// protocol on a socket of the test's own, holds no device, and presses the
// button when told.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compositor_client.hpp"
#include "compositor_screenshot.hpp"
#include "desktop_fixture.hpp"
#include "platform/Window.hpp"
#include "protocol/Protocol.hpp"
#include "x86_64/Curtain.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The stand-in helper, its commands on a pipe and its reports read line by
// line.
class Standin {
public:
    explicit Standin(const std::string& socket) : child_({INPUTD_STANDIN, socket}) {}

    void tell(const std::string& command) { ASSERT_TRUE(child_.write(command + "\n")); }

    // The first report from now on that begins with `prefix`, running the
    // main loop meanwhile; empty after `seconds`.
    std::string await(const std::string& prefix, double seconds) {
        auto begun = Clock::now();
        do {
            read();
            for (size_t i = 0; i < lines_.size(); ++i) {
                if (lines_[i].rfind(prefix, 0) != 0) continue;
                std::string found = lines_[i];
                lines_.erase(lines_.begin(), lines_.begin() + ptrdiff_t(i) + 1);
                return found;
            }
            pumpFor(0.02);
        } while (since(begun) < seconds);
        return "";
    }

    // Everything it said, for a failure's message.
    const std::string& said() {
        read();
        return all_;
    }

private:
    void read() {
        for (std::string& line : child_.lines()) {
            all_ += line + "\n";
            lines_.push_back(std::move(line));
        }
    }

    PipedChild child_;
    std::string all_;
    std::vector<std::string> lines_;
};

// The whole second shown, for every screen: the curtain's frame of one
// number of seconds within a second of `remain`; what differs, when none
// is.
std::string curtainsShow(const std::vector<platform::Screen>& screens, double remain,
                         const std::optional<PngImage>& shot) {
    std::string why;
    for (size_t i = 0; i < screens.size(); ++i) {
        std::string first;
        bool shown = false;
        for (double s : {std::ceil(remain), std::ceil(remain) - 1, std::ceil(remain) + 1}) {
            std::string d = difference(shot, reference(screens[i], s, 0));
            if (d.empty()) {
                shown = true;
                break;
            }
            if (first.empty()) first = d;
        }
        if (!shown) why += "screen " + std::to_string(i) + ": " + first + "\n";
    }
    return why;
}

// Pixels of the curtain's paper on the screen, a share of all of them.
double paperShare(const platform::Screen& screen, const std::optional<PngImage>& shot) {
    if (!shot) return 1;
    const Frame curtain = reference(screen, 60, 0);
    const uint32_t paper = curtain.rgb[size_t(50) * size_t(curtain.screen.width) + 50];
    size_t count = 0, all = 0;
    for (int y = int(screen.frame.y); y < int(screen.frame.y + screen.frame.height) && y < shot->height(); y += 4)
        for (int x = int(screen.frame.x); x < int(screen.frame.x + screen.frame.width) && x < shot->width(); x += 4) {
            Rgba p = shot->at(x, y);
            count += (uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | uint32_t(p.b)) == paper;
            ++all;
        }
    return all ? double(count) / double(all) : 1;
}

class WholeCleaning : public DesktopTest {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(WholeCleaning, StartedFromTheTrayCoversEveryOutputAndAHoldOnTheDevicesEndsIt) {
    const std::string socket = (dir / "inputd.socket").string();
    Standin helper(socket);
    ASSERT_EQ(helper.await("listening", 10), "listening") << helper.said();
    PersonWindow person(false);
    ASSERT_TRUE(person.await("active")) << "the person's window never had the focus: " << person.history();

    KivoraProcess kivora({}, {"KIVORA_INPUTD_SOCKET=" + socket});
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), patience);
    ASSERT_TRUE(menu) << "no status item: " << kivora.log();
    // The helper answered: input can be locked, nothing to allow.
    for (const MenuEntry& e : menu->layout()) EXPECT_NE(e.label, "許可…");
    EXPECT_NE(helper.await("query", 5), "") << helper.said();

    ASSERT_TRUE(menu->click("始める"));
    ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 120秒\n", 10)) << kivora.log() << helper.said();
    auto begun = Clock::now();
    std::string locked = helper.await("locked ", 5);
    ASSERT_NE(locked, "") << helper.said();
    int lengthMs = std::atoi(locked.c_str() + 7);
    EXPECT_GE(lengthMs, 119000);
    EXPECT_LE(lengthMs, 120000);

    std::vector<platform::Screen> screens = platform::Screen::screens();
    ASSERT_EQ(screens.size(), 2u);
    std::string why;
    do {
        pumpFor(0.05);
        why = curtainsShow(screens, 120 - since(begun), compositorScreenshot(dir.string(), false));
    } while (!why.empty() && since(begun) < patience);
    EXPECT_EQ(why, "") << "the curtains are not on every output, as CurtainLook draws them";

    // A person holds a button down on the locked devices. The time is
    // taken before the stand-in is told: the press cannot come earlier.
    auto pressed = Clock::now();
    helper.tell("down 0");
    ASSERT_EQ(helper.await("sent down 0", 5), "sent down 0") << helper.said();
    ASSERT_TRUE(eventually([&] {
        pumpFor(0.02);
        return kivora.log().find("Kivora: 解除（長押し）\n") != std::string::npos;
    }, 10)) << kivora.log() << helper.said();
    double held = since(pressed);
    EXPECT_GE(held, 3.0);
    EXPECT_LE(held, 8.0);
    // Kivora gave the lock back itself, and kept the helper's heartbeats
    // all the while (a real one lets go after a silence of 1.5 s).
    std::string released = helper.await("released stopped", 5);
    ASSERT_NE(released, "") << helper.said();
    int gap = std::atoi(released.substr(released.rfind(' ') + 1).c_str());
    EXPECT_LT(gap, int(kivora::inputd::heartbeatTimeoutMs)) << released;
    helper.tell("up 0");
    EXPECT_EQ(helper.await("no lock", 5), "no lock") << helper.said();

    // The curtains are gone from every output.
    bool gone = false;
    std::string shares;
    for (auto until = Clock::now() + std::chrono::duration<double>(patience); !gone && Clock::now() < until;) {
        pumpFor(0.1);
        std::optional<PngImage> shot = compositorScreenshot(dir.string(), false);
        shares = shot ? "" : "no screenshot";
        for (const platform::Screen& s : screens) shares += " " + std::to_string(paperShare(s, shot));
        gone = std::all_of(screens.begin(), screens.end(), [&](const auto& s) { return paperShare(s, shot) < 0.01; });
    }
    EXPECT_TRUE(gone) << "a curtain stayed; paper on each screen:" << shares;
    EXPECT_TRUE(person.await("active")) << "the focus did not come back: " << person.history();
    EXPECT_TRUE(kivora.running()) << "without --clean-for it stays in the tray";
    EXPECT_EQ(kivora.log(), "Kivora: 開始 120秒\nKivora: 解除（長押し）\n");
}

}  // namespace
