// SPDX-License-Identifier: MIT
#include "platform/x11/Release.hpp"

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "platform/Dispatch.hpp"
#include "platform/x11/Errors.hpp"
#include "platform/x11/Grab.hpp"
#include "platform/x11/Tap.hpp"

namespace platform::x11 {
namespace {

// How long the grab stays at most for what is still down.
constexpr double releaseWaitSeconds = 1.0;
constexpr guint releasePollMillis = 10;
// Should the main loop stall while it waits, the process ends this long
// after the wait began, as the watchdog would have it: input never stays
// taken.
constexpr double releaseStallSeconds = releaseWaitSeconds + 2.0;

// Taps that go on holding the input after they were invalidated, until the
// keys and buttons still down are let go: the process waits for them before
// it ends.
std::set<std::shared_ptr<EventTap::Backend>>& lettingGo() {
    static auto* set = new std::set<std::shared_ptr<EventTap::Backend>>();
    return *set;
}

// A floating slave's keys and buttons never show in its master's state:
// each grabbed slave is asked itself.
bool slaveHasSomethingDown(Display* dpy, int id) {
    XDevice* device = XOpenDevice(dpy, static_cast<XID>(id));
    if (!device) return false;
    bool pressed = false;
    if (XDeviceState* state = XQueryDeviceState(dpy, device)) {
        XInputClass* c = state->data;
        for (int i = 0; i < state->num_classes; ++i) {
            if (c->c_class == KeyClass) {
                auto* k = reinterpret_cast<XKeyState*>(c);
                for (int b = 0; b < 32; ++b) pressed |= k->keys[b] != 0;
            } else if (c->c_class == ButtonClass) {
                auto* bs = reinterpret_cast<XButtonState*>(c);
                for (int b = 1; b < bs->num_buttons && b < 256; ++b) {
                    // The wheel's buttons are never held.
                    if ((b < 4 || b > 7) && (bs->buttons[b / 8] >> (b % 8) & 1)) pressed = true;
                }
            }
            c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
        }
        XFreeDeviceState(state);
    }
    XCloseDevice(dpy, device);
    return pressed;
}

}  // namespace

bool Release::anythingDown(Grab& grab) {
    if (grab.anyKeyDown()) return true;  // a round trip: nothing is on its way
    Display* dpy = grab.dpy;
    bool slaves = false;
    {
        // Devices the X server refuses to open the old way (masters,
        // mostly) answer with an error; they are asked about through the
        // core state instead.
        ExpectErrors refused(dpy);
        for (int id : grab.held) {
            if (!slaves) slaves = slaveHasSomethingDown(dpy, id);
        }
    }
    if (slaves) return true;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllMasterDevices, &count);
    bool pressed = false;
    for (int i = 0; i < count && !pressed; ++i) {
        if (info[i].use != XIMasterPointer) continue;
        ::Window r = 0, child = 0;
        double rx, ry, wx, wy;
        XIButtonState buttons{};
        XIModifierState mods{};
        XIGroupState group{};
        if (XIQueryPointer(dpy, info[i].deviceid, grab.root, &r, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group)) {
            for (int b = 1; b < buttons.mask_len * 8; ++b) {
                // The wheel's buttons are never held.
                if ((b < 4 || b > 7) && XIMaskIsSet(buttons.mask, b)) pressed = true;
            }
            free(buttons.mask);
        }
    }
    XIFreeDeviceInfo(info);
    return pressed;
}

bool Release::begin(Grab& grab) {
    if (grab.held.empty() || !anythingDown(grab)) return false;
    pending_ = true;
    deadline_ = monotonicSeconds() + releaseWaitSeconds;
    return true;
}

void Release::finish(EventTap::Backend& tap, Grab& grab, std::function<void()> close) {
    tap_ = &tap;
    grab_ = &grab;
    close_ = std::move(close);
    lettingGo().insert(tap.shared_from_this());
    released_ = std::make_shared<std::atomic<bool>>(false);
    dispatchAfter(releaseStallSeconds, [flag = released_] {
        if (!*flag) _exit(0);
    });
    g_timeout_add(releasePollMillis, [](gpointer data) -> gboolean {
        auto* r = static_cast<Release*>(data);
        Grab& g = *r->grab_;
        if (g.dpy && anythingDown(g) && monotonicSeconds() < r->deadline_) return G_SOURCE_CONTINUE;
        r->pending_ = false;
        *r->released_ = true;
        if (g.dpy) g.ungrab();
        r->close_();
        lettingGo().erase(r->tap_->shared_from_this());  // may free r: last
        return G_SOURCE_REMOVE;
    }, this);
}

void awaitReleasedTaps() {
    while (!lettingGo().empty()) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace platform::x11
