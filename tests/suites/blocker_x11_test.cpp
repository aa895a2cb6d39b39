// SPDX-License-Identifier: MIT
// The real tap under a real X server: what it swallows, what other clients
// see, and how it waits for a grab held elsewhere.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <linux/input-event-codes.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/Clock.hpp"
#include "platform/Event.hpp"
#include "platform/RunLoop.hpp"
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "x11_client.hpp"
#include "x86_64/InputLock.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void post(std::optional<platform::Event> e) {
    ASSERT_TRUE(e);
    ASSERT_TRUE(platform::postEvent(*e));
    platform::runMainLoopFor(0.15);
}

platform::Event mediaKey(bool down) {
    uint64_t state = down ? 0x0A : 0x0B;
    return *platform::createSystemDefinedEvent(state << 8, 8, 0x170000 | (state << 8), -1);
}

class BlockerX11 : public testing::Test {
protected:
    void SetUp() override { XInitThreads(); }
};

TEST_F(BlockerX11, SwallowsAndCountsPostedInput) {
    OtherClient other;
    Blocker b;
    ASSERT_TRUE(b.start());
    EXPECT_TRUE(b.isOn());
    EXPECT_TRUE(b.tap());

    platform::Point p = platform::pointerLocation().value();
    post(platform::createKeyboardEvent(KEY_F19, true));
    post(platform::createKeyboardEvent(KEY_F19, false));
    post(mediaKey(true));
    post(mediaKey(false));
    post(platform::createMouseEvent(5, {p.x + 7, p.y + 3}, 0));
    post(platform::createScrollWheelEvent());
    post(platform::createMouseEvent(25, p, 10));
    platform::runMainLoopFor(3.2);
    EXPECT_TRUE(b.hold().done(platform::systemUptime()));

    // While the tap holds the input, another client can take none of it.
    EXPECT_EQ(other.grabKeyboard(), AlreadyGrabbed);
    post(platform::createMouseEvent(26, p, 10));
    EXPECT_FALSE(b.hold().since);

    std::unordered_map<uint32_t, int64_t> expected{{10, 1}, {11, 1}, {14, 2}, {5, 1},
                                                   {22, 1}, {25, 1}, {26, 1}};
    EXPECT_EQ(b.dropped, expected);
    other.drain();
    EXPECT_EQ(other.total(), 0) << other.keys << " keys " << other.buttons << " buttons "
                                << other.motions << " motions";

    b.stop();
    EXPECT_FALSE(b.isOn());
    EXPECT_FALSE(b.tap());
    EXPECT_EQ(b.dropped, expected);

    // Input reaches the other client again.
    post(platform::createKeyboardEvent(KEY_A, true));
    post(platform::createKeyboardEvent(KEY_A, false));
    other.drain();
    EXPECT_EQ(other.keys, 2);
}

TEST_F(BlockerX11, StartTwiceLeavesOneTapAndFreshCounts) {
    Blocker b;
    ASSERT_TRUE(b.start());
    post(platform::createKeyboardEvent(KEY_F19, true));
    post(platform::createKeyboardEvent(KEY_F19, false));
    ASSERT_EQ(b.dropped.size(), 2u);
    ASSERT_TRUE(b.start());
    EXPECT_TRUE(b.dropped.empty());
    post(platform::createKeyboardEvent(KEY_F19, true));
    post(platform::createKeyboardEvent(KEY_F19, false));
    // One tap: each event counted once.
    EXPECT_EQ(b.dropped.at(10), 1);
    EXPECT_EQ(b.dropped.at(11), 1);
    b.stop();
    OtherClient other;
    EXPECT_EQ(other.grabKeyboard(), Success);
}

using Device = GrabHolder::Device;

struct Held {
    const char* what;
    Device device;
};
const Held eitherDevice[] = {{"the keyboard", Device::keyboard}, {"the pointer", Device::pointer}};

TEST_F(BlockerX11, WaitsForAShortGrabElsewhere) {
    for (const Held& h : eitherDevice) {
        SCOPED_TRACE(h.what);
        GrabHolder holder(300ms, h.device);
        ASSERT_TRUE(holder.grabbed());
        Blocker b;
        auto begun = Clock::now();
        EXPECT_TRUE(b.start());
        EXPECT_GE(Clock::now() - begun, 200ms);
        EXPECT_TRUE(b.isOn());
        b.stop();
    }
}

TEST_F(BlockerX11, GivesUpOnALongGrabElsewhere) {
    for (const Held& h : eitherDevice) {
        SCOPED_TRACE(h.what);
        GrabHolder holder(3000ms, h.device);
        ASSERT_TRUE(holder.grabbed());
        Blocker b;
        auto begun = Clock::now();
        EXPECT_FALSE(b.start());
        auto waited = Clock::now() - begun;
        EXPECT_GE(waited, 900ms);
        EXPECT_LE(waited, 2500ms);
        EXPECT_FALSE(b.isOn());
        EXPECT_FALSE(b.tap());
    }
}

