// SPDX-License-Identifier: MIT
#include "platform/x11/Display.hpp"

#include "platform/x11/Errors.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace platform::x11 {

Display* openDisplay() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    Display* dpy = XOpenDisplay(name);
    if (dpy) adoptConnection(dpy);
    return dpy;
}

void closeDisplay(Display* dpy) {
    // The registry finds connections by pointer: an entry left past the close could match a later
    // connection given the same address.
    releaseConnection(dpy);
    XCloseDisplay(dpy);
}

Capabilities queryCapabilities(Display* dpy) {
    Capabilities caps;
    int event = 0, error = 0;
    if (XQueryExtension(dpy, "XInputExtension", &caps.xiOpcode, &event, &error)) {
        int major = 2, minor = 4;
        // If this fails the version stays 0.0 although the opcode is already set, so go by the
        // version: eventTapCreate turns down anything below 2.2.
        if (XIQueryVersion(dpy, &major, &minor) == Success) {
            caps.xiMajor = major;
            caps.xiMinor = minor;
        }
    }
    int major = 0, minor = 0;
    caps.xtest = XTestQueryExtension(dpy, &event, &error, &major, &minor);
    major = 1, minor = 2;
    // The version is asked only where the extension exists; 1.2 and 2.0 pass, 1.1 does not.
    caps.xres = XResQueryExtension(dpy, &event, &error) && XResQueryVersion(dpy, &major, &minor) &&
                (major > 1 || (major == 1 && minor >= 2));
    return caps;
}

}  // namespace platform::x11
