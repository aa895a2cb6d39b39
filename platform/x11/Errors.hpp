// SPDX-License-Identifier: MIT
// Kivora's X error policy on its own connections.
//
// Xlib has one error handler and one I/O error handler for the whole
// process, and GDK installs its own on the toolkit's connection. Errors on
// a connection of Kivora's own (the tap's, the poster's, the screen saver's)
// follow Kivora's policy: one that nothing expected is logged, one that a
// stretch of code expects is counted and dropped. Errors on any other
// connection go on to the handler that was there before, the toolkit's. A
// connection of Kivora's own that loses its server ends the process.
#pragma once

#include <X11/Xlib.h>

namespace platform::x11 {

// Puts a fresh connection under the policy; before it is used.
void adoptConnection(Display* dpy);
// Takes it out again; before it is closed.
void releaseConnection(Display* dpy);

// The two error handlers of Kivora's own connections, by what they do.
// Logs the error and goes on: the default.
int logXError(Display* dpy, XErrorEvent* error);
// Counts the error for the ExpectErrors scope that is open on its
// connection, and says nothing.
int ignoreXError(Display* dpy, XErrorEvent* error);

// Errors on this connection are expected for the life of the scope: they
// go to ignoreXError. Keep it around the smallest stretch of requests, and
// open it when no error of an earlier request can still be on its way (after
// a round trip), or that error counts as this stretch's.
class ExpectErrors {
public:
    explicit ExpectErrors(Display* dpy);
    // Ends the stretch, if end() did not.
    ~ExpectErrors();
    ExpectErrors(const ExpectErrors&) = delete;
    ExpectErrors& operator=(const ExpectErrors&) = delete;

    // Ends the stretch with one round trip, so that every error it caused
    // has arrived, and says how many there were.
    int end();

private:
    Display* dpy_;
    bool open_ = true;
    int errors_ = 0;
};

}  // namespace platform::x11
