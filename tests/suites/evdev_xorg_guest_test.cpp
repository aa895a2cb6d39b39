// SPDX-License-Identifier: MIT
// Kivora's device lock under a real X server that reads the devices itself:
// run as root inside a QEMU guest (scripts/guest.sh), Xorg on a virtual
// terminal of the guest with the libinput driver reading uinput keyboard,
// mouse and clickpad (udev tells it of them, as on a desktop), kivora-inputd
// listening on a socket of the test's own, and Kivora cleaning on that
// server. Another X client listens as a keylogger would (XInput2 raw events
// of every device on the root window) and as an application would (a
// focused window); the terminal switch is the server's own action on
// Ctrl+Alt+F2, which no X grab stops.
#include <gtest/gtest.h>

#include "guest_child.hpp"

// Before Xlib, whose macros (Status) clash with the protocol header.
#include "inputd_rig.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/vt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

int activeTerminal() {
    int fd = open("/dev/tty0", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    vt_stat state{};
    int rc = ioctl(fd, VT_GETSTATE, &state);
    close(fd);
    return rc == 0 ? state.v_active : -1;
}

// What another X client receives: XInput2 raw events of every device on the
// root window, counted by the slave device they came from, and the core
// events of a focused window that covers the screen.
class Listener {
public:
    enum Raw { key, button, motion, kinds };

    explicit Listener(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        int event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(dpy_, "XInputExtension", &opcode_, &event, &error) ||
            XIQueryVersion(dpy_, &major, &minor) != Success) {
            XCloseDisplay(dpy_);
            dpy_ = nullptr;
            return;
        }
        Window root = DefaultRootWindow(dpy_);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
            XISetMask(bits, type);
        XIEventMask mask{XIAllDevices, sizeof bits, bits};
        XISelectEvents(dpy_, root, &mask, 1);
        window_ = XCreateSimpleWindow(dpy_, root, 0, 0, static_cast<unsigned>(DisplayWidth(dpy_, 0)),
                                      static_cast<unsigned>(DisplayHeight(dpy_, 0)), 0, 0, 0);
        XSelectInput(dpy_, window_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         StructureNotifyMask);
        XMapRaised(dpy_, window_);
        XEvent e;
        do XWindowEvent(dpy_, window_, StructureNotifyMask, &e);
        while (e.type != MapNotify);
        XSync(dpy_, False);
    }
    ~Listener() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool connected() const { return dpy_ != nullptr; }

    // The slave device of that name, once the server has added it.
    int device(const std::string& name) {
        int n = 0, id = -1;
        XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
        for (int i = 0; i < n; ++i)
            if (name == info[i].name && info[i].enabled) id = info[i].deviceid;
        XIFreeDeviceInfo(info);
        return id;
    }

    // Takes the focus back from whoever had it (no window manager here).
    void focus() {
        XRaiseWindow(dpy_, window_);
        XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
    }

    // Forgets what arrived so far.
    void clear() {
        read(0);
        raw_.clear();
        core_ = {};
    }

    // Reads what arrives within ms.
    void read(int ms) {
        double until = now() + ms / 1000.0;
        XSync(dpy_, False);
        for (;;) {
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                count(e);
            }
            int left = static_cast<int>((until - now()) * 1000);
            if (left <= 0) break;
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&p, 1, left);
        }
    }

    // Reads until done says so, or seconds have passed.
    bool readUntil(const std::function<bool()>& done, double seconds) {
        double until = now() + seconds;
        while (!done()) {
            if (now() > until) return false;
            read(50);
        }
        return true;
    }

    int raw(int device, Raw kind) const {
        auto it = raw_.find(device);
        return it == raw_.end() ? 0 : it->second[kind];
    }
    int rawTotal() const {
        int total = 0;
        for (const auto& [device, counts] : raw_)
            for (int c : counts) total += c;
        return total;
    }
    // Core key, button and motion events of the window.
    const std::array<int, kinds>& core() const { return core_; }
    int coreTotal() const { return core_[key] + core_[button] + core_[motion]; }

