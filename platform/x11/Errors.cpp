// SPDX-License-Identifier: MIT
#include "platform/x11/Errors.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace platform::x11 {
namespace {

struct Connection {
    Display* dpy;
    int expecting = 0;  // open ExpectErrors scopes
    int errors = 0;     // what they have counted
};

// The connections of Kivora's own, and the handlers there were before the
// policy's own went in. Handlers run on whichever thread met the error.
// Never destroyed: what closes a connection at exit (an inhibitor that
// static destruction releases) still finds it.
std::mutex registryLock;
std::vector<Connection>& connections() {
    static auto* list = new std::vector<Connection>();
    return *list;
}
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

Connection* find(Display* dpy) {
    std::vector<Connection>& list = connections();
    auto it = std::find_if(list.begin(), list.end(), [dpy](const Connection& c) { return c.dpy == dpy; });
    return it == list.end() ? nullptr : &*it;
}

bool isOwn(Display* dpy) {
    std::lock_guard<std::mutex> hold(registryLock);
    return find(dpy) != nullptr;
}

// The process-wide handlers: each error goes by its connection.
int routeXError(Display* dpy, XErrorEvent* error) {
    bool expected = false, own = false;
    {
        std::lock_guard<std::mutex> hold(registryLock);
        if (Connection* c = find(dpy)) {
            own = true;
            expected = c->expecting > 0;
        }
    }
    if (expected) return ignoreXError(dpy, error);
    if (own) return logXError(dpy, error);
    return previousErrorHandler ? previousErrorHandler(dpy, error) : 0;
}

// An I/O error on a connection of our own returns to Xlib, which then calls
// that connection's exit handler; any other goes to the toolkit's handler.
int routeIOError(Display* dpy) {
    if (isOwn(dpy)) return 0;
    return previousIOErrorHandler ? previousIOErrorHandler(dpy) : 0;
}

// The server is gone, or ended this connection: whatever it held (the grab,
// the screen saver's suspension) it freed with it. Ends at once, without
// exit handlers, as Xlib's own default does but without spinning in one.
void endOnLostServer(Display*, void*) {
    static const char message[] = "kivora: lost the connection to the X server\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(1);
}

// The policy goes in over whatever handler is there: the toolkit installs
// its own when it opens its display, which may come after ours.
void installHandlers() {
    XErrorHandler error = XSetErrorHandler(routeXError);
    if (error != routeXError) previousErrorHandler = error;
    XIOErrorHandler io = XSetIOErrorHandler(routeIOError);
    if (io != routeIOError) previousIOErrorHandler = io;
}

}  // namespace

void adoptConnection(Display* dpy) {
    {
        std::lock_guard<std::mutex> hold(registryLock);
        if (!find(dpy)) connections().push_back(Connection{dpy});
    }
    XSetIOErrorExitHandler(dpy, endOnLostServer, nullptr);
    installHandlers();
}

void releaseConnection(Display* dpy) {
    std::lock_guard<std::mutex> hold(registryLock);
    std::vector<Connection>& list = connections();
    list.erase(std::remove_if(list.begin(), list.end(), [dpy](const Connection& c) { return c.dpy == dpy; }), list.end());
}

int logXError(Display* dpy, XErrorEvent* error) {
    // Local text only: a handler must not send requests.
    char text[160] = "";
    XGetErrorText(dpy, error->error_code, text, sizeof text);
    std::fprintf(stderr, "kivora: X error on a connection of its own: %s (request %d.%d, resource 0x%lx)\n", text,
                 error->request_code, error->minor_code, error->resourceid);
    return 0;
}

int ignoreXError(Display* dpy, XErrorEvent*) {
    std::lock_guard<std::mutex> hold(registryLock);
    if (Connection* c = find(dpy)) ++c->errors;
    return 0;
}

ExpectErrors::ExpectErrors(Display* dpy) : dpy_(dpy) {
    installHandlers();
    std::lock_guard<std::mutex> hold(registryLock);
    if (Connection* c = find(dpy_)) {
        if (c->expecting++ == 0) c->errors = 0;
    }
}

ExpectErrors::~ExpectErrors() { end(); }

int ExpectErrors::end() {
    if (!open_) return errors_;
    open_ = false;
    XSync(dpy_, False);
    std::lock_guard<std::mutex> hold(registryLock);
    if (Connection* c = find(dpy_)) {
        errors_ = c->errors;
        --c->expecting;
    }
    return errors_;
}

}  // namespace platform::x11
