// SPDX-License-Identifier: MIT
// What the X11 services share: opening a connection of their own and
// learning what the server speaks.
#pragma once

#include <X11/Xlib.h>

namespace platform::x11 {

struct Capabilities {
    int xiOpcode = 0;
    int xiMajor = 0;
    int xiMinor = 0;
    bool xtest = false;
    bool xres = false;  // X-Resource 1.2: which process a client is
};

// A fresh connection of Kivora's own to $DISPLAY, under Kivora's X error
// policy, or nullptr.
Display* openDisplay();
// Closes one that openDisplay opened.
void closeDisplay(Display* dpy);

// XInput2 and XTest as this connection sees them. XInput is asked for 2.4 so
// that a server that has gestures says so; an older one answers its own.
Capabilities queryCapabilities(Display* dpy);

}  // namespace platform::x11
