// SPDX-License-Identifier: MIT
// Slaves are grabbed too because a client that selects events of a slave
// device (or of every device) receives them whatever the master is doing; a
// grabbed slave floats for the grab and returns to its master when the grab
// ends or its grabber dies.
#include "platform/x11/Grab.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <glib.h>
#include <unistd.h>

#include "platform/x11/Errors.hpp"

namespace platform::x11 {
namespace {

// How long a start waits for another grab (an open menu, a pressed button)
// or a held key to go away; screen lockers wait about as long.
constexpr double grabRetrySeconds = 1.0;
// Pause between two grab attempts while waiting.
constexpr useconds_t grabRetryPauseMicros = 10000;
// Pause between attempts to take back what another grab holds after the
// server took the input from us.
constexpr guint regrabIntervalMillis = 50;

}  // namespace

double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) * 1e-6; }

Grab::Devices Grab::devices() {
    Devices list;
    scrollValuators.clear();
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& d = info[i];
        if (!d.enabled) continue;
        switch (d.use) {
            case XIMasterKeyboard: list.keyboards.push_back(d.deviceid); break;
            case XIMasterPointer: list.pointers.push_back(d.deviceid); break;
            default: list.slaves.push_back(d.deviceid); break;
        }
        for (int c = 0; c < d.num_classes; ++c) {
            if (d.classes[c]->type == XIScrollClass) {
                auto* s = reinterpret_cast<XIScrollClassInfo*>(d.classes[c]);
                scrollValuators[d.deviceid].insert(s->number);
            }
        }
    }
    XIFreeDeviceInfo(info);
    return list;
}

void Grab::makeBlankCursor() {
    static const char none[1] = {0};
    Pixmap empty = XCreateBitmapFromData(dpy, root, none, 1, 1);
    XColor black{};
    blank = XCreatePixmapCursor(dpy, empty, empty, &black, &black, 0, 0);
    XFreePixmap(dpy, empty);
}

void Grab::selectNotices() {
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    unsigned char crossing[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(crossing, XI_FocusOut);
    XISetMask(crossing, XI_Leave);
    XIEventMask masks[2] = {{XIAllDevices, sizeof hierarchy, hierarchy},
                            {XIAllMasterDevices, sizeof crossing, crossing}};
    XISelectEvents(dpy, root, masks, 2);
}

// Grabs every device there is now. At the start all or nothing: a
// half-taken input would lock only part of it. When taking the input back,
// whatever can be had is kept and the rest is tried again.
Grab::Result Grab::tryGrab(bool allOrNothing) {
    unsigned char keyBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(keyBits, XI_KeyPress);
    XISetMask(keyBits, XI_KeyRelease);
    XISetMask(keyBits, XI_FocusOut);
    unsigned char pointerBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(pointerBits, XI_ButtonPress);
    XISetMask(pointerBits, XI_ButtonRelease);
    XISetMask(pointerBits, XI_Motion);
    XISetMask(pointerBits, XI_Leave);
    // Servers before 2.4 reject a mask that names gesture events.
    if (gestures) {
        for (int t = XI_GesturePinchBegin; t <= XI_GestureSwipeEnd; ++t) XISetMask(pointerBits, t);
    }
    // A slave may be a keyboard, a pointer, or floating and either.
    unsigned char slaveBits[XIMaskLen(XI_LASTEVENT)] = {};
    for (size_t i = 0; i < sizeof slaveBits; ++i) slaveBits[i] = keyBits[i] | pointerBits[i];
    XIClearMask(slaveBits, XI_FocusOut);
    XIClearMask(slaveBits, XI_Leave);

    Devices list = devices();
    grabSerial = NextRequest(dpy);
    std::vector<int> taken;
    Status worst = Success;
    auto grabOne = [&](int device, unsigned char* bits) {
        if (allOrNothing && worst != Success) return;
        XIEventMask m{device, XIMaskLen(XI_LASTEVENT), bits};
        Status s = XIGrabDevice(dpy, device, root, CurrentTime, blank, XIGrabModeAsync, XIGrabModeAsync, False, &m);
        if (s == Success) {
            taken.push_back(device);
        } else if (worst == Success || s != AlreadyGrabbed) {
            worst = s;
        }
    };
    for (int k : list.keyboards) grabOne(k, keyBits);
    for (int p : list.pointers) grabOne(p, pointerBits);
    for (int s : list.slaves) grabOne(s, slaveBits);
    if (worst != Success && allOrNothing) {
        for (int d : taken) XIUngrabDevice(dpy, d, CurrentTime);
        taken.clear();
    }
    XFlush(dpy);
    held = taken;
    grabbed = worst == Success;
    if (grabbed) return Result::ok;
    return worst == AlreadyGrabbed || worst == GrabFrozen ? Result::busy : Result::failed;
}

void Grab::noteLockedModifiers() {
    lockedModifiers.clear();
    std::vector<int> keyboards{XkbUseCoreKbd};
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (info[i].use == XISlaveKeyboard || info[i].use == XIFloatingSlave) keyboards.push_back(info[i].deviceid);
    }
    XIFreeDeviceInfo(info);
    // A slave may have no keyboard state to read (XkbBadKeyboard: a pointer
    // among the floating slaves, which a grab attempt that failed has just
    // let go of): expected, counted, and nothing to give back for it.
    ExpectErrors noKeyboard(dpy);
    for (int k : keyboards) {
        XkbStateRec state{};
        if (XkbGetState(dpy, static_cast<unsigned>(k), &state) == Success) lockedModifiers[k] = state.locked_mods;
    }
}

void Grab::restoreLockedModifiers() {
    // The slaves first: each is back on its master by now, and the master's
    // state is what the next key types with.
    for (auto it = lockedModifiers.rbegin(); it != lockedModifiers.rend(); ++it) {
        XkbLockModifiers(dpy, static_cast<unsigned>(it->first), 0xFF, it->second);
    }
    lockedModifiers.clear();
}

void Grab::ungrab() {
    grabbed = false;
    for (int d : held) XIUngrabDevice(dpy, d, CurrentTime);
    held.clear();
    restoreLockedModifiers();
    XFlush(dpy);
}

bool Grab::anyKeyDown() {
    char keys[32];
    XQueryKeymap(dpy, keys);
    for (char k : keys) {
        if (k) return true;
    }
    return false;
}

// It sleeps between attempts and dispatches nothing, as screen lockers do: a
// main loop run from here would let a re-open start a second cleaning
// inside this start. Our own menu needs no loop to let go: the toolkit ends
// a menu's grab, and syncs, before it calls the chosen item.
bool Grab::grabWithRetry() {
    double deadline = monotonicSeconds() + grabRetrySeconds;
    for (;;) {
        bool late = monotonicSeconds() >= deadline;
        if (late || !anyKeyDown()) {
            noteLockedModifiers();
            Result r = tryGrab(true);
            if (r == Result::ok) return true;
            if (r == Result::failed || late) return false;
        }
        usleep(grabRetryPauseMicros);
    }
}

void Grab::retake() {
    if (tryGrab(false) == Result::ok || regrab) return;
    regrab = g_timeout_add(regrabIntervalMillis, [](gpointer data) -> gboolean {
        auto* g = static_cast<Grab*>(data);
        if (g->tryGrab(false) == Result::ok) {
            g->regrab = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }, this);
}

void Grab::cancelRegrab() {
    if (regrab) g_source_remove(regrab);
    regrab = 0;
}

}  // namespace platform::x11