private:
    void count(XEvent& e) {
        switch (e.type) {
            case KeyPress:
            case KeyRelease: ++core_[key]; return;
            case ButtonPress:
            case ButtonRelease: ++core_[button]; return;
            case MotionNotify: ++core_[motion]; return;
            default: break;
        }
        if (e.type != GenericEvent || e.xcookie.extension != opcode_ || !XGetEventData(dpy_, &e.xcookie)) return;
        auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
        auto& counts = raw_[raw->sourceid];
        switch (raw->evtype) {
            case XI_RawKeyPress:
            case XI_RawKeyRelease: ++counts[key]; break;
            case XI_RawButtonPress:
            case XI_RawButtonRelease: ++counts[button]; break;
            case XI_RawMotion: ++counts[motion]; break;
            default: break;
        }
        XFreeEventData(dpy_, &e.xcookie);
    }

    Display* dpy_ = nullptr;
    int opcode_ = 0;
    Window window_ = 0;
    std::map<int, std::array<int, kinds>> raw_;
    std::array<int, kinds> core_{};
};

constexpr const char* keyboardName = "kivora xorg keyboard";
constexpr const char* mouseName = "kivora xorg mouse";
constexpr const char* clickpadName = "kivora xorg clickpad";

// The terminal Xorg runs on. The guest's console is the serial line, so the
// virtual terminals are free and the server switches them as on a desktop.
constexpr int serverTerminal = 7;

class XorgOnDevices : public testing::Test {
protected:
    static void SetUpTestSuite() {
        keyboard = new rig::Uinput(rig::Uinput::Kind::keyboard, keyboardName);
        mouse = new rig::Uinput(rig::Uinput::Kind::mouse, mouseName);
        clickpad = new rig::Uinput(rig::Uinput::Kind::clickpad, clickpadName);
        rig::settle();
        dir = fs::temp_directory_path() / "kivora-xorg";
        fs::create_directories(dir / "conf.d");
        // The dummy video driver (the guest has no display), on the terminal
        // and the devices udev reports, as the test desktop's server is but
        // for those; the libinput driver for every keyboard and pointer, and
        // the terminal switch left as it is by default.
        ASSERT_EQ(reap(spawn({XORG_DUMMY_CONF, "--on-terminal", "16384", "800", "600"}, dir / "xorg.conf"), 30), 0)
            << slurp(dir / "xorg.conf");
        std::ofstream(dir / "conf.d" / "40-uinput.conf") << R"(Section "InputClass"
    Identifier "uinput devices"
    MatchDevicePath "/dev/input/event*"
    Driver "libinput"
EndSection
)";
        server = spawn({"Xorg", ":3", "vt" + std::to_string(serverTerminal), "-config", (dir / "xorg.conf").string(),
                        "-configdir", (dir / "conf.d").string(), "-logfile", (dir / "xorg.log").string(),
                        "-nolisten", "tcp", "-noreset", "-displayfd", "3"},
                       dir / "xorg.out", {}, {.fd3 = dir / "display"});
        ASSERT_TRUE(waitFor([] { return !slurp(dir / "display").empty(); }, 40)) << slurp(dir / "xorg.out");
        listener = new Listener(":3");
        ASSERT_TRUE(listener->connected());
        ASSERT_TRUE(waitFor(
            [] {
                keyboardId = listener->device(keyboardName);
                mouseId = listener->device(mouseName);
                clickpadId = listener->device(clickpadName);
                return keyboardId > 0 && mouseId > 0 && clickpadId > 0;
            },
            30))
            << slurp(dir / "xorg.log");
        bus = spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (dir / "bus").string()},
                    dir / "bus.log");
        ASSERT_TRUE(waitFor([] { return fs::exists(dir / "bus"); }, 30)) << slurp(dir / "bus.log");
        helper = new rig::Helper;
    }
    static void TearDownTestSuite() {
        delete helper;
        end(bus);
        delete listener;
        end(server);
        delete clickpad;
        delete mouse;
        delete keyboard;
    }

    // Everything but Ctrl+Alt+F2.
    static void typeEverything() { rig::typeEverything(*keyboard, *mouse, *clickpad); }
    static void ctrlAltF2() {
        for (unsigned code : {KEY_LEFTCTRL, KEY_LEFTALT, KEY_F2}) keyboard->key(code, true);
        for (unsigned code : {KEY_F2, KEY_LEFTALT, KEY_LEFTCTRL}) keyboard->key(code, false);
    }

    // What reached the listener from every device, as on any desktop.
    static void expectEveryDeviceReaches(const char* when) {
        SCOPED_TRACE(when);
        listener->focus();
        listener->clear();
        typeEverything();
        // Generous: a loaded machine's guest is slow. What comes just after
        // the last kind is counted too.
        listener->readUntil(
            [] {
                const Listener& l = *listener;
                return l.raw(keyboardId, Listener::key) > 0 && l.raw(mouseId, Listener::motion) > 0 &&
                       l.raw(mouseId, Listener::button) > 0 && l.raw(clickpadId, Listener::motion) > 0 &&
                       l.raw(clickpadId, Listener::button) > 0 && l.core()[Listener::key] > 0 &&
                       l.core()[Listener::button] > 0 && l.core()[Listener::motion] > 0;
            },
            15);
        listener->read(300);
        std::printf("%s: raw events from the keyboard %d, the mouse %d, the clickpad %d; the window's key, button, "
                    "motion events %d, %d, %d\n",
                    when, listener->raw(keyboardId, Listener::key), listener->raw(mouseId, Listener::button) +
                    listener->raw(mouseId, Listener::motion), listener->raw(clickpadId, Listener::button) +
                    listener->raw(clickpadId, Listener::motion), listener->core()[Listener::key],
                    listener->core()[Listener::button], listener->core()[Listener::motion]);
        EXPECT_GT(listener->raw(keyboardId, Listener::key), 0);
        EXPECT_GT(listener->raw(mouseId, Listener::motion), 0);
        EXPECT_GT(listener->raw(mouseId, Listener::button), 0);
        EXPECT_GT(listener->raw(clickpadId, Listener::motion), 0);
        EXPECT_GT(listener->raw(clickpadId, Listener::button), 0);
        EXPECT_GT(listener->core()[Listener::key], 0);
        EXPECT_GT(listener->core()[Listener::button], 0);
        EXPECT_GT(listener->core()[Listener::motion], 0);
    }

    static rig::Uinput* keyboard;
    static rig::Uinput* mouse;
    static rig::Uinput* clickpad;
    static int keyboardId, mouseId, clickpadId;
    static fs::path dir;
    static pid_t server;
    static pid_t bus;
    static Listener* listener;
    static rig::Helper* helper;
};

