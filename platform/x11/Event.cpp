// Posting goes through XTest, on a connection kept for it, so that posted
// input enters where hardware input does.
#include "platform/Event.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "platform/EventTypes.hpp"
#include "platform/backend/Events.hpp"
#include "platform/x11/Display.hpp"
#include "platform/x11/Errors.hpp"
#include "platform/x11/Translate.hpp"

namespace platform {
namespace {

struct Poster {
    Display* dpy = nullptr;
    int buttons = 0;  // how many buttons the XTest pointer has
};

Poster& poster() {
    static Poster p;
    if (!p.dpy) {
        p.dpy = x11::openDisplay();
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

}  // namespace

std::optional<Point> pointerLocation() {
    Display* dpy = poster().dpy;
    if (!dpy) return std::nullopt;
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return Point{static_cast<double>(rx), static_cast<double>(ry)};
}

bool postEvent(const Event& e) {
    Poster& p = poster();
    if (!p.dpy) return false;
    Display* dpy = p.dpy;
    // XTest answers a button its pointer lacks with BadValue: posts stay
    // within the pointer, and any other error makes the post fail. Every
    // post ends with a round trip, so no earlier error is still on its way
    // to be counted against this one.
    x11::ExpectErrors errors(dpy);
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
                    int button = x11::xButtonForButtonNumber(e.buttonNumber, p.buttons);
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

}  // namespace platform
