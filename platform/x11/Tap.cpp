// SPDX-License-Identifier: MIT
// The tap over X11: the grab (Grab.cpp) on a connection of our own, and
// what it reads handed on as the lock's events. A toolkit's grab or ungrab
// on its own connection can never release it, and when the process dies the
// server frees it with the connection.
#include "platform/x11/Tap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <optional>
#include <vector>

#include "platform/backend/Session.hpp"
#include "platform/glib/FdWatch.hpp"
#include "platform/x11/Display.hpp"
#include "platform/x11/Grab.hpp"
#include "platform/x11/Guard.hpp"
#include "platform/x11/Release.hpp"
#include "platform/x11/Translate.hpp"

namespace platform::x11 {
namespace {

class Tap final : public EventTap::Backend, glib::FdWatch::Reader {
public:
    explicit Tap(backend::Input& input) : EventTap::Backend(input) {}
    ~Tap() override { close(); }

    Grab grab;
    int xiOpcode = 0;
    TapCallback callback = nullptr;
    void* userInfo = nullptr;
    bool invalid = false;
    double pinchScale = 1.0;
    // The X connection, watched in the way GDK watches its own.
    glib::FdWatch source;
    Release release;
    Guard guard;

    void close() {
        grab.cancelRegrab();
        source.drop();
        if (grab.dpy) {
            // Closing the connection is what frees the grab; no ungrab needed.
            closeDisplay(grab.dpy);
            grab.dpy = nullptr;
        }
        guard.end();
    }

    void enable(bool on) override {
        if (invalid) return;
        if (!on) {
            grab.cancelRegrab();
            if (release.begin(grab)) return;
            grab.ungrab();
            return;
        }
        if (!grab.grabbed) grab.retake();
    }

    bool scrollOnly(const XIDeviceEvent& e) {
        auto it = grab.scrollValuators.find(e.sourceid);
        if (it == grab.scrollValuators.end()) return false;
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
        if (!grab.grabbed || invalid) return;
        grab.grabbed = false;
        deliver(tapDisabledByUserInput, Event{});
    }

    void process(XGenericEventCookie* cookie) {
        RawInput raw;
        raw.evtype = cookie->evtype;
        switch (cookie->evtype) {
            case XI_HierarchyChanged: {
                auto* h = static_cast<XIHierarchyEvent*>(cookie->data);
                constexpr int taken = XIMasterAdded | XISlaveAdded | XISlaveAttached | XIDeviceEnabled;
                if ((h->flags & taken) && h->serial >= grab.grabSerial) lost();
                return;
            }
            case XI_FocusOut:
            case XI_Leave: {
                auto* e = static_cast<XIEnterEvent*>(cookie->data);
                if (e->mode == XINotifyUngrab && e->serial >= grab.grabSerial) lost();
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
                    KeySym sym = XkbKeycodeToKeysym(grab.dpy, static_cast<KeyCode>(e->detail), 0, 0);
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

    void dispatch() {
        std::shared_ptr<EventTap::Backend> keep = shared_from_this();  // a callback may stop the tap
        while (grab.dpy && XPending(grab.dpy)) {
            XEvent ev;
            XNextEvent(grab.dpy, &ev);
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != xiOpcode) continue;
            if (!XGetEventData(grab.dpy, cookie)) continue;
            process(cookie);
            if (grab.dpy) XFreeEventData(grab.dpy, cookie);
        }
    }

    bool isEnabled() const override { return !invalid && !release.pending() && grab.grabbed; }

    void invalidate() override {
        invalid = true;
        grab.cancelRegrab();
        if (release.pending()) {
            release.finish(*this, grab, [this] { close(); });
            return;
        }
        grab.ungrab();
        close();
    }

    void createSource() override {
        if (source.made() || !grab.dpy) return;
        source.make(ConnectionNumber(grab.dpy), *this);
    }

    void addSource() override { source.attach(); }

    void removeSource() override {
        // While keys and buttons are let go the connection's source keeps
        // reading, and goes with it.
        if (release.pending()) return;
        source.drop();
    }

    // What Xlib has read already is never on the descriptor again.
    bool readyBeforePoll() override {
        if (!grab.dpy) return false;
        XFlush(grab.dpy);
        return XEventsQueued(grab.dpy, QueuedAlready) > 0;
    }
    bool readyAfterPoll(bool signalled, bool) override {
        if (!grab.dpy) return false;
        if (signalled) return XPending(grab.dpy) > 0;
        return XEventsQueued(grab.dpy, QueuedAlready) > 0;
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
    b->grab.dpy = dpy;
    Capabilities caps = queryCapabilities(dpy);
    if (caps.xiMajor < 2 || (caps.xiMajor == 2 && caps.xiMinor < 2)) return nullptr;
    b->xiOpcode = caps.xiOpcode;
    b->grab.gestures = caps.xiMajor > 2 || caps.xiMinor >= 4;
    b->grab.root = DefaultRootWindow(dpy);
    b->callback = callback;
    b->userInfo = userInfo;
    Grab::Devices devices = b->grab.devices();
    if (devices.keyboards.empty() || devices.pointers.empty()) return nullptr;
    b->grab.makeBlankCursor();
    b->grab.selectNotices();
    XSync(dpy, False);
    // The guard comes before the grab: from the moment the input is taken
    // something outside this process can give it back. It ends the tap's
    // connection and the toolkit's, which holds the curtains and the
    // cursor's hide.
    std::vector<unsigned long> resources{b->grab.blank};
    if (unsigned long toolkit = backend::session().toolkitConnectionResource()) resources.push_back(toolkit);
    if (!b->guard.start(deadline, resources)) return nullptr;
    if (!b->grab.grabWithRetry()) return nullptr;
    return b;
}

}  // namespace platform::x11
