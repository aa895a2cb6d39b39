// SPDX-License-Identifier: MIT
#include "platform/helper/Counts.hpp"

#include <algorithm>

#include "platform/EventTypes.hpp"
#include "platform/backend/Events.hpp"

namespace platform::helper {

namespace et = eventType;

bool isButtonType(uint32_t type) {
    switch (type) {
        case et::leftMouseDown:
        case et::leftMouseUp:
        case et::rightMouseDown:
        case et::rightMouseUp:
        case et::otherMouseDown:
        case et::otherMouseUp: return true;
        default: return false;
    }
}

// Type 0 is the one value that gives no event. A number with no case of its own goes to
// gestureEvent with the number passed along, so a type unknown here still reaches the lock.
std::optional<Event> eventOfType(uint32_t type) {
    // Nothing says where the pointer was, nor which key: the lock needs
    // neither to swallow and count.
    Point where{};
    switch (type) {
        case 0: return std::nullopt;
        case et::keyDown: return backend::keyEvent(backend::KeyKind::ordinary, 0, true, where);
        case et::keyUp: return backend::keyEvent(backend::KeyKind::ordinary, 0, false, where);
        // A count does not tell press from release, so each modifier change is handed on as a
        // press, and so is each media key below.
        case et::flagsChanged: return backend::keyEvent(backend::KeyKind::modifier, 0, true, where);
        case et::systemDefined: return backend::keyEvent(backend::KeyKind::media, 0, true, where);
        case et::mouseMoved: return backend::motionEvent(false, false, false, where);
        case et::leftMouseDragged: return backend::motionEvent(true, false, false, where);
        case et::rightMouseDragged: return backend::motionEvent(false, true, false, where);
        case et::otherMouseDragged: return backend::motionEvent(false, false, true, where);
        case et::scrollWheel: return backend::scrollEvent(where);
        // take() filters button types out before it calls here, so counts never reach these six
        // cases.
        case et::leftMouseDown: return backend::buttonEvent(0, true, where);
        case et::leftMouseUp: return backend::buttonEvent(0, false, where);
        case et::rightMouseDown: return backend::buttonEvent(1, true, where);
        case et::rightMouseUp: return backend::buttonEvent(1, false, where);
        case et::otherMouseDown: return backend::buttonEvent(2, true, where);
        case et::otherMouseUp: return backend::buttonEvent(2, false, where);
        default: return backend::gestureEvent(type, where);
    }
}

std::vector<Catchup::Due> Catchup::take(const inputd::Counts& counts) {
    std::vector<Due> due;
    for (uint32_t type = 0; type < inputd::countedTypes; ++type) {
        uint32_t now = counts.byType[type];
        uint32_t& had = delivered_[type];
        // Equal counts owe nothing. A lower one must not reach the unsigned subtraction below: 3 -
        // 5 would wrap to 4294967294 and fill a whole batch.
        if (now <= had) {
            had = now;
            continue;
        }
        std::optional<Event> e = isButtonType(type) ? std::nullopt : eventOfType(type);
        if (!e) {
            // Marked as delivered although nothing is handed on, so skipped types build up no
            // backlog.
            had = now;
            continue;
        }
        uint32_t n = std::min(now - had, mostPerMessage);
        due.push_back({*e, n});
        // Moves on by what was handed out, not up to now, so the remainder stays due. With had 10
        // and now 70010, this call gives 65536 and leaves had at 65546; the same count next time
        // gives 4464.
        had += n;
    }
    return due;
}

}  // namespace platform::helper
