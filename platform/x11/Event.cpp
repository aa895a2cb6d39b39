// Making events is plain values; posting goes through XTest, on a connection
// kept for it, so that posted input enters where hardware input does.
#include "platform/Event.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>

#include "platform/x11/Display.hpp"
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

// The Linux key that a media-key event of this key type stands for.
int64_t mediaKeyCode(int64_t keyType) {
    switch (keyType) {
        case 0: return KEY_VOLUMEUP;
        case 1: return KEY_VOLUMEDOWN;
        case 2: return KEY_BRIGHTNESSUP;
        case 3: return KEY_BRIGHTNESSDOWN;
        case 7: return KEY_MUTE;
        case 14: return KEY_EJECTCD;
        case 16: return KEY_PLAYPAUSE;
        case 17: return KEY_NEXTSONG;
        case 18: return KEY_PREVIOUSSONG;
        case 21: return KEY_KBDILLUMUP;
        case 22: return KEY_KBDILLUMDOWN;
        case 23: return KEY_KBDILLUMTOGGLE;
        default: return -1;
    }
}

// XTest answers a button its pointer lacks with BadValue, which Xlib's
// default handler turns into an exit; posts stay within the pointer, and any
// other error is counted, not fatal.
int postErrors = 0;
int countPostError(Display*, XErrorEvent*) {
    ++postErrors;
    return 0;
}

bool fakeKey(Display* dpy, int64_t code, bool down) {
    if (code < 0 || code > 247) return false;
    return XTestFakeKeyEvent(dpy, static_cast<unsigned>(code + 8), down, CurrentTime);
}

}  // namespace

int64_t eventButtonNumber(const Event& event) { return event.buttonNumber; }

std::optional<Event> createKeyboardEvent(int64_t keyCode, bool keyDown) {
    Event e;
    e.kind = Event::Kind::key;
    e.type = keyDown ? 10 : 11;
    e.keyCode = keyCode;
    e.keyDown = keyDown;
    return e;
}

std::optional<Event> createMouseEvent(uint32_t type, Point location, int64_t button) {
    Event e;
    e.kind = Event::Kind::mouse;
    e.type = type;
    e.location = location;
    e.buttonNumber = button;
    return e;
}

std::optional<Event> createScrollWheelEvent() {
    Event e;
    e.kind = Event::Kind::scroll;
    e.type = 22;
    return e;
}

std::optional<Event> createSystemDefinedEvent(uint64_t modifierFlags, int64_t subtype,
                                              int64_t data1, int64_t data2) {
    Event e;
    e.kind = Event::Kind::systemDefined;
    e.type = 14;
    e.modifierFlags = modifierFlags;
    e.subtype = subtype;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}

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
    // Every post ends with a round trip, so no earlier error is still on its
    // way to be counted against this one.
    postErrors = 0;
    XErrorHandler previous = XSetErrorHandler(countPostError);
    bool ok = false;
    switch (e.kind) {
        case Event::Kind::key:
            ok = fakeKey(dpy, e.keyCode, e.keyDown);
            break;
        case Event::Kind::systemDefined: {
            // Subtype 8 is the media keys: key type in bits 16..23 of data1,
            // state 0x0A (down) or 0x0B (up) in bits 8..15.
            if (e.subtype != 8) break;
            int64_t state = (e.data1 >> 8) & 0xFF;
            ok = fakeKey(dpy, mediaKeyCode((e.data1 >> 16) & 0xFF), state == 0x0A);
            break;
        }
        case Event::Kind::mouse: {
            int x = static_cast<int>(e.location.x), y = static_cast<int>(e.location.y);
            switch (e.type) {
                case 5: case 6: case 7: case 27:
                    ok = XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
                    break;
                case 1: case 2: case 3: case 4: case 25: case 26: {
                    bool down = e.type == 1 || e.type == 3 || e.type == 25;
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
    XSync(dpy, False);
    XSetErrorHandler(previous);
    return ok && postErrors == 0;
}

}  // namespace platform