// All or nothing: a start takes the keyboard before the pointer, so with
// the pointer busy every attempt takes the keyboard and must give it back.
// A third client trying the keyboard all the while finds it free nearly
// every time, during the retry and after the start gave up.
TEST_F(BlockerX11, KeyboardTakenPointerBusyNothingKept) {
    GrabHolder holder(3000ms, Device::pointer);
    ASSERT_TRUE(holder.grabbed());
    std::atomic<bool> done{false};
    int tries = 0, foundTaken = 0;
    std::thread third([&] {
        Display* dpy = XOpenDisplay(nullptr);
        while (!done) {
            ++tries;
            if (grabMaster(dpy, Device::keyboard) == Success) {
                ungrabMaster(dpy, Device::keyboard);
            } else {
                ++foundTaken;
            }
            std::this_thread::sleep_for(20ms);
        }
        XCloseDisplay(dpy);
    });
    Blocker b;
    auto begun = Clock::now();
    bool started = b.start();
    auto waited = Clock::now() - begun;
    std::this_thread::sleep_for(200ms);  // and after
    done = true;
    third.join();
    EXPECT_FALSE(started);
    EXPECT_GE(waited, 900ms);
    EXPECT_FALSE(b.tap());
    ASSERT_GE(tries, 20);
    std::printf("a third client found the keyboard taken %d times of %d\n", foundTaken, tries);
    EXPECT_LE(foundTaken, tries / 4) << "the keyboard was kept while the pointer was busy";
    OtherClient other;
    EXPECT_EQ(other.grabKeyboard(), Success);
}

TEST_F(BlockerX11, ProcessDeathFreesTheGrab) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Blocker b;
        _exit(b.start() ? 0 : 1);  // dies holding the grab
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    OtherClient other;
    EXPECT_EQ(other.grabKeyboard(), Success);
}

}  // namespace

namespace {

void postKey(int code) {
    post(platform::createKeyboardEvent(code, true));
    post(platform::createKeyboardEvent(code, false));
}

void postClick() {
    platform::Point p = platform::pointerLocation().value();
    post(platform::createMouseEvent(25, p, 3));
    post(platform::createMouseEvent(26, p, 3));
    post(platform::createMouseEvent(5, {p.x + 5, p.y + 5}, 0));
}

// Keys and clicks reach a client that listens to devices straight, and none
// of them while the lock is on: slaves are grabbed too.
TEST_F(BlockerX11, ClientsListeningToDevicesReceiveNothing) {
    struct Case {
        const char* device;  // empty: every device
    } cases[] = {{""}, {"Virtual core XTEST keyboard"}, {"Virtual core XTEST pointer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.device ? c.device : "XIAllDevices");
        OtherClient other;
        int id = *c.device ? deviceNamed(other.dpy, c.device) : XIAllDevices;
        ASSERT_TRUE(!*c.device || id != 0);
        DeviceListener listener(id);
        postKey(KEY_A);
        postClick();
        ASSERT_GT(listener.events(), 0) << "the listener hears input without a lock";
        listener.count = listener.raw = 0;

        Blocker b;
        ASSERT_TRUE(b.start());
        postKey(KEY_S);
        postClick();
        EXPECT_EQ(listener.events(), 0);
        EXPECT_EQ(listener.rawEvents(), 0) << "raw events of the master devices";
        b.stop();
        platform::runMainLoopFor(0.2);
        postKey(KEY_D);
        postClick();
        EXPECT_GT(listener.events(), 0) << "input comes back";
    }
}

// A master device made while the lock is on is taken as it appears.
TEST_F(BlockerX11, AMasterMadeDuringTheLockIsTakenToo) {
    OtherClient other;
    Blocker b;
    ASSERT_TRUE(b.start());

    XIAddMasterInfo add{XIAddMaster, const_cast<char*>("kivora-test"), True, True};
    ASSERT_EQ(XIChangeHierarchy(other.dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1), Success);
    XSync(other.dpy, False);
    platform::runMainLoopFor(0.3);
    int pointer = deviceNamed(other.dpy, "kivora-test pointer");
    int keyboard = deviceNamed(other.dpy, "kivora-test keyboard");
    ASSERT_NE(pointer, 0);
    ASSERT_NE(keyboard, 0);

    // The new master's keys go to the other client's window, through the
    // new master's own XTest device.
    DeviceListener listener(XIAllDevices);
    XISetFocus(listener.dpy, keyboard, listener.window, CurrentTime);
    XISetClientPointer(other.dpy, None, pointer);
    XTestFakeKeyEvent(other.dpy, KEY_W + 8, True, CurrentTime);
    XTestFakeKeyEvent(other.dpy, KEY_W + 8, False, CurrentTime);
    XSync(other.dpy, False);
    platform::runMainLoopFor(0.3);
    EXPECT_EQ(listener.events(), 0);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask m{keyboard, sizeof bits, bits};
    EXPECT_EQ(XIGrabDevice(other.dpy, keyboard, DefaultRootWindow(other.dpy), CurrentTime, None, XIGrabModeAsync,
                           XIGrabModeAsync, False, &m),
              AlreadyGrabbed);
    b.stop();
    platform::runMainLoopFor(0.2);

    XIRemoveMasterInfo remove{XIRemoveMaster, pointer, XIFloating, 0, 0};
    XIChangeHierarchy(other.dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
    XSync(other.dpy, False);
}

unsigned lockedModifiers(Display* dpy) {
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    return state.locked_mods;
}

// Caps Lock and Num Lock pressed during a cleaning change nothing after it.
TEST_F(BlockerX11, LockedModifiersComeBackAsTheyWere) {
    OtherClient other;
    unsigned before = lockedModifiers(other.dpy);
    Blocker b;
    ASSERT_TRUE(b.start());
    postKey(KEY_CAPSLOCK);
    postKey(KEY_NUMLOCK);
    b.stop();
    platform::runMainLoopFor(0.3);
    EXPECT_EQ(lockedModifiers(other.dpy), before);
    other.drain();
    other.clear();
    postKey(KEY_Q);
    other.drain();
    EXPECT_EQ(other.typed, "q");
}

}  // namespace
