#include "platform/x11/Display.hpp"

#include "platform/x11/Errors.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <cstring>

namespace platform::x11 {

Display* openDisplay() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    Display* dpy = XOpenDisplay(name);
    if (dpy) adoptConnection(dpy);
    return dpy;
}

void closeDisplay(Display* dpy) {
    releaseConnection(dpy);
    XCloseDisplay(dpy);
}

Capabilities queryCapabilities(Display* dpy) {
    Capabilities caps;
    int event = 0, error = 0;
    if (XQueryExtension(dpy, "XInputExtension", &caps.xiOpcode, &event, &error)) {
        int major = 2, minor = 4;
        if (XIQueryVersion(dpy, &major, &minor) == Success) {
            caps.xiMajor = major;
            caps.xiMinor = minor;
        }
    }
    int major = 0, minor = 0;
    caps.xtest = XTestQueryExtension(dpy, &event, &error, &major, &minor);
    major = 1, minor = 2;
    caps.xres = XResQueryExtension(dpy, &event, &error) && XResQueryVersion(dpy, &major, &minor) &&
                (major > 1 || (major == 1 && minor >= 2));
    return caps;
}

std::string whyInputCannotBeLocked() {
    // Under Wayland the X server is XWayland: a grab there misses every
    // native window, so the lock would only look effective.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if ((wayland && *wayland) || (session && std::strcmp(session, "wayland") == 0))
        return "this is a Wayland session";
    Display* dpy = openDisplay();
    if (!dpy) return "no X display";
    Capabilities caps = queryCapabilities(dpy);
    closeDisplay(dpy);
    if (caps.xiMajor < 2 || (caps.xiMajor == 2 && caps.xiMinor < 2))
        return "the X server lacks XInput 2.2";
    if (!caps.xtest) return "the X server lacks XTest";
    // The guard names Kivora's connections to the server by their process.
    if (!caps.xres) return "the X server lacks X-Resource 1.2";
    return {};
}

}  // namespace platform::x11
