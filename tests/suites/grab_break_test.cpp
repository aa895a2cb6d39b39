// SPDX-License-Identifier: MIT
// A grab the X server breaks is taken back at once. Xorg's XKB "grab break"
// actions (XkbOptions grab:break_actions; Ctrl+Alt+KP_Divide) end every
// grab of every client; Xvfb has no such actions, so this runs under Xorg.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/Event.hpp"
#include "platform/RunLoop.hpp"
#include "x11_client.hpp"
#include "x86_64/InputLock.hpp"

namespace {

void post(int code, bool down) {
    ASSERT_TRUE(platform::postEvent(*platform::createKeyboardEvent(code, down)));
}

// Ctrl+Alt+KP_Divide, the "ungrab" action, by keysym: this server's
// keymap numbers its keys its own way.
void breakGrabs() {
    Display* dpy = XOpenDisplay(nullptr);
    KeyCode keys[] = {XKeysymToKeycode(dpy, XK_Control_L), XKeysymToKeycode(dpy, XK_Alt_L),
                      XKeysymToKeycode(dpy, XK_KP_Divide)};
    for (KeyCode k : keys) XTestFakeKeyEvent(dpy, k, True, CurrentTime);
    for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(dpy, keys[i], False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

class GrabBreak : public testing::Test {
protected:
    void SetUp() override {
        XInitThreads();
        // Every keyboard the server has, the XTest one that posts here
        // among them, gets the option: each keeps a keymap of its own.
        Display* dpy = XOpenDisplay(nullptr);
        ASSERT_TRUE(dpy);
        int n = 0;
        XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
        for (int i = 0; i < n; ++i) {
            if (info[i].use != XIMasterKeyboard && info[i].use != XISlaveKeyboard) continue;
            std::string cmd = "setxkbmap -device " + std::to_string(info[i].deviceid) + " -option grab:break_actions";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        XIFreeDeviceInfo(info);
        XCloseDisplay(dpy);
    }
};

TEST_F(GrabBreak, TheActionBreaksAnotherClientsGrab) {
    OtherClient holder;
    ASSERT_EQ(holder.grabKeyboard(), Success);
    breakGrabs();
    OtherClient other;
    EXPECT_EQ(other.grabKeyboard(), Success) << "without this the next test shows nothing";
}

TEST_F(GrabBreak, TheLockTakesTheInputBackWithinAFrame) {
    OtherClient other;
    Blocker b;
    ASSERT_TRUE(b.start());
    breakGrabs();
    // One frame of the curtain's timer.
    platform::runMainLoopFor(1.0 / 30);
    EXPECT_EQ(other.grabKeyboard(), AlreadyGrabbed);
    EXPECT_EQ(other.grabPointer(), AlreadyGrabbed);
    EXPECT_TRUE(b.isOn());
    other.drain();
    other.clear();
    post(KEY_B, true);
    post(KEY_B, false);
    platform::runMainLoopFor(0.2);
    other.drain();
    EXPECT_EQ(other.keys, 0);
    b.stop();
    platform::runMainLoopFor(0.2);
    EXPECT_EQ(other.grabKeyboard(), Success);
}

}  // namespace
