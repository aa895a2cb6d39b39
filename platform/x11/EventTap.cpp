// The tap over X11: an active XInput2 grab of every master keyboard and
// pointer on the root window, on a connection of our own. A toolkit's grab or
// ungrab on its own connection can never release it, and when the process
// dies the server frees it with the connection.
#include "platform/EventTap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "platform/Dispatch.hpp"
#include "platform/x11/Release.hpp"

#include "platform/x11/Display.hpp"
#include "platform/x11/Translate.hpp"

namespace {

// How long a start waits for another grab (an open menu, a pressed button)
// or a held key to go away; screen lockers wait about as long.
constexpr double grabRetrySeconds = 1.0;
// Pause between two grab attempts while waiting.
constexpr useconds_t grabRetryPauseMicros = 10000;
// Pause between attempts to take the input back after the server took it.
constexpr guint regrabIntervalMillis = 50;
// At the end, the grab stays while a key or button is still down, so that
// neither an unmatched release nor auto-repeat nor a click or drag lands in
// the window the curtain uncovers; at most this long.
constexpr double releaseWaitSeconds = 1.0;
constexpr guint releasePollMillis = 10;
// Should the main loop stall while it waits, the process ends this long
// after the wait began, as the watchdog would have it: input never stays
// taken.
constexpr double releaseStallSeconds = releaseWaitSeconds + 2.0;

double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) * 1e-6; }

}  // namespace

struct platform::EventTap::Backend : std::enable_shared_from_this<Backend> {
    Display* dpy = nullptr;
    Window root = 0;
    int xiOpcode = 0;
    bool gestures = false;
    std::vector<int> keyboards;
    std::vector<int> pointers;
    std::map<int, std::set<int>> scrollValuators;  // device id -> valuator numbers
    Cursor blank = 0;
    TapCallback callback = nullptr;
    void* userInfo = nullptr;
    bool grabbed = false;
    bool invalid = false;
    unsigned long grabSerial = 0;  // ungrab notices older than this are stale
    double pinchScale = 1.0;
    GSource* source = nullptr;
    guint regrab = 0;
    // Set while the grab outlives the tap for keys and buttons still down.
    bool releasing = false;
    double releaseDeadline = 0;
    std::shared_ptr<std::atomic<bool>> released;

    ~Backend() { close(); }

    void close() {
        cancelRegrab();
        if (source) {
            g_source_destroy(source);
            g_source_unref(source);
            source = nullptr;
        }
        if (dpy) {
            // Closing the connection is what frees the grab; no ungrab needed.
            XCloseDisplay(dpy);
            dpy = nullptr;
        }
    }

    void cancelRegrab() {
        if (regrab) g_source_remove(regrab);
        regrab = 0;
    }

    enum class Grab { ok, busy, failed };

    Grab tryGrab() {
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
        grabSerial = NextRequest(dpy);
        std::vector<int> taken;
        auto grabOne = [&](int device, unsigned char* bits, int len) {
            XIEventMask m{device, len, bits};
            Status s = XIGrabDevice(dpy, device, root, CurrentTime, blank, XIGrabModeAsync,
                                    XIGrabModeAsync, False, &m);
            if (s == Success) taken.push_back(device);
            return s;
        };
        Status status = Success;
        for (int k : keyboards) {
            if ((status = grabOne(k, keyBits, sizeof keyBits)) != Success) break;
        }
        if (status == Success) {
            for (int p : pointers) {
                if ((status = grabOne(p, pointerBits, sizeof pointerBits)) != Success) break;
            }
        }
        if (status == Success) {
            grabbed = true;
            return Grab::ok;
        }
        // All or nothing: a half-taken input would lock only part of it.
        for (int d : taken) XIUngrabDevice(dpy, d, CurrentTime);
        XFlush(dpy);
        return status == AlreadyGrabbed || status == GrabFrozen ? Grab::busy : Grab::failed;
    }

