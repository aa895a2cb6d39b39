// SPDX-License-Identifier: MIT
// Deletes GDK_VISUALS from the root window: GDK's note of what the first
// GTK client of a display learnt about its visuals from GLX. The next GTK
// client to start asks GLX itself, as the first one at login does.
#include <X11/Xlib.h>

int main() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    XDeleteProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "GDK_VISUALS", False));
    XCloseDisplay(dpy);
    return 0;
}
