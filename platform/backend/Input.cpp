// SPDX-License-Identifier: MIT
// The event tap, posting and the pointer location, through the input
// backend chosen at each start.
#include "platform/Translation.hpp"
#include "platform/backend/Input.hpp"

#include <algorithm>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/EventTap.hpp"
#include "platform/Feedback.hpp"

namespace platform {
namespace backend {
namespace {

// The input backends, in the order a start tries them: the first present
// one that can take the input here is used. The device-level helper goes
// first where it answers and allows; then the X11 grab.
Input* (*const connectors[])() = {
    helper::connectInput,
    x11::connectInput,
};

// A tap made without a deadline is guarded as the longest cleaning is.
constexpr double longestLockSeconds = 600.0;

// What kivora-inputd last said.
std::optional<kivora::inputd::Refusal> lastRefusal;

// The backend chosen last, and the tap it holds the input with now.
Input* selected = nullptr;
std::weak_ptr<EventTap::Backend> heldBy;
// Every backend that made a tap: each is waited for before the process ends.
std::vector<Input*> used;

// Posting goes through the backend that holds the input, so that the event
// enters where its tap sees it; else through the one chosen last, else the
// one that would be chosen now.
Input* postingInput() {
    if (std::shared_ptr<EventTap::Backend> tap = heldBy.lock()) return &tap->input;
    if (selected) return selected;
    return selectInput();
}

}  // namespace

const char* describe(Unavailable why) {
    switch (why) {
        case Unavailable::none: return N_("足りないものはありません");
        case Unavailable::waylandWithoutHelper: return N_("Wayland のセッションです");
        case Unavailable::noDisplay: return N_("X のディスプレイがありません");
        case Unavailable::noXInput22: return N_("X サーバーに XInput 2.2 がありません");
        case Unavailable::noXTest: return N_("X サーバーに XTest がありません");
        case Unavailable::noXRes12: return N_("X サーバーに X-Resource 1.2 がありません");
        case Unavailable::helperRefused: return N_("kivora-inputd が、このセッションのために止めることを断りました");
        case Unavailable::helperSilent: return N_("kivora-inputd が応答しませんでした");
    }
    return N_("不明");
}

Input* selectInput(Unavailable* why) {
    std::optional<Unavailable> first;
    for (Input* (*connect)() : connectors) {
        Input* input = connect();
        if (!input) continue;
        Unavailable answer = input->availability();
        if (answer == Unavailable::none) {
            selected = input;
            if (why) *why = Unavailable::none;
            return input;
        }
        if (!first) first = answer;
    }
    selected = nullptr;
    if (why) *why = first.value_or(Unavailable::noDisplay);
    return nullptr;
}

const char* describe(kivora::inputd::Refusal why) {
    using kivora::inputd::Refusal;
    switch (why) {
        case Refusal::notAuthorized: return "許されていない";
        case Refusal::sessionInactive: return "セッションが使われていない";
        case Refusal::sessionRemote: return "リモートのセッション";
        case Refusal::noSession: return "席のセッションではない";
        case Refusal::tooSoon: return "止め終わったばかり";
        case Refusal::tooLong: return "長すぎる";
        case Refusal::pastDeadline: return "期限を過ぎた";
        case Refusal::busy: return "ほかの掃除が止めている";
        case Refusal::noDevices: return "止める装置がない";
        case Refusal::grabFailed: return "止められない装置がある";
        case Refusal::badRequest: return "求めが正しくない";
    }
    return "不明";
}

std::optional<kivora::inputd::Refusal> helperRefusal() { return lastRefusal; }

void noteHelperRefusal(std::optional<kivora::inputd::Refusal> why) { lastRefusal = why; }

void awaitReleasedInput() {
    for (Input* input : used) input->awaitReleasedInput();
}

void noteUsed(Input* input) {
    if (std::find(used.begin(), used.end(), input) == used.end()) used.push_back(input);
}

}  // namespace backend

TapLevel eventTapLevel(const EventTap& tap) { return tap.backend().level(); }

std::optional<EventTap> eventTapCreate(uint64_t, TapCallback callback, void* userInfo, const TapOptions& options) {
    double deadline = options.deadline.value_or(systemUptime() + backend::longestLockSeconds);
    bool forPosting = options.postable;
    // Each backend that can take the input here, in order, until one holds
    // it: a helper that refuses this lock (another just ended) leaves the X
    // grab. A tap the self-check cannot post into is kept only while no
    // later backend gives one it can.
    std::shared_ptr<EventTap::Backend> tap;
    backend::Input* input = nullptr;
    // What the helper says from here on is this lock's answer.
    backend::noteHelperRefusal(std::nullopt);
    for (backend::Input* (*connect)() : backend::connectors) {
        backend::Input* candidate = connect();
        if (!candidate || candidate->availability() != backend::Unavailable::none) continue;
        std::shared_ptr<EventTap::Backend> made = candidate->createTap(deadline, callback, userInfo, forPosting);
        if (!made) continue;
        if (tap) tap->invalidate();
        tap = made;
        input = candidate;
        if (!forPosting || tap->canPost()) break;
    }
    std::optional<kivora::inputd::Refusal> refused = backend::helperRefusal();
    if (!tap) {
        // Nothing else took the input: the beep alone is silent on many
        // desktops, and the reason is the helper's.
        if (refused) {
            logLine(std::string("Kivora: kivora-inputd が断った（") + backend::describe(*refused) + "）");
            backend::tellLockRefused(*refused);
        }
        return std::nullopt;
    }
    if (refused && tap->level() == TapLevel::windowServer)
        logLine(std::string("Kivora: kivora-inputd が断った（") + backend::describe(*refused) + "）ので、X の掴みで止める");
    backend::lockTaken();
    backend::selected = input;
    backend::noteUsed(input);
    backend::heldBy = tap;
    return EventTap(tap);
}

void eventTapEnable(const EventTap& tap, bool enable) { tap.backend().enable(enable); }

bool eventTapIsEnabled(const EventTap& tap) { return tap.backend().isEnabled(); }

bool eventTapIsValid(const EventTap& tap) { return tap.backend().isValid(); }

void eventTapInvalidate(const EventTap& tap) {
    EventTap::Backend& b = tap.backend();
    b.invalidate();
    if (backend::heldBy.lock().get() == &b) backend::heldBy.reset();
}

RunLoopSource eventTapCreateRunLoopSource(const EventTap& tap) {
    EventTap::Backend& b = tap.backend();
    b.createSource();
    return RunLoopSource(b.shared_from_this());
}

void mainRunLoopAddSource(const RunLoopSource& source) { source.backend().addSource(); }

void mainRunLoopRemoveSource(const RunLoopSource& source) { source.backend().removeSource(); }

std::optional<Point> pointerLocation() {
    backend::Input* input = backend::postingInput();
    return input ? input->pointerLocation() : std::nullopt;
}

bool postEvent(const Event& event) {
    backend::Input* input = backend::postingInput();
    return input && input->post(event);
}

}  // namespace platform
