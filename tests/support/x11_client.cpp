// SPDX-License-Identifier: MIT
#include "x11_client.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <X11/Xutil.h>

namespace {

// The client's pointer; a connection that never used one has none set, and
// gets the first master pointer.
int masterPointer(Display* dpy) {
    int pointer = 0;
    if (XIGetClientPointer(dpy, None, &pointer) && pointer) return pointer;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllMasterDevices, &count);
    for (int i = 0; i < count && !pointer; ++i) {
        if (info[i].use == XIMasterPointer) pointer = info[i].deviceid;
    }
    XIFreeDeviceInfo(info);
    return pointer;
}

// A master pointer and a master keyboard come in pairs, and the pointer's attachment is the id of
// its keyboard. Gives 0 when the query finds no device.
int masterKeyboard(Display* dpy) {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, masterPointer(dpy), &count);
    int keyboard = count ? info[0].attachment : 0;
    XIFreeDeviceInfo(info);
    return keyboard;
}

// Maps a window that selected StructureNotify, waits until it is mapped and
// gives it the focus, so that what it receives is what the test counts.
void mapFocused(Display* dpy, Window window) {
    XMapRaised(dpy, window);
    // Setting the focus on a window that is not yet viewable is a BadMatch error, hence the wait.
    // Events read before the MapNotify are dropped.
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
}

}  // namespace

namespace {

int deviceOf(Display* dpy, GrabHolder::Device device) {
    switch (device) {
        case GrabHolder::Device::keyboard: return masterKeyboard(dpy);
        case GrabHolder::Device::pointer: return masterPointer(dpy);
        case GrabHolder::Device::xtestPointer: return deviceNamed(dpy, "Virtual core XTEST pointer");
    }
    return 0;
}

}  // namespace

// Asynchronous modes keep events flowing while the grab lasts. The request waits for the server's
// reply, so the status, Success or for example AlreadyGrabbed, is known on return.
int grabMaster(Display* dpy, GrabHolder::Device device) {
    bool keyboard = device == GrabHolder::Device::keyboard;
    int id = deviceOf(dpy, device);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, keyboard ? XI_KeyPress : XI_ButtonPress);
    XIEventMask m{id, sizeof bits, bits};
    return XIGrabDevice(dpy, id, DefaultRootWindow(dpy), CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False,
                        &m);
}

OtherClient::OtherClient() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("no display");
    // The window covers the whole screen, so that pointer events reach it wherever the pointer is.
    int w = DisplayWidth(dpy, 0), h = DisplayHeight(dpy, 0);
    XSetWindowAttributes a{};
    // Selected as the window is created, StructureNotify included, so that mapFocused() can't miss
    // the MapNotify it waits for.
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask;
    window = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWEventMask, &a);
    mapFocused(dpy, window);
    int opcode, event, error, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor)) {
        xkbEvent = event;
        XkbSelectEvents(dpy, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    }
    // Mapping and focusing may bring events of their own, such as motion; they are read and the
    // key, button and motion counts start from zero.
    XSync(dpy, False);
    drain();
    keys = buttons = motions = 0;
}

OtherClient::~OtherClient() { XCloseDisplay(dpy); }

void OtherClient::drain() {
    // After the sync, events caused by what the server has already handled are in the queue, so
    // the loop can stop when it is empty.
    XSync(dpy, False);
    while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == KeyPress || e.type == KeyRelease) ++keys;
        if (e.type == KeyPress) {
            char text[8];
            // The text is not terminated, so the returned length is used. Only presses add text:
            // pressing and releasing "a" makes keys 2 and typed "a".
            int n = XLookupString(&e.xkey, text, sizeof text, nullptr, nullptr);
            typed.append(text, static_cast<size_t>(n > 0 ? n : 0));
        }
        if (e.type == ButtonPress || e.type == ButtonRelease) ++buttons;
        if (e.type == MotionNotify) ++motions;
        // All XKB events share one event code; the kind is in xkb_type.
        if (xkbEvent && e.type == xkbEvent && reinterpret_cast<XkbAnyEvent*>(&e)->xkb_type == XkbBellNotify) ++bells;
    }
}

void ungrabMaster(Display* dpy, GrabHolder::Device device) {
    XIUngrabDevice(dpy, deviceOf(dpy, device), CurrentTime);
    // The sync makes the server handle the release before this returns, so another client can take
    // the device at once.
    XSync(dpy, False);
}

int OtherClient::grabKeyboard() { return grabMaster(dpy, GrabHolder::Device::keyboard); }

void OtherClient::ungrabKeyboard() { ungrabMaster(dpy, GrabHolder::Device::keyboard); }

int OtherClient::grabPointer() { return grabMaster(dpy, GrabHolder::Device::pointer); }

void OtherClient::ungrabPointer() { ungrabMaster(dpy, GrabHolder::Device::pointer); }

// The thread opens its own connection, since the server treats grabs as belonging to a client. The
// constructor waits on the future, so grabbed() is settled when it returns.
GrabHolder::GrabHolder(std::chrono::milliseconds hold, Device device) {
    std::promise<bool> taken;
    std::future<bool> result = taken.get_future();
    thread_ = std::thread([hold, device, taken = std::move(taken)]() mutable {
        Display* dpy = XOpenDisplay(nullptr);
        bool ok = dpy && grabMaster(dpy, device) == Success;
        if (dpy) XSync(dpy, False);
        taken.set_value(ok);
        // The hold starts after the attempt and is slept through even if it failed. Closing the
        // connection is what ends the grab.
        std::this_thread::sleep_for(hold);
        if (dpy) XCloseDisplay(dpy);
    });
    grabbed_ = result.get();
}

// Blocks for whatever is left of the hold.
GrabHolder::~GrabHolder() { thread_.join(); }

DeviceListener::DeviceListener(int device) {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("no display");
    int event, error;
    // Extension events carry this opcode, by which events() tells those of XInput2 from others.
    XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error);
    int w = DisplayWidth(dpy, 0), h = DisplayHeight(dpy, 0);
    window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, 0, 0);
    XSelectInput(dpy, window, StructureNotifyMask);
    mapFocused(dpy, window);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int t : {XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion}) XISetMask(bits, t);
    XIEventMask m{device, sizeof bits, bits};
    XISelectEvents(dpy, window, &m, 1);
    unsigned char rawBits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int t : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease}) XISetMask(rawBits, t);
    // Raw events are delivered to root windows only, so they are selected there and not on the
    // window. Raw motion is not asked for, so raw counts keys and buttons.
    XIEventMask r{XIAllMasterDevices, sizeof rawBits, rawBits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &r, 1);
    XSync(dpy, False);
}

DeviceListener::~DeviceListener() { XCloseDisplay(dpy); }

int DeviceListener::events() {
    XSync(dpy, False);
    while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        // Skips core events such as those of StructureNotify. Type, extension and evtype can be
        // read without fetching the cookie's data, so there is none to free.
        if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode) continue;
        // The raw types are consecutive, from RawKeyPress to RawMotion, so a range test separates
        // them from the window's device events.
        if (e.xcookie.evtype >= XI_RawKeyPress && e.xcookie.evtype <= XI_RawMotion) {
            ++raw;
        } else {
            ++count;
        }
    }
    // A running total since the listener was made; a test compares it before and after.
    return count;
}

// The name must match exactly. If several devices share it, the last one listed is returned.
int deviceNamed(Display* dpy, const char* name) {
    int n = 0, id = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
        if (std::string(info[i].name) == name) id = info[i].deviceid;
    }
    XIFreeDeviceInfo(info);
    return id;
}