    void ungrab() {
        if (!grabbed) return;
        grabbed = false;
        for (int d : keyboards) XIUngrabDevice(dpy, d, CurrentTime);
        for (int d : pointers) XIUngrabDevice(dpy, d, CurrentTime);
        XFlush(dpy);
    }

    bool anyKeyDown() {
        char keys[32];
        XQueryKeymap(dpy, keys);
        for (char k : keys) {
            if (k) return true;
        }
        return false;
    }

    // Waits, up to the bound, for other grabs to end and for keys to be let
    // go, keeping the toolkit's main loop turning so that our own menu can
    // release its grab. A key still held at the bound does not stop the lock.
    bool grabWithRetry() {
        double deadline = monotonicSeconds() + grabRetrySeconds;
        for (;;) {
            bool late = monotonicSeconds() >= deadline;
            if (late || !anyKeyDown()) {
                Grab g = tryGrab();
                if (g == Grab::ok) return true;
                if (g == Grab::failed || late) return false;
            }
            for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
            }
            usleep(grabRetryPauseMicros);
        }
    }

    void scheduleRegrab() {
        if (regrab || invalid) return;
        regrab = g_timeout_add(regrabIntervalMillis, [](gpointer data) -> gboolean {
            auto* b = static_cast<Backend*>(data);
            if (b->invalid || b->grabbed || b->tryGrab() == Grab::ok) {
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        }, this);
    }

    bool anythingDown() {
        if (anyKeyDown()) return true;
        for (int p : pointers) {
            Window root = 0, child = 0;
            double rx, ry, wx, wy;
            XIButtonState buttons{};
            XIModifierState mods{};
            XIGroupState group{};
            if (XIQueryPointer(dpy, p, this->root, &root, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group)) {
                bool down = false;
                for (int b = 1; b < buttons.mask_len * 8; ++b) {
                    // The wheel's buttons are never held.
                    if ((b < 4 || b > 7) && XIMaskIsSet(buttons.mask, b)) down = true;
                }
                free(buttons.mask);
                if (down) return true;
            }
        }
        return false;
    }

    void enable(bool on) {
        if (invalid) return;
        if (!on) {
            cancelRegrab();
            if (grabbed && anythingDown()) {
                releasing = true;
                releaseDeadline = monotonicSeconds() + releaseWaitSeconds;
                return;
            }
            ungrab();
            return;
        }
        if (grabbed) return;
        if (tryGrab() != Grab::ok) scheduleRegrab();
    }

    void loadScrollValuators() {
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            const XIDeviceInfo& d = info[i];
            if (d.use == XIMasterKeyboard) keyboards.push_back(d.deviceid);
            if (d.use == XIMasterPointer) pointers.push_back(d.deviceid);
            for (int c = 0; c < d.num_classes; ++c) {
                if (d.classes[c]->type == XIScrollClass) {
                    auto* s = reinterpret_cast<XIScrollClassInfo*>(d.classes[c]);
                    scrollValuators[d.deviceid].insert(s->number);
                }
            }
        }
        XIFreeDeviceInfo(info);
    }

    bool scrollOnly(const XIDeviceEvent& e) {
        auto it = scrollValuators.find(e.sourceid);
        if (it == scrollValuators.end()) return false;
        bool scroll = false;
        for (int v = 0; v < e.valuators.mask_len * 8; ++v) {
            if (!XIMaskIsSet(e.valuators.mask, v)) continue;
            if (!it->second.count(v)) return false;
            scroll = true;
        }
        return scroll;
    }

    void deliver(uint32_t type, const Event& e) { callback(nullptr, type, e, userInfo); }

    // The server ended our grab (it never does for another client's request;
    // a server-side grab break does): tell the callback, as a disabled tap.
    void lost() {
        ungrab();
        deliver(tapDisabledByUserInput, Event{});
    }

    void process(XGenericEventCookie* cookie) {
        x11::RawInput raw;
        raw.evtype = cookie->evtype;
        switch (cookie->evtype) {
            case XI_FocusOut:
            case XI_Leave: {
                auto* e = static_cast<XIEnterEvent*>(cookie->data);
                if (grabbed && e->mode == XINotifyUngrab && e->serial >= grabSerial) lost();
                return;
            }
            case XI_KeyPress:
            case XI_KeyRelease:
            case XI_ButtonPress:
            case XI_ButtonRelease:
            case XI_Motion: {
                auto* e = static_cast<XIDeviceEvent*>(cookie->data);
                raw.detail = e->detail;
                raw.flags = e->flags;
                raw.x = e->root_x;
                raw.y = e->root_y;
                for (int b = 0; b < e->buttons.mask_len * 8 && b < 32; ++b) {
                    if (XIMaskIsSet(e->buttons.mask, b)) raw.buttonsHeld |= 1u << b;
                }
                if (cookie->evtype == XI_KeyPress || cookie->evtype == XI_KeyRelease) {
                    KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(e->detail), 0, 0);
                    raw.keyKind = x11::keyKindOf(e->detail - 8, sym);
                }
                if (cookie->evtype == XI_Motion) raw.scrollOnly = scrollOnly(*e);
                break;
            }
            case XI_GesturePinchBegin:
            case XI_GesturePinchUpdate:
            case XI_GesturePinchEnd: {
                auto* e = static_cast<XIGesturePinchEvent*>(cookie->data);
                if (cookie->evtype == XI_GesturePinchBegin) pinchScale = e->scale;
                raw.pinchRotatedOnly = e->delta_angle != 0 && e->scale == pinchScale;
                pinchScale = e->scale;
                raw.x = e->root_x;
                raw.y = e->root_y;
                break;
            }
            case XI_GestureSwipeBegin:
            case XI_GestureSwipeUpdate:
            case XI_GestureSwipeEnd: {
                auto* e = static_cast<XIGestureSwipeEvent*>(cookie->data);
                raw.x = e->root_x;
                raw.y = e->root_y;
                break;
            }
            default: return;
        }
        if (std::optional<Event> event = x11::translate(raw)) deliver(event->type, *event);
    }

    // Waits, without blocking the main loop, until nothing is down or the
    // bound has passed; swallowing what arrives; then lets go.
    void finishRelease() {
        auto self = shared_from_this();
        x11::releasing().insert(self);
        released = std::make_shared<std::atomic<bool>>(false);
        dispatchAfter(releaseStallSeconds, [flag = released] {
            if (!*flag) _exit(0);
        });
        g_timeout_add(releasePollMillis, [](gpointer data) -> gboolean {
            auto* b = static_cast<Backend*>(data);
            if (b->dpy && b->anythingDown() && monotonicSeconds() < b->releaseDeadline) return G_SOURCE_CONTINUE;
            b->releasing = false;
            *b->released = true;
            b->ungrab();
            b->close();
            x11::releasing().erase(b->shared_from_this());  // may free b: last
            return G_SOURCE_REMOVE;
        }, this);
    }

    void dispatch() {
        std::shared_ptr<Backend> keep = shared_from_this();  // a callback may stop the tap
        while (dpy && XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (invalid) continue;  // a stopped tap swallows what still comes
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != xiOpcode) continue;
            if (!XGetEventData(dpy, cookie)) continue;
            process(cookie);
            if (dpy) XFreeEventData(dpy, cookie);
        }
    }
};

