// SPDX-License-Identifier: MIT
// From an XTest post to the tap's callback, under a real X server; beside a
// bare X client that holds the same grab and reads the same events.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <glib.h>
#include <linux/input-event-codes.h>

#include "platform/Event.hpp"
#include "x86_64/InputLock.hpp"

namespace {

// Times the trip of a synthetic F19 press and release by two routes: through platform::postEvent
// to a Blocker whose dropped counters show the arrival, and between two plain Xlib connections,
// one posting and one grabbing. Each loop waits for its pair before starting the next, so events
// do not pile up between iterations. Both report the same per_event_us counter, which lets the two
// results be compared directly.
void BM_PostToHandle(benchmark::State& state) {
    Blocker b;
    if (!b.start()) {
        state.SkipWithError("no tap");
        return;
    }
    platform::Event down = *platform::createKeyboardEvent(KEY_F19, true);
    platform::Event up = *platform::createKeyboardEvent(KEY_F19, false);
    int64_t seen = 0;
    for (auto _ : state) {
        platform::postEvent(down);
        platform::postEvent(up);
        // The counters are not reset between iterations, so they are compared with a running
        // total: in the third iteration the wait ends once the two add up to 6.
        seen += 2;
        while (b.dropped[10] + b.dropped[11] < seen) g_main_context_iteration(nullptr, TRUE);
    }
    // An inverted rate is elapsed time divided by the count: 1000 iterations in 0.1 s are 2000
    // events, or 50 µs each.
    state.counters["per_event_us"] = benchmark::Counter(
        2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    b.stop();
}
BENCHMARK(BM_PostToHandle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Reference_BareGrabClient(benchmark::State& state) {
    Display* poster = XOpenDisplay(nullptr);
    Display* grabber = XOpenDisplay(nullptr);
    if (!poster || !grabber) {
        state.SkipWithError("no display");
        return;
    }
    int opcode = 0, ev = 0, err = 0;
    XQueryExtension(grabber, "XInputExtension", &opcode, &ev, &err);
    int major = 2, minor = 2;
    XIQueryVersion(grabber, &major, &minor);
    int pointer = 0;
    XIGetClientPointer(grabber, None, &pointer);
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(grabber, pointer, &count);
    // For a master pointer, attachment is the id of the master keyboard paired with it.
    int keyboard = info[0].attachment;
    XIFreeDeviceInfo(info);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XIEventMask m{keyboard, sizeof bits, bits};
    XIGrabDevice(grabber, keyboard, DefaultRootWindow(grabber), CurrentTime, None,
                 XIGrabModeAsync, XIGrabModeAsync, False, &m);
    // The poster is a separate connection, so the server must have handled the grab before the
    // first key is posted.
    XSync(grabber, False);
    for (auto _ : state) {
        XSync(poster, False);
        // X keycodes on Linux are the evdev codes plus 8: KEY_F19 is 189, posted as 197.
        XTestFakeKeyEvent(poster, KEY_F19 + 8, True, CurrentTime);
        XTestFakeKeyEvent(poster, KEY_F19 + 8, False, CurrentTime);
        XSync(poster, False);
        for (int got = 0; got < 2;) {
            XEvent e;
            XNextEvent(grabber, &e);
            if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode) ++got;
        }
    }
    state.counters["per_event_us"] = benchmark::Counter(
        2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    XCloseDisplay(grabber);
    XCloseDisplay(poster);
}
BENCHMARK(BM_Reference_BareGrabClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
