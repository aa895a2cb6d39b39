// SPDX-License-Identifier: MIT
// The tap over X11: an active XInput2 grab of every keyboard and pointer
// there is, masters and slaves alike, on the root window, on a connection of
// our own. A toolkit's grab or ungrab on its own connection can never
// release it, and when the process dies the server frees it with the
// connection. Slaves are grabbed too because a client that selects events
// of a slave device (or of every device) receives them whatever the master
// is doing; a grabbed slave floats for the grab and returns to its master
// when the grab ends or its grabber dies.
#include "platform/x11/Tap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/Dispatch.hpp"
#include "platform/backend/Session.hpp"
#include "platform/glib/FdWatch.hpp"
#include "platform/x11/Display.hpp"
#include "platform/x11/Errors.hpp"
#include "platform/x11/Guard.hpp"
#include "platform/x11/Translate.hpp"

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

class Tap;

// Taps that go on holding the input after they were invalidated, until the
// keys and buttons still down are let go: the process waits for them
// before it ends.
std::set<std::shared_ptr<Tap>>& lettingGo() {
    static auto* set = new std::set<std::shared_ptr<Tap>>();
    return *set;
}

class Tap final : public EventTap::Backend, glib::FdWatch::Reader {
public:
    explicit Tap(backend::Input& input) : EventTap::Backend(input) {}
    ~Tap() override { close(); }

    std::shared_ptr<Tap> self() { return std::static_pointer_cast<Tap>(shared_from_this()); }

    Display* dpy = nullptr;
    ::Window root = 0;
    int xiOpcode = 0;
    bool gestures = false;
    // What is grabbed now.
    std::vector<int> held;
    std::map<int, std::set<int>> scrollValuators;  // device id -> valuator numbers
    // The locked modifiers (Caps Lock, Num Lock) of every keyboard when the
    // input was taken, given back when it is let go: a cloth on Caps Lock
    // must not change what the next key types.
    std::map<int, unsigned> lockedModifiers;
    Cursor blank = 0;
    TapCallback callback = nullptr;
    void* userInfo = nullptr;
    bool grabbed = false;  // every device is held
    bool invalid = false;
    unsigned long grabSerial = 0;  // ungrab notices older than this are stale
    double pinchScale = 1.0;
    // The X connection, watched in the way GDK watches its own.
    glib::FdWatch source;
    guint regrab = 0;
    // Set while the grab outlives the tap for keys and buttons still down.
    bool releasing = false;
    double releaseDeadline = 0;
    std::shared_ptr<std::atomic<bool>> released;
    Guard guard;

    void close() {
        cancelRegrab();
        source.drop();
        if (dpy) {
            // Closing the connection is what frees the grab; no ungrab needed.
            closeDisplay(dpy);
            dpy = nullptr;
        }
        guard.end();
    }

    void cancelRegrab() {
        if (regrab) g_source_remove(regrab);
        regrab = 0;
    }

    struct Devices {
        std::vector<int> keyboards;  // masters
        std::vector<int> pointers;   // masters
        std::vector<int> slaves;     // attached and floating
    };

    Devices devices() {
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

    enum class Grab { ok, busy, failed };

    // Grabs every device there is now. At the start all or nothing: a
    // half-taken input would lock only part of it. When taking the input
    // back, whatever can be had is kept and the rest is tried again.
    Grab tryGrab(bool allOrNothing) {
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
            Status s = XIGrabDevice(dpy, device, root, CurrentTime, blank, XIGrabModeAsync, XIGrabModeAsync,
                                    False, &m);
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
        if (grabbed) return Grab::ok;
        return worst == AlreadyGrabbed || worst == GrabFrozen ? Grab::busy : Grab::failed;
    }

    void noteLockedModifiers() {
        lockedModifiers.clear();
        std::vector<int> keyboards{XkbUseCoreKbd};
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            if (info[i].use == XISlaveKeyboard || info[i].use == XIFloatingSlave) keyboards.push_back(info[i].deviceid);
        }
        XIFreeDeviceInfo(info);
        // A slave may have no keyboard state to read (XkbBadKeyboard: a
        // pointer among the floating slaves, which a grab attempt that
        // failed has just let go of): expected, counted, and nothing to
        // give back for it.
        ExpectErrors noKeyboard(dpy);
        for (int k : keyboards) {
            XkbStateRec state{};
            if (XkbGetState(dpy, static_cast<unsigned>(k), &state) == Success) lockedModifiers[k] = state.locked_mods;
        }
    }

    void restoreLockedModifiers() {
        // The slaves first: each is back on its master by now, and the
        // master's state is what the next key types with.
        for (auto it = lockedModifiers.rbegin(); it != lockedModifiers.rend(); ++it) {
            XkbLockModifiers(dpy, static_cast<unsigned>(it->first), 0xFF, it->second);
        }
        lockedModifiers.clear();
    }