rig::Uinput* XorgOnDevices::keyboard = nullptr;
rig::Uinput* XorgOnDevices::mouse = nullptr;
rig::Uinput* XorgOnDevices::clickpad = nullptr;
int XorgOnDevices::keyboardId = -1;
int XorgOnDevices::mouseId = -1;
int XorgOnDevices::clickpadId = -1;
fs::path XorgOnDevices::dir;
pid_t XorgOnDevices::server = 0;
pid_t XorgOnDevices::bus = 0;
Listener* XorgOnDevices::listener = nullptr;
rig::Helper* XorgOnDevices::helper = nullptr;

TEST_F(XorgOnDevices, TheServerReadsEveryDeviceOnItsTerminal) {
    EXPECT_EQ(activeTerminal(), serverTerminal);
    expectEveryDeviceReaches("before a cleaning");
}

// The helper lost during a cleaning, and nothing to start another: the
// kernel gives the devices back at once, Kivora finds no helper to ask
// again and takes the input with the X grab for the rest of the cleaning.
// Keys typed meanwhile reach the focused window only in that gap; after
// it nothing does, and a 3 s hold still ends the cleaning.
TEST_F(XorgOnDevices, ALostHelperHandsTheCleaningToTheXGrab) {
    fs::path log = dir / "lost.log";
    pid_t app = spawn({KIVORA_BINARY, "--clean-for", "60"}, log,
                      {"KIVORA_INPUTD_SOCKET=" + helper->socket(), "XDG_SESSION_TYPE=x11", "NO_AT_BRIDGE=1",
                       "DISPLAY=:3", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "bus").string()});
    for (rig::Uinput* d : {keyboard, mouse, clickpad})
        ASSERT_GE(rig::waitGrab(d->node(), true, 30'000), 0) << d->node() << "\n" << slurp(log);
    listener->focus();
    listener->clear();

    helper->kill(SIGKILL);
    double killed = now();
    // A key every 20 ms: the last that reaches the window tells how long
    // the keyboard was free.
    double lastReached = 0, standIn = 0;
    while (now() < killed + 5) {
        keyboard->key(KEY_A, true);
        keyboard->key(KEY_A, false);
        int before = listener->core()[Listener::key];
        listener->read(20);
        if (listener->core()[Listener::key] > before) lastReached = now() - killed;
        if (!standIn && slurp(log).find("X の掴みで続ける") != std::string::npos) standIn = now() - killed;
        if (standIn && now() > killed + standIn + 0.5) break;
    }
    std::printf("after the helper's SIGKILL: the X grab stood in at %.3f s, the last key reached the window at %.3f s "
                "(%d keys in all)\n",
                standIn, lastReached, listener->core()[Listener::key]);
    EXPECT_GT(standIn, 0) << slurp(log);
    EXPECT_LE(standIn, 2.0);
    EXPECT_LE(lastReached, 2.0);

    listener->clear();
    typeEverything();
    listener->read(1500);
    std::printf("on the X grab: the window's events %d\n", listener->coreTotal());
    EXPECT_EQ(listener->coreTotal(), 0);

    mouse->emit(EV_KEY, BTN_LEFT, 1);
    int status = reap(app, 30);
    mouse->emit(EV_KEY, BTN_LEFT, 0);
    EXPECT_EQ(status, 0) << slurp(log);
    if (status < 0) end(app);
    EXPECT_NE(slurp(log).find("Kivora: 解除（長押し）"), std::string::npos) << slurp(log);
    // A helper for whatever runs after.
    delete helper;
    helper = new rig::Helper;
}

TEST_F(XorgOnDevices, DuringACleaningTheServerReceivesNothingAndCtrlAltF2SwitchesNothing) {
    pid_t app = spawn({KIVORA_BINARY, "--clean-for", "60"}, dir / "kivora.log",
                      {"KIVORA_INPUTD_SOCKET=" + helper->socket(), "XDG_SESSION_TYPE=x11", "NO_AT_BRIDGE=1",
                       "DISPLAY=:3", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "bus").string()});
    for (rig::Uinput* d : {keyboard, mouse, clickpad})
        ASSERT_GE(rig::waitGrab(d->node(), true, 30'000), 0) << d->node() << "\n" << slurp(dir / "kivora.log");

    listener->clear();
    typeEverything();
    ctrlAltF2();
    listener->read(1500);
    std::printf("during the cleaning: raw events %d, the window's events %d, terminal %d\n", listener->rawTotal(),
                listener->coreTotal(), activeTerminal());
    EXPECT_EQ(listener->rawTotal(), 0);
    EXPECT_EQ(listener->coreTotal(), 0);
    EXPECT_EQ(activeTerminal(), serverTerminal);

    // The hold that ends a cleaning; its release comes before the helper
    // lets go, so the server never sees a button of it.
    mouse->emit(EV_KEY, BTN_LEFT, 1);
    int status = reap(app, 30);
    mouse->emit(EV_KEY, BTN_LEFT, 0);
    EXPECT_EQ(status, 0) << slurp(dir / "kivora.log");
    if (status < 0) end(app);
    for (rig::Uinput* d : {keyboard, mouse, clickpad}) ASSERT_GE(rig::waitGrab(d->node(), false, 5000), 0) << d->node();
    listener->read(500);
    EXPECT_EQ(listener->rawTotal(), 0) << "something of the cleaning reached the server after it";

    expectEveryDeviceReaches("after the cleaning");
    // The same keys switch the terminal once nothing holds the devices:
    // the check above is not blind. The server leaves its terminal here,
    // so this comes last.
    ctrlAltF2();
    EXPECT_TRUE(waitFor([] { return activeTerminal() == 2; }, 5)) << "the terminal is " << activeTerminal();
}

}  // namespace
