// SPDX-License-Identifier: MIT
// Taking the input: an active XInput2 grab of every keyboard and pointer
// there is, masters and slaves alike, on the root window, and taking it back
// when the server took it away.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <set>
#include <vector>

namespace platform::x11 {

double monotonicSeconds();

class Grab {
public:
    Grab() = default;
    Grab(const Grab&) = delete;
    Grab& operator=(const Grab&) = delete;
    ~Grab() { cancelRegrab(); }

    Display* dpy = nullptr;
    ::Window root = 0;
    bool gestures = false;
    // What is grabbed now.
    std::vector<int> held;
    std::map<int, std::set<int>> scrollValuators;  // device id -> valuator numbers
    Cursor blank = 0;
    bool grabbed = false;          // every device is held
    unsigned long grabSerial = 0;  // ungrab notices older than this are stale

    struct Devices {
        std::vector<int> keyboards;  // masters
        std::vector<int> pointers;   // masters
        std::vector<int> slaves;     // attached and floating
    };
    // Every enabled device there is now; notes the scroll valuators.
    Devices devices();

    // The invisible cursor the grab shows, on the root.
    void makeBlankCursor();
    // Hierarchy changes and ungrab notices reach the tap through the root.
    void selectNotices();

    // Waits, up to the bound, for other grabs to end and for keys to be let
    // go, then grabs everything, all or nothing. A key still held at the
    // bound does not stop the lock.
    bool grabWithRetry();
    // Takes back what the server took: everything that can be had now, the
    // rest every little while until it is all held again.
    void retake();
    void cancelRegrab();
    // Gives every device back, with the locked modifiers it found.
    void ungrab();

    bool anyKeyDown();

private:
    enum class Result { ok, busy, failed };
    Result tryGrab(bool allOrNothing);
    void noteLockedModifiers();
    void restoreLockedModifiers();

    // The locked modifiers (Caps Lock, Num Lock) of every keyboard when the
    // input was taken, given back when it is let go: a cloth on Caps Lock
    // must not change what the next key types.
    std::map<int, unsigned> lockedModifiers;
    unsigned regrab = 0;  // the main loop's timer that takes the rest back
};

}  // namespace platform::x11
