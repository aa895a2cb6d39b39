// SPDX-License-Identifier: MIT
#include "inputd/Tally.hpp"

#include "protocol/EventTypes.hpp"

namespace kivora::inputd {

namespace et = eventType;

// Turns raw evdev events into counts per event type and a list of button changes. feed() gathers
// buttons, keys and motion, and touches the counts only at SYN_REPORT, when the report is counted
// and its button changes are returned. Held buttons and the finger count outlive a report, since
// they decide what later motion counts as. Button numbers are 0 to 2 for left, right and middle,
// then 3 to 7 for BTN_SIDE to BTN_TASK; -1 sends a code on to the later checks.
int buttonNumber(uint16_t code) {
    switch (code) {
        case BTN_LEFT: return 0;
        case BTN_RIGHT: return 1;
        case BTN_MIDDLE: return 2;
        default:
            if (code >= BTN_SIDE && code <= BTN_TASK) return code - BTN_SIDE + 3;
            return -1;
    }
}

namespace {

bool isModifier(uint16_t code) {
    switch (code) {
        case KEY_LEFTCTRL: case KEY_RIGHTCTRL: case KEY_LEFTSHIFT: case KEY_RIGHTSHIFT:
        case KEY_LEFTALT: case KEY_RIGHTALT: case KEY_LEFTMETA: case KEY_RIGHTMETA:
        case KEY_CAPSLOCK: case KEY_NUMLOCK: case KEY_COMPOSE: case KEY_FN:
            return true;
        default: return false;
    }
}

// Media and hardware keys: volume, brightness, keyboard light, transport,
// eject, launchers, and the consumer-control block above the keyboard's.
bool isSystemKey(uint16_t code) {
    if (code >= KEY_MUTE && code <= KEY_POWER) return true;
    if (code >= KEY_SLEEP && code <= KEY_WWW) return true;  // 142..150: sleep, wakeup, file, launchers
    if (code >= KEY_MAIL && code <= KEY_COMPUTER) return true;
    if (code >= KEY_CLOSECD && code <= KEY_EJECTCLOSECD) return true;
    if (code >= KEY_NEXTSONG && code <= KEY_REWIND) return true;
    if (code >= KEY_PLAYCD && code <= KEY_FASTFORWARD) return true;
    // KEY_PRINT itself is left out and counts as an ordinary key. KEY_KBDILLUMTOGGLE falls in this
    // range.
    if (code > KEY_PRINT && code <= KEY_MICMUTE) return true;
    if (code >= KEY_OK && code < BTN_TRIGGER_HAPPY) return true;
    return false;
}

bool isButtonRange(uint16_t code) {
    return (code >= BTN_MISC && code < KEY_OK) || code >= BTN_TRIGGER_HAPPY;
}

// Zero means the code is no finger tool, which feed() relies on as its test.
int fingersOf(uint16_t code) {
    switch (code) {
        case BTN_TOOL_FINGER: return 1;
        case BTN_TOOL_DOUBLETAP: return 2;
        case BTN_TOOL_TRIPLETAP: return 3;
        case BTN_TOOL_QUADTAP: return 4;
        case BTN_TOOL_QUINTTAP: return 5;
        default: return 0;
    }
}

uint32_t downType(int number) {
    return number == 0 ? et::leftMouseDown : number == 1 ? et::rightMouseDown : et::otherMouseDown;
}
uint32_t upType(int number) {
    return number == 0 ? et::leftMouseUp : number == 1 ? et::rightMouseUp : et::otherMouseUp;
}

// Types outside the table are ignored, which keeps the index in bounds; n may be 0 and then adds
// nothing.
void add(Counts& counts, uint32_t type, uint32_t n = 1) {
    if (type < countedTypes) counts.byType[type] += n;
}

}  // namespace

std::vector<ButtonChange> Tally::feed(const input_event& e, Counts& counts) {
    switch (e.type) {
        case EV_KEY: {
            int number = buttonNumber(e.code);
            if (number >= 0) {
                // Value 2 is autorepeat, not a change of a button.
                if (e.value == 2) break;
                bool down = e.value != 0;
                buttons_.push_back({static_cast<uint8_t>(number), down, e.code});
                (number == 0 ? left_ : number == 1 ? right_ : other_) = down;
                break;
            }
            // A release clears the count only if it names the current tool. Going from two fingers
            // to three, a DOUBLETAP release arriving after the TRIPLETAP press leaves 3 in place.
            if (int f = fingersOf(e.code)) {
                if (e.value) fingers_ = f;
                else if (fingers_ == f) fingers_ = 0;
                break;
            }
            if (e.code == BTN_TOOL_PEN || e.code == BTN_TOOL_RUBBER) {
                proximity_ = true;
                break;
            }
            if (isButtonRange(e.code)) break;  // touches, stylus and joystick buttons
            // Slots: 0 press, 1 release, 2 modifier, 3 system key, the last two for either
            // direction. Modifiers are tested first because KEY_FN also lies in a system key
            // range. Autorepeat of an ordinary key lands in slot 0, so it counts as another press.
            int slot = isModifier(e.code) ? 2 : isSystemKey(e.code) ? 3 : e.value ? 0 : 1;
            if (keyCounts_[slot] < 255) ++keyCounts_[slot];
            keyTypes_ |= 1u << slot;
            break;
        }
        case EV_REL:
            // Flags, not distances: REL_X and REL_Y in one report make one motion, and a notch
            // sent as both REL_WHEEL and REL_WHEEL_HI_RES makes one scroll.
            if (e.code == REL_X || e.code == REL_Y) moved_ = true;
            else if (e.code == REL_WHEEL || e.code == REL_HWHEEL || e.code == REL_WHEEL_HI_RES ||
                     e.code == REL_HWHEEL_HI_RES)
                scrolled_ = true;
            break;
        case EV_ABS:
            if (e.code == ABS_X || e.code == ABS_Y || e.code == ABS_MT_POSITION_X || e.code == ABS_MT_POSITION_Y)
                moved_ = true;
            break;
        case EV_SYN:
            if (e.code == SYN_REPORT) {
                std::vector<ButtonChange> out;
                out.swap(buttons_);
                // Keys: each press or release is an event of its own.
                static constexpr uint32_t keyType[4] = {et::keyDown, et::keyUp, et::flagsChanged, et::systemDefined};
                for (int i = 0; i < 4; ++i) add(counts, keyType[i], keyCounts_[i]);
                for (const auto& b : out) add(counts, b.down ? downType(b.number) : upType(b.number));
                if (proximity_) add(counts, et::tabletProximity);
                // Button state is already that of this report's end, so a left press and a
                // movement in the same report count as leftMouseDown and leftMouseDragged.
                if (moved_) {
                    switch (kind_) {
                        case DeviceKind::touchscreen: add(counts, et::directTouch); break;
                        case DeviceKind::tablet: add(counts, et::tabletPointer); break;
                        case DeviceKind::touchpad:
                            // Four fingers moving count as a swipe, two as a scroll even with a
                            // button held; one finger falls through and counts like a mouse.
                            if (fingers_ >= 3) { add(counts, et::swipe); break; }
                            if (fingers_ == 2) { add(counts, et::scrollWheel); break; }
                            [[fallthrough]];
                        default:
                            add(counts, left_ ? et::leftMouseDragged
                                        : right_ ? et::rightMouseDragged
                                        : other_ ? et::otherMouseDragged
                                                 : et::mouseMoved);
                    }
                }
                if (scrolled_) add(counts, et::scrollWheel);
                // left_, right_, other_ and fingers_ are kept on purpose: a drag spans many
                // reports.
                moved_ = scrolled_ = proximity_ = false;
                keyTypes_ = 0;
                for (auto& k : keyCounts_) k = 0;
                return out;
            }
            if (e.code == SYN_DROPPED) drop();
            break;
        default: break;
    }
    return {};
}

// Forgets the unfinished report without counting it. Held buttons and fingers keep their last
// known state, which the sync events fed afterwards bring up to date.
void Tally::drop() {
    moved_ = scrolled_ = proximity_ = false;
    keyTypes_ = 0;
    for (auto& k : keyCounts_) k = 0;
    buttons_.clear();
}

}  // namespace kivora::inputd
