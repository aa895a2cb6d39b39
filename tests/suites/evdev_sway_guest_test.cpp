// SPDX-License-Identifier: MIT
// Kivora's device lock under a Wayland compositor that reads the devices
// itself: run as root inside a QEMU guest (scripts/guest.sh), sway on its
// libinput backend reading uinput keyboard, mouse and clickpad, which it
// opens through a seat daemon as a desktop's compositor does; kivora-inputd
// listening on a socket of the test's own, and Kivora cleaning under that
// sway. A Wayland client of the test's own, a focused full-screen window,
// counts what the compositor gives it, and a key binding of sway's leaves a
// file behind when it fires.
//
// sway refuses root: it runs as a uid that nothing else in the guest has,
// and seatd (root) hands it the devices on a socket owned by that uid.
#include <gtest/gtest.h>

#include "guest_child.hpp"

#include "inputd_rig.hpp"
#include "test_toplevel.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using guest::end;
using guest::now;
using guest::reap;
using guest::slurp;
using guest::spawn;
using guest::waitFor;

// What an application receives: a full-screen xdg toplevel that sway
// focuses as it maps it, counting the key, button, motion and wheel events
// of its wl_keyboard and wl_pointer.
class Listener {
public:
    enum Kind { key, button, motion, wheel, kinds };

    explicit Listener(const std::string& display) : window_(display.c_str(), "listener", true, &seatListener, this) {
        if (window_.connected()) wl_display_roundtrip(window_.display());
    }
    bool connected() const { return window_.connected() && window_.seat(); }
    // Mapped, and the keyboard's focus on it.
    bool focused() {
        read(0);
        return window_.mapped() && keyboardFocus_;
    }
    bool alive() const { return window_.display() && wl_display_get_error(window_.display()) == 0; }

    void clear() {
        read(0);
        counts_ = {};
    }

    // Dispatches what arrives within ms.
    void read(int ms) {
        if (!alive()) return;
        wl_display* display = window_.display();
        double until = now() + ms / 1000.0;
        for (;;) {
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            wl_display_flush(display);
            int left = static_cast<int>((until - now()) * 1000);
            pollfd p{wl_display_get_fd(display), POLLIN, 0};
            if (poll(&p, 1, left > 0 ? left : 0) > 0) {
                wl_display_read_events(display);
            } else {
                wl_display_cancel_read(display);
            }
            wl_display_dispatch_pending(display);
            if (left <= 0 || !alive()) break;
        }
    }

    const std::array<int, kinds>& counts() const { return counts_; }
    int total() const { return counts_[key] + counts_[button] + counts_[motion] + counts_[wheel]; }

private:
    static const wl_seat_listener seatListener;
    static const wl_keyboard_listener keyboardListener;
    static const wl_pointer_listener pointerListener;

    // Made before the window, whose seat hands its first events to them.
    wl_keyboard* keyboard_ = nullptr;
    wl_pointer* pointer_ = nullptr;
    bool keyboardFocus_ = false;
    std::array<int, kinds> counts_{};
    TestToplevel window_;
};

