// SPDX-License-Identifier: MIT
// kivora-guard: gives the input back when Kivora cannot.
//
// A process that is stopped (SIGSTOP, a terminal's SIGTTOU, a debugger, a
// frozen cgroup) runs no thread at all, so its own watchdog cannot end it,
// and the X server has no grab timeout: the grab would last until the
// process runs again. Kivora starts this guard before each grab, in a
// session of its own (job-control stops of Kivora's process group miss it),
// holding no grab and no descriptor but its channel. It learns the lock's
// deadline and a resource of each of Kivora's X connections; at the deadline
// plus the watchdog's grace it ends those connections with XKillClient,
// which frees the grab, removes the curtains and undoes the cursor hide at
// once. It acts only on clients that X-Resource still shows as Kivora's
// process, and never once Kivora reported the end, closed the channel or
// ended.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "platform/x11/guard/Channel.hpp"

namespace {

using namespace platform::x11::guard;

// A resource that is gone by the time the guard acts (its client ended on
// its own) answers BadValue; that is the outcome wanted, not an error.
int ignoreVanishedClients(Display*, XErrorEvent*) { return 0; }

bool isClientOf(Display* dpy, XID resource, pid_t pid) {
    XResClientIdSpec spec{resource, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(dpy, 1, &spec, &count, &ids) != Success) return false;
    bool ours = false;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientPid(&ids[i]) == pid) ours = true;
    }
    XResClientIdsDestroy(count, ids);
    return ours;
}

void giveInputBack(Display* dpy, const std::vector<XID>& resources, pid_t kivora) {
    XSetErrorHandler(ignoreVanishedClients);
    for (XID r : resources) {
        if (isClientOf(dpy, r, kivora)) XKillClient(dpy, r);
    }
    XSync(dpy, False);
}

// glibc 2.36 declares pidfd_open without C linkage for C++.
int openProcess(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool setTimer(int timer, double deadline) {
    double at = deadline + graceSeconds;
    if (!(at > 0)) return false;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(at);
    spec.it_value.tv_nsec = static_cast<long>((at - std::floor(at)) * 1e9);
    return timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

}  // namespace

int main() {
    // Kivora is the parent; its descriptor is taken before anything else so
    // that its pid cannot be reused under the guard unnoticed.
    pid_t kivora = getppid();
    int process = openProcess(kivora);
    if (process < 0 || getppid() != kivora) return 1;
    signal(SIGPIPE, SIG_IGN);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    int event = 0, error = 0, major = 1, minor = 2;
    if (!XResQueryExtension(dpy, &event, &error) || !XResQueryVersion(dpy, &major, &minor) ||
        major < 1 || (major == 1 && minor < 2))
        return 1;
    int timer = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (timer < 0) return 1;
    if (send(channelFd, &ready, 1, MSG_NOSIGNAL) != 1) return 1;

    std::vector<XID> resources;
    for (;;) {
        pollfd fds[3] = {{channelFd, POLLIN, 0}, {process, POLLIN, 0}, {timer, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[1].revents) return 0;  // Kivora ended: the server freed its grab
        if (fds[2].revents & POLLIN) {
            giveInputBack(dpy, resources, kivora);
            return 0;
        }
        if (fds[0].revents) {
            Message m{};
            ssize_t n = recv(channelFd, &m, sizeof m, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n != static_cast<ssize_t>(sizeof m)) return 0;  // closed, or not ours
            switch (m.kind) {
                case Kind::deadline:
                    if (!setTimer(timer, m.deadline)) return 1;
                    break;
                case Kind::client: resources.push_back(static_cast<XID>(m.resource)); break;
                case Kind::end: return 0;
                default: return 0;
            }
        }
    }
}
