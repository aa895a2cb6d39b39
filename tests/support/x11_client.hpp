// SPDX-License-Identifier: MIT
// Another X client for the tests: a focused window that counts what reaches
// it, and grabs of its own.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>

struct OtherClient {
    Display* dpy = nullptr;
    Window window = 0;
    int keys = 0;
    int buttons = 0;
    int motions = 0;
    int bells = 0;
    int xkbEvent = 0;
    std::string typed;  // what the key presses typed, as the window's text

    OtherClient();
    ~OtherClient();

    // Reads what has arrived so far, after a round trip.
    void drain();
    int total() const { return keys + buttons + motions; }
    void clear() {
        keys = buttons = motions = bells = 0;
        typed.clear();
    }

    // XIGrabDevice of the master keyboard, as another application would.
    int grabKeyboard();
    void ungrabKeyboard();
    // The same for the master pointer.
    int grabPointer();
    void ungrabPointer();
};

// Holds the master keyboard (or pointer) grabbed from a thread of its own
// for a while.
class GrabHolder {
public:
    // The master keyboard or pointer, or the XTest pointer, a slave, which
    // floats while another client grabs it.
    enum class Device { keyboard, pointer, xtestPointer };
    explicit GrabHolder(std::chrono::milliseconds hold, Device device = Device::keyboard);
    ~GrabHolder();
    bool grabbed() const { return grabbed_; }

private:
    std::thread thread_;
    bool grabbed_ = false;
};

// Another client's focused window that selects XInput2 events straight from
// one device (a slave, or XIAllDevices), as some toolkits and games do, and
// raw events of the master devices on the root; it counts what arrives.
struct DeviceListener {
    explicit DeviceListener(int device);
    ~DeviceListener();
    // What has arrived so far, after a round trip.
    int events();
    int rawEvents() { events(); return raw; }

    Display* dpy = nullptr;
    Window window = 0;
    int opcode = 0;
    int count = 0;
    int raw = 0;
};

// The id of the device of that name, or 0.
int deviceNamed(Display* dpy, const char* name);

// XIGrabDevice of that device on this connection; its status.
int grabMaster(Display* dpy, GrabHolder::Device device);
void ungrabMaster(Display* dpy, GrabHolder::Device device);