const wl_seat_listener Listener::seatListener = {
    [](void* data, wl_seat* seat, uint32_t caps) {
        auto* self = static_cast<Listener*>(data);
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard_) {
            self->keyboard_ = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard_, &keyboardListener, self);
        }
        if ((caps & WL_SEAT_CAPABILITY_POINTER) && !self->pointer_) {
            self->pointer_ = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(self->pointer_, &pointerListener, self);
        }
    },
    [](void*, wl_seat*, const char*) {},
};
const wl_keyboard_listener Listener::keyboardListener = {
    [](void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); },
    [](void* data, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {
        static_cast<Listener*>(data)->keyboardFocus_ = true;
    },
    [](void* data, wl_keyboard*, uint32_t, wl_surface*) { static_cast<Listener*>(data)->keyboardFocus_ = false; },
    [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {
        ++static_cast<Listener*>(data)->counts_[key];
    },
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};
const wl_pointer_listener Listener::pointerListener = {
    [](void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t) {},
    [](void*, wl_pointer*, uint32_t, wl_surface*) {},
    [](void* data, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) { ++static_cast<Listener*>(data)->counts_[motion]; },
    [](void* data, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {
        ++static_cast<Listener*>(data)->counts_[button];
    },
    [](void* data, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) { ++static_cast<Listener*>(data)->counts_[wheel]; },
    [](void*, wl_pointer*) {},
    [](void*, wl_pointer*, uint32_t) {},
    [](void*, wl_pointer*, uint32_t, uint32_t) {},
    [](void*, wl_pointer*, uint32_t, int32_t) {},
    [](void*, wl_pointer*, uint32_t, int32_t) {},
#ifdef WL_POINTER_AXIS_RELATIVE_DIRECTION_SINCE_VERSION
    // Newer libwayland's member (Debian 13); the seat is bound below its version.
    [](void*, wl_pointer*, uint32_t, uint32_t) {},
#endif
};

// The account seatd hands the seat to, by name (it takes no number): no
// process of the guest runs as nobody but sway.
constexpr uid_t swayUid = 65534;
constexpr gid_t swayGid = 65534;

class SwayOnDevices : public testing::Test {
protected:
    static void SetUpTestSuite() {
        keyboard = new rig::Uinput(rig::Uinput::Kind::keyboard, "kivora sway keyboard");
        mouse = new rig::Uinput(rig::Uinput::Kind::mouse, "kivora sway mouse");
        clickpad = new rig::Uinput(rig::Uinput::Kind::clickpad, "kivora sway clickpad");
        rig::settle();
        dir = fs::temp_directory_path() / "kivora-sway";
        fs::create_directories(dir / "sway");
        fs::create_directories(dir / "trace");
        fs::create_directories(dir / "kivora");
        chown((dir / "sway").c_str(), swayUid, swayGid);
        chown((dir / "trace").c_str(), swayUid, swayGid);
        chmod((dir / "sway").c_str(), 0700);
        chmod((dir / "kivora").c_str(), 0700);
        chmod(dir.c_str(), 0755);
        // F12 is bound: the compositor acts on it before any client sees it.
        std::ofstream(dir / "sway.config") << "default_border none\n"
                                              "focus_follows_mouse no\n"
                                              "output * mode 800x600\n"
                                              "output * bg #000000 solid_color\n"
                                              "bindsym F12 exec touch "
                                           << (dir / "trace" / "fired").string() << "\n";
        chmod((dir / "sway.config").c_str(), 0644);
        seat = spawn({"seatd", "-u", "nobody", "-g", "nogroup", "-l", "error"},
                     dir / "seatd.log");
        ASSERT_TRUE(waitFor([] { return fs::exists("/run/seatd.sock"); }, 20)) << slurp(dir / "seatd.log");
        sway = spawn({"sway", "--config", (dir / "sway.config").string()}, dir / "sway.log",
                     {"HOME=" + (dir / "sway").string(), "XDG_RUNTIME_DIR=" + (dir / "sway").string(),
                      "WLR_BACKENDS=headless,libinput", "WLR_RENDERER=pixman", "WLR_HEADLESS_OUTPUTS=1",
                      "LIBSEAT_BACKEND=seatd"},
                     {.uid = swayUid, .gid = swayGid, .fd3 = {}});
        display = (dir / "sway" / "wayland-1").string();
        ASSERT_TRUE(waitFor([] { return fs::exists(display); }, 40)) << slurp(dir / "sway.log");
        listener = new Listener(display);
        ASSERT_TRUE(listener->connected()) << slurp(dir / "sway.log");
        ASSERT_TRUE(waitFor([] { return listener->focused(); }, 20)) << slurp(dir / "sway.log");
        bus = spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (dir / "bus").string()},
                    dir / "bus.log");
        ASSERT_TRUE(waitFor([] { return fs::exists(dir / "bus"); }, 30)) << slurp(dir / "bus.log");
        helper = new rig::Helper;
    }
    static void TearDownTestSuite() {
        delete helper;
        end(bus);
        delete listener;
        end(sway);
        end(seat);
        delete clickpad;
        delete mouse;
        delete keyboard;
    }

    // Everything but the bound key.
    static void typeEverything() { rig::typeEverything(*keyboard, *mouse, *clickpad); }
    static void pressBoundKey() {
        keyboard->key(KEY_F12, true);
        keyboard->key(KEY_F12, false);
    }
    static bool fired() { return fs::exists(dir / "trace" / "fired"); }

    // Kivora's, on the helper's socket.
    static std::vector<std::string> kivoraEnv(const std::string& socket) {
        return {"KIVORA_INPUTD_SOCKET=" + socket, "XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=" + display,
                "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "XDG_RUNTIME_DIR=" + (dir / "kivora").string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "bus").string()};
    }

    // What reached the window and the binding, as on any desktop.
    static void expectEverythingReaches(const char* when) {
        SCOPED_TRACE(when);
        fs::remove(dir / "trace" / "fired");
        listener->clear();
        typeEverything();
        listener->read(1500);
        const auto& c = listener->counts();
        std::printf("%s: the window's key, button, motion, wheel events %d, %d, %d, %d\n", when, c[Listener::key],
                    c[Listener::button], c[Listener::motion], c[Listener::wheel]);
        // Both devices' clicks: the mouse's press and release, the clickpad's.
        EXPECT_GE(c[Listener::key], 2);
        EXPECT_GE(c[Listener::button], 4);
        EXPECT_GT(c[Listener::motion], 0);
        EXPECT_GT(c[Listener::wheel], 0);
        pressBoundKey();
        EXPECT_TRUE(waitFor(fired, 10)) << "the binding did not fire";
        listener->read(0);
    }

    static rig::Uinput* keyboard;
    static rig::Uinput* mouse;
    static rig::Uinput* clickpad;
    static fs::path dir;
    static std::string display;
    static pid_t seat, sway, bus;
    static Listener* listener;
    static rig::Helper* helper;
};

rig::Uinput* SwayOnDevices::keyboard = nullptr;
rig::Uinput* SwayOnDevices::mouse = nullptr;
rig::Uinput* SwayOnDevices::clickpad = nullptr;
fs::path SwayOnDevices::dir;
std::string SwayOnDevices::display;
pid_t SwayOnDevices::seat = 0;
pid_t SwayOnDevices::sway = 0;
pid_t SwayOnDevices::bus = 0;
Listener* SwayOnDevices::listener = nullptr;
rig::Helper* SwayOnDevices::helper = nullptr;

TEST_F(SwayOnDevices, TheCompositorReadsEveryDevice) { expectEverythingReaches("before a cleaning"); }

// The helper lost during a cleaning, and nothing to start another: under
// Wayland no other lock can stand in, so Kivora, having asked again for as
// long as it may, ends the cleaning and says why. Curtains over the free
// keyboard stay no longer than 2 s.
TEST_F(SwayOnDevices, ALostHelperThatNothingReplacesEndsTheCleaningWithinTwoSeconds) {
    fs::path log = dir / "lost.log";
    pid_t app = spawn({KIVORA_BINARY, "--clean-for", "60"}, log, kivoraEnv(helper->socket()));
    for (rig::Uinput* d : {keyboard, mouse, clickpad})
        ASSERT_GE(rig::waitGrab(d->node(), true, 30'000), 0) << d->node() << "\n" << slurp(log);
    helper->kill(SIGKILL);
    double killed = now();
    double ended = 0;
    waitFor([&] { return slurp(log).find("Kivora: 解除（") != std::string::npos; }, 10);
    ended = now() - killed;
    int status = reap(app, 30);
    std::string said = slurp(log);
    std::printf("after the helper's SIGKILL the cleaning ended at %.3f s (its curtains down), and the process %s\n", ended,
                status == 0 ? "quit" : "did not quit");
    EXPECT_NE(said.find("Kivora: 解除（入力の口を失った）"), std::string::npos) << said;
    EXPECT_NE(said.find("取り直せなかったので掃除を終える"), std::string::npos) << said;
    EXPECT_LE(ended, 2.0) << said;
    EXPECT_EQ(status, 0) << said;
    if (status < 0) end(app);
    expectEverythingReaches("after the cleaning ended");
    delete helper;
    helper = new rig::Helper;
}

// Under a service manager the socket outlives the helper: Kivora's fresh
// connection starts another, which takes the devices again, and the
// cleaning goes on.
TEST_F(SwayOnDevices, AHelperStartedAgainByItsSocketTakesTheInputBack) {
    rig::Helper activated(true);
    fs::path log = dir / "again.log";
    pid_t app = spawn({KIVORA_BINARY, "--clean-for", "60"}, log, kivoraEnv(activated.socket()));
    for (rig::Uinput* d : {keyboard, mouse, clickpad})
        ASSERT_GE(rig::waitGrab(d->node(), true, 30'000), 0) << d->node() << "\n" << slurp(log);
    activated.kill(SIGKILL);
    double killed = now();
    bool again = waitFor([] { return rig::grabbedByOther(keyboard->node()) && rig::grabbedByOther(mouse->node()); }, 5);
    double back = now() - killed;
    std::printf("the devices taken again %.3f s after the helper's SIGKILL, by a helper of its socket's start\n", back);
    EXPECT_TRUE(again) << slurp(log);
    EXPECT_LE(back, 2.0);
    EXPECT_EQ(activated.starts(), 2);
    listener->clear();
    typeEverything();
    listener->read(1000);
    EXPECT_EQ(listener->total(), 0) << "the window got input once the devices were taken again";
    mouse->emit(EV_KEY, BTN_LEFT, 1);
    int status = reap(app, 30);
    mouse->emit(EV_KEY, BTN_LEFT, 0);
    std::string said = slurp(log);
    EXPECT_EQ(status, 0) << said;
    if (status < 0) end(app);
    EXPECT_NE(said.find("kivora-inputd で入力を取り直した"), std::string::npos) << said;
    EXPECT_NE(said.find("Kivora: 解除（長押し）"), std::string::npos) << said;
}

TEST_F(SwayOnDevices, DuringACleaningTheWindowReceivesNothingAndTheBindingDoesNotFire) {
    pid_t app = spawn({KIVORA_BINARY, "--clean-for", "60"}, dir / "kivora.log", kivoraEnv(helper->socket()));
    for (rig::Uinput* d : {keyboard, mouse, clickpad})
        ASSERT_GE(rig::waitGrab(d->node(), true, 30'000), 0) << d->node() << "\n" << slurp(dir / "kivora.log");

    fs::remove(dir / "trace" / "fired");
    listener->clear();
    typeEverything();
    pressBoundKey();
    listener->read(1500);
    std::printf("during the cleaning: the window's events %d, the binding %s\n", listener->total(),
                fired() ? "fired" : "did not fire");
    EXPECT_EQ(listener->total(), 0);
    EXPECT_FALSE(fired());

    // The hold that ends a cleaning; its release comes before the helper
    // lets go, so the compositor never sees a button of it.
    mouse->emit(EV_KEY, BTN_LEFT, 1);
    int status = reap(app, 30);
    mouse->emit(EV_KEY, BTN_LEFT, 0);
    EXPECT_EQ(status, 0) << slurp(dir / "kivora.log");
    if (status < 0) end(app);
    for (rig::Uinput* d : {keyboard, mouse, clickpad}) ASSERT_GE(rig::waitGrab(d->node(), false, 5000), 0) << d->node();
    listener->read(500);
    EXPECT_EQ(listener->counts()[Listener::key] + listener->counts()[Listener::button], 0)
        << "something of the cleaning reached the window after it";
    EXPECT_FALSE(fired()) << "the binding fired after the cleaning for a key typed during it";
    EXPECT_TRUE(listener->focused()) << "the window lost the keyboard's focus";

    expectEverythingReaches("after the cleaning");
    EXPECT_TRUE(listener->alive());
}

}  // namespace
