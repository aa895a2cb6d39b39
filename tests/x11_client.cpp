/*
 * Acts as a second X client that can receive input and take the keyboard away. OtherClient opens a
 * screen-sized window, waits for it to be mapped, focuses it and counts the events that drain()
 * reads. GrabHolder takes the same keyboard grab from a thread with its own connection and keeps
 * it for a set time. Both go through grab(), which looks up the master keyboard afresh.
 */
#include "x11_client.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdlib>
#include <future>
#include <stdexcept>

namespace {

// Goes by way of the client's pointer, whose attachment is the keyboard paired with it; 0 if no
// device is found.
int masterKeyboard(Display* dpy) {
    int pointer = 0;
    XIGetClientPointer(dpy, None, &pointer);
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, pointer, &count);
    int keyboard = count ? info[0].attachment : 0;
    XIFreeDeviceInfo(info);
    return keyboard;
}

// Returns the server's status, where Success means the grab is held by this connection.
int grab(Display* dpy) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask m{masterKeyboard(dpy), sizeof bits, bits};
    return XIGrabDevice(dpy, masterKeyboard(dpy), DefaultRootWindow(dpy), CurrentTime, None,
                        XIGrabModeAsync, XIGrabModeAsync, False, &m);
}

}  // namespace

OtherClient::OtherClient() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("no display");
    int w = DisplayWidth(dpy, 0), h = DisplayHeight(dpy, 0);
    XSetWindowAttributes a{};
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask;
    window = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWEventMask, &a);
    XMapRaised(dpy, window);
    // The focus can be set only on a viewable window, so the MapNotify has to come first.
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
    int opcode, event, error, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor)) {
        xkbEvent = event;
        XkbSelectEvents(dpy, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    }
    XSync(dpy, False);
    // Reads away the events of the setup before the counts are zeroed.
    drain();
    keys = buttons = motions = 0;
}

OtherClient::~OtherClient() { XCloseDisplay(dpy); }

void OtherClient::drain() {
    // Brings in the events of requests already sent, so that an empty queue means all were
    // counted.
    XSync(dpy, False);
    while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == KeyPress || e.type == KeyRelease) ++keys;
        if (e.type == ButtonPress || e.type == ButtonRelease) ++buttons;
        if (e.type == MotionNotify) ++motions;
        if (xkbEvent && e.type == xkbEvent && reinterpret_cast<XkbAnyEvent*>(&e)->xkb_type == XkbBellNotify) ++bells;
    }
}

int OtherClient::grabKeyboard() { return grab(dpy); }

void OtherClient::ungrabKeyboard() {
    XIUngrabDevice(dpy, masterKeyboard(dpy), CurrentTime);
    XSync(dpy, False);
}

// Returns once the attempt is over, so grabbed() never changes afterwards. The thread then sleeps,
// and closing its connection releases the keyboard.
GrabHolder::GrabHolder(std::chrono::milliseconds hold) {
    std::promise<bool> taken;
    std::future<bool> result = taken.get_future();
    thread_ = std::thread([hold, taken = std::move(taken)]() mutable {
        Display* dpy = XOpenDisplay(nullptr);
        bool ok = dpy && grab(dpy) == Success;
        if (dpy) XSync(dpy, False);
        taken.set_value(ok);
        std::this_thread::sleep_for(hold);
        if (dpy) XCloseDisplay(dpy);
    });
    grabbed_ = result.get();
}

// Waits until the hold has run out.
GrabHolder::~GrabHolder() { thread_.join(); }