    void ungrab() {
        grabbed = false;
        for (int d : held) XIUngrabDevice(dpy, d, CurrentTime);
        held.clear();
        restoreLockedModifiers();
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
    // go. A key still held at the bound does not stop the lock. It sleeps
    // between attempts and dispatches nothing, as screen lockers do: a main
    // loop run from here would let a re-open start a second cleaning inside
    // this start. Our own menu needs no loop to let go: the toolkit ends a
    // menu's grab, and syncs, before it calls the chosen item.
    bool grabWithRetry() {
        double deadline = monotonicSeconds() + grabRetrySeconds;
        for (;;) {
            bool late = monotonicSeconds() >= deadline;
            if (late || !anyKeyDown()) {
                noteLockedModifiers();
                Grab g = tryGrab(true);
                if (g == Grab::ok) return true;
                if (g == Grab::failed || late) return false;
            }
            usleep(grabRetryPauseMicros);
        }
    }

    // Takes back what the server took: everything that can be had now, the
    // rest every little while until it is all held again.
    void retake() {
        if (invalid || tryGrab(false) == Grab::ok || regrab) return;
        regrab = g_timeout_add(regrabIntervalMillis, [](gpointer data) -> gboolean {
            auto* b = static_cast<Tap*>(data);
            if (b->invalid || b->tryGrab(false) == Grab::ok) {
                b->regrab = 0;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        }, this);
    }

    // A floating slave's keys and buttons never show in its master's state:
    // each grabbed slave is asked itself.
    bool slaveHasSomethingDown(int id) {
        XDevice* device = XOpenDevice(dpy, static_cast<XID>(id));
        if (!device) return false;
        bool pressed = false;
        if (XDeviceState* state = XQueryDeviceState(dpy, device)) {
            XInputClass* c = state->data;
            for (int i = 0; i < state->num_classes; ++i) {
                if (c->c_class == KeyClass) {
                    auto* k = reinterpret_cast<XKeyState*>(c);
                    for (int b = 0; b < 32; ++b) pressed |= k->keys[b] != 0;
                } else if (c->c_class == ButtonClass) {
                    auto* bs = reinterpret_cast<XButtonState*>(c);
                    for (int b = 1; b < bs->num_buttons && b < 256; ++b) {
                        // The wheel's buttons are never held.
                        if ((b < 4 || b > 7) && (bs->buttons[b / 8] >> (b % 8) & 1)) pressed = true;
                    }
                }
                c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
            }
            XFreeDeviceState(state);
        }
        XCloseDevice(dpy, device);
        return pressed;
    }

    bool anythingDown() {
        if (anyKeyDown()) return true;  // a round trip: nothing is on its way
        bool slaves = false;
        {
            // Devices the X server refuses to open the old way (masters,
            // mostly) answer with an error; they are asked about through the
            // core state instead.
            ExpectErrors refused(dpy);
            for (int id : held) {
                if (!slaves) slaves = slaveHasSomethingDown(id);
            }
        }
        if (slaves) return true;
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(dpy, XIAllMasterDevices, &count);
        bool pressed = false;
        for (int i = 0; i < count && !pressed; ++i) {
            if (info[i].use != XIMasterPointer) continue;
            ::Window r = 0, child = 0;
            double rx, ry, wx, wy;
            XIButtonState buttons{};
            XIModifierState mods{};
            XIGroupState group{};
            if (XIQueryPointer(dpy, info[i].deviceid, root, &r, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group)) {
                for (int b = 1; b < buttons.mask_len * 8; ++b) {
                    // The wheel's buttons are never held.
                    if ((b < 4 || b > 7) && XIMaskIsSet(buttons.mask, b)) pressed = true;
                }
                free(buttons.mask);
            }
        }
        XIFreeDeviceInfo(info);
        return pressed;
    }

    void enable(bool on) override {
        if (invalid) return;
        if (!on) {
            cancelRegrab();
            if (!held.empty() && anythingDown()) {
                releasing = true;
                releaseDeadline = monotonicSeconds() + releaseWaitSeconds;
                return;
            }
            ungrab();
            return;
        }
        if (!grabbed) retake();
    }

    // Hierarchy changes and ungrab notices reach the tap through the root.
    void selectNotices() {
        unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(hierarchy, XI_HierarchyChanged);
        unsigned char crossing[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(crossing, XI_FocusOut);
        XISetMask(crossing, XI_Leave);
        XIEventMask masks[2] = {{XIAllDevices, sizeof hierarchy, hierarchy},
                                {XIAllMasterDevices, sizeof crossing, crossing}};
        XISelectEvents(dpy, root, masks, 2);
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

    // A stopped tap still reads what comes while keys and buttons are let
    // go, but hands nothing on.
    void deliver(uint32_t type, const Event& e) {
        if (!invalid) callback(nullptr, type, e, userInfo);
    }

    // The server ended a grab of ours (it never does for another client's
    // request; a grab break action does, and a slave that rejoins its master
    // shows it): tell the callback, as a disabled tap, whose enabling takes
    // the input back.
    void lost() {
        if (!grabbed || invalid) return;
        grabbed = false;
        deliver(tapDisabledByUserInput, Event{});
    }

    void process(XGenericEventCookie* cookie) {
        RawInput raw;
        raw.evtype = cookie->evtype;
        switch (cookie->evtype) {
            case XI_HierarchyChanged: {
                auto* h = static_cast<XIHierarchyEvent*>(cookie->data);
                constexpr int taken = XIMasterAdded | XISlaveAdded | XISlaveAttached | XIDeviceEnabled;
                if ((h->flags & taken) && h->serial >= grabSerial) lost();
                return;
            }
            case XI_FocusOut:
            case XI_Leave: {
                auto* e = static_cast<XIEnterEvent*>(cookie->data);
                if (e->mode == XINotifyUngrab && e->serial >= grabSerial) lost();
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
                    raw.keyKind = keyKindOf(e->detail - 8, sym);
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
        if (std::optional<Event> event = translate(raw)) deliver(event->type, *event);
    }

    // Waits, without blocking the main loop, until nothing is down or the
    // bound has passed; swallowing what arrives; then lets go.
    void finishRelease() {
        lettingGo().insert(self());
        released = std::make_shared<std::atomic<bool>>(false);
        dispatchAfter(releaseStallSeconds, [flag = released] {
            if (!*flag) _exit(0);
        });
        g_timeout_add(releasePollMillis, [](gpointer data) -> gboolean {
            auto* b = static_cast<Tap*>(data);
            if (b->dpy && b->anythingDown() && monotonicSeconds() < b->releaseDeadline) return G_SOURCE_CONTINUE;
            b->releasing = false;
            *b->released = true;
            if (b->dpy) b->ungrab();
            b->close();
            lettingGo().erase(b->self());  // may free b: last
            return G_SOURCE_REMOVE;
        }, this);
    }

    void dispatch() {
        std::shared_ptr<EventTap::Backend> keep = shared_from_this();  // a callback may stop the tap
        while (dpy && XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != xiOpcode) continue;
            if (!XGetEventData(dpy, cookie)) continue;
            process(cookie);
            if (dpy) XFreeEventData(dpy, cookie);
        }
    }

    bool isEnabled() const override { return !invalid && !releasing && grabbed; }

    void invalidate() override {
        invalid = true;
        if (releasing) {
            finishRelease();
            return;
        }
        ungrab();
        close();
    }

    void createSource() override {
        if (source.made() || !dpy) return;
        source.make(ConnectionNumber(dpy), *this);
    }

    void addSource() override { source.attach(); }

    void removeSource() override {
        // While keys and buttons are let go the connection's source keeps
        // reading, and goes with it.
        if (releasing) return;
        source.drop();
    }

    // What Xlib has read already is never on the descriptor again.
    bool readyBeforePoll() override {
        if (!dpy) return false;
        XFlush(dpy);
        return XEventsQueued(dpy, QueuedAlready) > 0;
    }
    bool readyAfterPoll(bool signalled, bool) override {
        if (!dpy) return false;
        if (signalled) return XPending(dpy) > 0;
        return XEventsQueued(dpy, QueuedAlready) > 0;
    }
    void dispatchReady() override { dispatch(); }
};

}  // namespace

std::shared_ptr<EventTap::Backend> createTap(backend::Input& input, double deadline, TapCallback callback,
                                             void* userInfo) {
    // The mask is implied: the grab takes every key, button, motion and
    // gesture there is, and what the lock does not name is swallowed too.
    Display* dpy = openDisplay();
    if (!dpy) return nullptr;
    auto b = std::make_shared<Tap>(input);
    b->dpy = dpy;
    Capabilities caps = queryCapabilities(dpy);
    if (caps.xiMajor < 2 || (caps.xiMajor == 2 && caps.xiMinor < 2)) return nullptr;
    b->xiOpcode = caps.xiOpcode;
    b->gestures = caps.xiMajor > 2 || caps.xiMinor >= 4;
    b->root = DefaultRootWindow(dpy);
    b->callback = callback;
    b->userInfo = userInfo;
    Tap::Devices devices = b->devices();
    if (devices.keyboards.empty() || devices.pointers.empty()) return nullptr;
    static const char none[1] = {0};
    Pixmap empty = XCreateBitmapFromData(dpy, b->root, none, 1, 1);
    XColor black{};
    b->blank = XCreatePixmapCursor(dpy, empty, empty, &black, &black, 0, 0);
    XFreePixmap(dpy, empty);
    b->selectNotices();
    XSync(dpy, False);
    // The guard comes before the grab: from the moment the input is taken
    // something outside this process can give it back. It ends the tap's
    // connection and the toolkit's, which holds the curtains and the
    // cursor's hide.
    std::vector<unsigned long> resources{b->blank};
    if (unsigned long toolkit = backend::session().toolkitConnectionResource()) resources.push_back(toolkit);
    if (!b->guard.start(deadline, resources)) return nullptr;
    if (!b->grabWithRetry()) return nullptr;
    return b;
}

void awaitReleasedTaps() {
    while (!lettingGo().empty()) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace platform::x11