namespace platform {
namespace {

// The X connection as a main-loop source, in the way GDK watches its own.
struct XSource {
    GSource base;
    GPollFD fd;
    EventTap::Backend* backend;
};

gboolean xPrepare(GSource* s, gint* timeout) {
    auto* x = reinterpret_cast<XSource*>(s);
    *timeout = -1;
    Display* dpy = x->backend->dpy;
    if (!dpy) return FALSE;
    XFlush(dpy);
    return XEventsQueued(dpy, QueuedAlready) > 0;
}

gboolean xCheck(GSource* s) {
    auto* x = reinterpret_cast<XSource*>(s);
    Display* dpy = x->backend->dpy;
    if (!dpy) return FALSE;
    if (x->fd.revents & (G_IO_IN | G_IO_HUP | G_IO_ERR)) return XPending(dpy) > 0;
    return XEventsQueued(dpy, QueuedAlready) > 0;
}

gboolean xDispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<XSource*>(s)->backend->dispatch();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs xSourceFuncs = {xPrepare, xCheck, xDispatch, nullptr, nullptr, nullptr};

}  // namespace

std::optional<EventTap> eventTapCreate(uint64_t, TapCallback callback, void* userInfo) {
    // The mask is implied: the grab takes every key, button, motion and
    // gesture there is, and what the lock does not name is swallowed too.
    Display* dpy = x11::openDisplay();
    if (!dpy) return std::nullopt;
    auto b = std::make_shared<EventTap::Backend>();
    b->dpy = dpy;
    x11::Capabilities caps = x11::queryCapabilities(dpy);
    if (caps.xiMajor < 2 || (caps.xiMajor == 2 && caps.xiMinor < 2)) return std::nullopt;
    b->xiOpcode = caps.xiOpcode;
    b->gestures = caps.xiMajor > 2 || caps.xiMinor >= 4;
    b->root = DefaultRootWindow(dpy);
    b->callback = callback;
    b->userInfo = userInfo;
    b->loadScrollValuators();
    if (b->keyboards.empty() || b->pointers.empty()) return std::nullopt;
    static const char none[1] = {0};
    Pixmap empty = XCreateBitmapFromData(dpy, b->root, none, 1, 1);
    XColor black{};
    b->blank = XCreatePixmapCursor(dpy, empty, empty, &black, &black, 0, 0);
    XFreePixmap(dpy, empty);
    if (!b->grabWithRetry()) return std::nullopt;
    return EventTap(b);
}

void eventTapEnable(const EventTap& tap, bool enable) { tap.backend().enable(enable); }

bool eventTapIsEnabled(const EventTap& tap) {
    const EventTap::Backend& b = tap.backend();
    return !b.invalid && !b.releasing && b.grabbed;
}

void eventTapInvalidate(const EventTap& tap) {
    EventTap::Backend& b = tap.backend();
    b.invalid = true;
    if (b.releasing) {
        b.finishRelease();
        return;
    }
    b.ungrab();
    b.close();
}

RunLoopSource eventTapCreateRunLoopSource(const EventTap& tap) {
    EventTap::Backend& b = tap.backend();
    if (!b.source && b.dpy) {
        GSource* s = g_source_new(&xSourceFuncs, sizeof(XSource));
        auto* x = reinterpret_cast<XSource*>(s);
        x->backend = &b;
        x->fd.fd = ConnectionNumber(b.dpy);
        x->fd.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
        g_source_add_poll(s, &x->fd);
        g_source_set_can_recurse(s, FALSE);
        b.source = s;
    }
    return RunLoopSource(b.shared_from_this());
}

void mainRunLoopAddSource(const RunLoopSource& source) {
    EventTap::Backend& b = source.backend();
    if (b.source && !g_source_get_context(b.source)) g_source_attach(b.source, nullptr);
}

void mainRunLoopRemoveSource(const RunLoopSource& source) {
    EventTap::Backend& b = source.backend();
    // While keys and buttons are let go the connection's source keeps
    // reading, and goes with it.
    if (b.releasing) return;
    if (b.source) {
        g_source_destroy(b.source);
        g_source_unref(b.source);
        b.source = nullptr;
    }
}

namespace x11 {

std::set<std::shared_ptr<EventTap::Backend>>& releasing() {
    static auto* set = new std::set<std::shared_ptr<EventTap::Backend>>();
    return *set;
}

void awaitReleasedInput() {
    while (!releasing().empty()) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace x11

}  // namespace platform
