// SPDX-License-Identifier: MIT
// What one grabbed device did, in the lock's vocabulary: counts per event
// type, each report (SYN_REPORT) counted once per type, so that one move is
// one motion; and the pointer buttons that went down or up, the only thing
// the client hears of as it happens. Pure: events in, counts and buttons out.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <vector>

#include "protocol/Protocol.hpp"

namespace kivora::inputd {

// How udev classified the device; it decides what its motion is.
enum class DeviceKind : uint8_t {
    keys,         // keyboard or key device: no motion of its own
    pointer,      // mouse or pointing stick: relative motion
    touchpad,     // fingers: one moves the pointer, two scroll, more swipe
    touchscreen,  // direct touches
    tablet,       // a pen
};

// The client's button number of an evdev code, or -1: BTN_LEFT 0,
// BTN_RIGHT 1, BTN_MIDDLE 2, BTN_SIDE and up 3 and up. Touches and tools
// are never buttons: a cloth resting on a touchpad must not end a cleaning.
int buttonNumber(uint16_t code);

struct ButtonChange {
    uint8_t number = 0;
    bool down = false;
    uint16_t code = 0;  // the evdev code, for the helper's own hold
};

class Tally {
public:
    explicit Tally(DeviceKind kind) : kind_(kind) {}

    // One event of the device. At its SYN_REPORT the report's types are
    // added to counts and its button changes returned (in order).
    std::vector<ButtonChange> feed(const input_event& event, Counts& counts);

    // SYN_DROPPED: the reports in between are lost, and so is this one.
    void drop();

private:
    DeviceKind kind_;
    // Within the current report.
    bool moved_ = false;
    bool scrolled_ = false;
    bool proximity_ = false;
    uint32_t keyTypes_ = 0;  // bit per type seen: keyDown, keyUp, flagsChanged, systemDefined
    std::vector<ButtonChange> buttons_;
    // Across reports.
    int fingers_ = 0;
    bool left_ = false, right_ = false, other_ = false;
    uint8_t keyCounts_[4] = {};  // per report: how many of each key type
};

}  // namespace kivora::inputd
