// SPDX-License-Identifier: MIT
// The X11 input backend: the tap is an XInput2 grab (Tap.cpp); posting goes
// through XTest, on a connection kept for it, so that posted input enters
// where hardware input does.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <string>

#include "platform/EventTypes.hpp"
#include "platform/backend/Events.hpp"
#include "platform/backend/Input.hpp"
#include "platform/backend/Session.hpp"
#include "platform/x11/Display.hpp"
#include "platform/x11/Errors.hpp"
#include "platform/x11/Tap.hpp"
#include "platform/x11/Translate.hpp"

namespace platform::x11 {
namespace {

struct Poster {
    Display* dpy = nullptr;
    int buttons = 0;  // how many buttons the XTest pointer has
};

Poster& poster() {
    static Poster p;
    if (!p.dpy) {
        p.dpy = openDisplay();
        if (p.dpy) {
            p.buttons = 10;
            int count = 0;
            XIDeviceInfo* info = XIQueryDevice(p.dpy, XIAllDevices, &count);
            for (int i = 0; i < count; ++i) {
                if (info[i].use != XISlavePointer) continue;
                for (int c = 0; c < info[i].num_classes; ++c) {
                    if (info[i].classes[c]->type == XIButtonClass) {
                        auto* bc = reinterpret_cast<XIButtonClassInfo*>(info[i].classes[c]);
                        // The XTest pointer is the slave whose name says so.
                        if (std::string(info[i].name).find("XTEST") != std::string::npos)
                            p.buttons = bc->num_buttons;
                    }
                }
            }
            XIFreeDeviceInfo(info);
        }
    }
    return p;
}

bool fakeKey(Display* dpy, int64_t code, bool down) {
    if (code < 0 || code > 247) return false;
    return XTestFakeKeyEvent(dpy, static_cast<unsigned>(code + 8), down, CurrentTime);
}

class X11Input final : public backend::Input {
public:
    const char* name() const override { return "x11"; }
    backend::Unavailable availability() override;
    std::shared_ptr<EventTap::Backend> createTap(double deadline, TapCallback callback, void* userInfo,
                                                 bool) override {
        return x11::createTap(*this, deadline, callback, userInfo);
    }
    bool post(const Event& event) override;
    std::optional<Point> pointerLocation() override;
    void awaitReleasedInput() override { awaitReleasedTaps(); }
};

backend::Unavailable X11Input::availability() {
    // Under Wayland the X server is XWayland: a grab there misses every
    // native window, so the lock would only look effective.
    if (backend::sessionType() == backend::SessionType::wayland) return backend::Unavailable::waylandWithoutHelper;
    Display* dpy = openDisplay();
    if (!dpy) return backend::Unavailable::noDisplay;
    Capabilities caps = queryCapabilities(dpy);
    closeDisplay(dpy);
    if (caps.xiMajor < 2 || (caps.xiMajor == 2 && caps.xiMinor < 2)) return backend::Unavailable::noXInput22;
    if (!caps.xtest) return backend::Unavailable::noXTest;
    // The guard names Kivora's connections to the server by their process.
    if (!caps.xres) return backend::Unavailable::noXRes12;
    return backend::Unavailable::none;
}

std::optional<Point> X11Input::pointerLocation() {
    Display* dpy = poster().dpy;
    if (!dpy) return std::nullopt;
    ::Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return Point{static_cast<double>(rx), static_cast<double>(ry)};
}

bool X11Input::post(const Event& e) {
    Poster& p = poster();
    if (!p.dpy) return false;
    Display* dpy = p.dpy;
    // XTest answers a button its pointer lacks with BadValue: posts stay
    // within the pointer, and any other error makes the post fail. Every
    // post ends with a round trip, so no earlier error is still on its way
    // to be counted against this one.
    ExpectErrors errors(dpy);
    bool ok = false;
    switch (e.kind) {
        case Event::Kind::key:
            ok = fakeKey(dpy, e.keyCode, e.keyDown);
            break;
        case Event::Kind::systemDefined:
            if (std::optional<backend::KeyEdge> key = backend::mediaKeyOf(e)) ok = fakeKey(dpy, key->code, key->down);
            break;
        case Event::Kind::mouse: {
            int x = static_cast<int>(e.location.x), y = static_cast<int>(e.location.y);
            switch (e.type) {
                case eventType::mouseMoved:
                case eventType::leftMouseDragged:
                case eventType::rightMouseDragged:
                case eventType::otherMouseDragged:
                    ok = XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
                    break;
                case eventType::leftMouseDown:
                case eventType::leftMouseUp:
                case eventType::rightMouseDown:
                case eventType::rightMouseUp:
                case eventType::otherMouseDown:
                case eventType::otherMouseUp: {
                    bool down = e.type == eventType::leftMouseDown || e.type == eventType::rightMouseDown ||
                                e.type == eventType::otherMouseDown;
                    int button = xButtonForButtonNumber(e.buttonNumber, p.buttons);
                    // Pressed where the pointer is: moving it first would post a
                    // motion of its own.
                    if (button == 0) break;
                    ok = XTestFakeButtonEvent(dpy, static_cast<unsigned>(button), down, CurrentTime);
                    break;
                }
                default: break;
            }
            break;
        }
        case Event::Kind::scroll:
            // One notch down: the press is the step, the release no event.
            ok = XTestFakeButtonEvent(dpy, 5, True, CurrentTime) &&
                 XTestFakeButtonEvent(dpy, 5, False, CurrentTime);
            break;
        case Event::Kind::other: break;
    }
    return errors.end() == 0 && ok;
}

}  // namespace

backend::Input* connectInput() {
    // Always present: whether it can lock is its availability's answer.
    static X11Input input;
    return &input;
}

}  // namespace platform::x11
