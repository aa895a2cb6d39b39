// SPDX-License-Identifier: MIT
// X input to the lock's event types, on hand-built input: Xvfb can make
// neither gestures nor smooth scrolling.
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/extensions/XI2.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include "platform/x11/Translate.hpp"

namespace {

using platform::x11::KeyKind;
using platform::x11::RawInput;

// keyKindOf gets both the kernel's key code and the keysym, since neither decides alone. The two
// F19 rows share a code and differ in keysym, yet both are ordinary: for function keys the code
// wins, even over an XF86 keysym.
TEST(Translate, KeyKindes) {
    struct Case { int64_t code; unsigned long sym; KeyKind cls; } cases[] = {
        {KEY_A, XK_a, KeyKind::ordinary},
        {KEY_LEFTSHIFT, XK_Shift_L, KeyKind::modifier},
        {KEY_RIGHTALT, XK_ISO_Level3_Shift, KeyKind::modifier},
        {KEY_CAPSLOCK, XK_Caps_Lock, KeyKind::modifier},
        {KEY_NUMLOCK, XK_Num_Lock, KeyKind::modifier},
        {KEY_KBDILLUMTOGGLE, XF86XK_KbdLightOnOff, KeyKind::media},
        {KEY_VOLUMEUP, XF86XK_AudioRaiseVolume, KeyKind::media},
        {KEY_MUTE, XF86XK_AudioMute, KeyKind::media},
        {KEY_BRIGHTNESSDOWN, XF86XK_MonBrightnessDown, KeyKind::media},
        {KEY_EJECTCD, XF86XK_Eject, KeyKind::media},
        {KEY_PLAYPAUSE, XF86XK_AudioPlay, KeyKind::media},
        // Function keys stay keys whatever the keymap calls them.
        {KEY_F1, XK_F1, KeyKind::ordinary},
        {KEY_F13, XF86XK_Tools, KeyKind::ordinary},
        {KEY_F19, NoSymbol, KeyKind::ordinary},
        {KEY_F19, XF86XK_Launch9, KeyKind::ordinary},
        {KEY_F24, XK_F24, KeyKind::ordinary},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::x11::keyKindOf(c.code, c.sym), c.cls) << c.code;
}

// X counts left, middle, right as 1, 2, 3, while the lock's numbers are left 0, right 1, middle 2,
// so 2 and 3 change places. X's 4 to 7 are the wheel, and from 8 on the number is X's less 5: 8
// gives 3, 20 gives 15.
TEST(Translate, ButtonNumbersBothWays) {
    struct Case { int x; int64_t number; } cases[] = {{1, 0}, {3, 1}, {2, 2}, {8, 3}, {9, 4}, {10, 5}, {20, 15}};
    for (const Case& c : cases) {
        EXPECT_EQ(platform::x11::buttonNumberForXButton(c.x), c.number);
        EXPECT_EQ(platform::x11::xButtonForButtonNumber(c.number, 32), c.x);
    }
    // Wheel directions are buttons to X only; -1 says there is no button number for them.
    for (int wheel = 4; wheel <= 7; ++wheel) EXPECT_EQ(platform::x11::buttonNumberForXButton(wheel), -1);
    // Beyond what a 10-button pointer has: its highest button.
    EXPECT_EQ(platform::x11::xButtonForButtonNumber(10, 10), 10);
    // Needs the limit applied to the 64-bit value: cut to 32 bits first, 1 << 40 would be 0 and
    // pass for the left button.
    EXPECT_EQ(platform::x11::xButtonForButtonNumber(1LL << 40, 10), 10);
    // 0 is no button in X, whose numbers begin at 1, so it can stand for "none".
    EXPECT_EQ(platform::x11::xButtonForButtonNumber(-1, 10), 0);
}

// Keeps "no event at all" apart from any type number, so the table can expect either.
std::optional<uint32_t> typeOf(RawInput raw) {
    std::optional<platform::Event> e = platform::x11::translate(raw);
    if (!e) return std::nullopt;
    return e->type;
}

TEST(Translate, EventTypes) {
    // X key codes are the kernel's plus 8, hence the addition to KEY_A.
    auto key = [](int ev, KeyKind c) { RawInput r; r.evtype = ev; r.detail = KEY_A + 8; r.keyKind = c; return r; };
    auto button = [](int ev, int b, int flags = 0) { RawInput r; r.evtype = ev; r.detail = b; r.flags = flags; return r; };
    // In the held mask, bit b stands for X button b: 1u << 1 is left, 1u << 2 middle, 1u << 3
    // right. Bit 4 is a wheel direction, so a motion with only that bit set stays a move and is no
    // drag.
    auto motion = [](uint32_t held, bool scroll = false) { RawInput r; r.evtype = XI_Motion; r.buttonsHeld = held; r.scrollOnly = scroll; return r; };
    auto gesture = [](int ev, bool rotated = false) { RawInput r; r.evtype = ev; r.pinchRotatedOnly = rotated; return r; };
    // Modifiers and media keys have one type for press and release alike, ordinary keys two. A
    // wheel notch counts once, on its press, so its release gives nothing; an emulated notch gives
    // nothing either, because the smooth step it accompanies is already reported as 22. With left
    // and right both held, left decides: 6, not 7.
    struct Case { const char* what; RawInput raw; std::optional<uint32_t> type; } cases[] = {
        {"key press", key(XI_KeyPress, KeyKind::ordinary), 10},
        {"key release", key(XI_KeyRelease, KeyKind::ordinary), 11},
        {"modifier press", key(XI_KeyPress, KeyKind::modifier), 12},
        {"modifier release", key(XI_KeyRelease, KeyKind::modifier), 12},
        {"media press", key(XI_KeyPress, KeyKind::media), 14},
        {"media release", key(XI_KeyRelease, KeyKind::media), 14},
        {"left press", button(XI_ButtonPress, 1), 1},
        {"left release", button(XI_ButtonRelease, 1), 2},
        {"right press", button(XI_ButtonPress, 3), 3},
        {"right release", button(XI_ButtonRelease, 3), 4},
        {"middle press", button(XI_ButtonPress, 2), 25},
        {"back release", button(XI_ButtonRelease, 8), 26},
        {"wheel notch", button(XI_ButtonPress, 4), 22},
        {"wheel notch sideways", button(XI_ButtonPress, 7), 22},
        {"notch release", button(XI_ButtonRelease, 5), std::nullopt},
        {"emulated notch of a smooth step", button(XI_ButtonPress, 5, XIPointerEmulated), std::nullopt},
        {"smooth scroll step", motion(0, true), 22},
        {"move", motion(0), 5},
        {"move with the wheel pressed", motion(1u << 4), 5},
        {"left drag", motion(1u << 1), 6},
        {"right drag", motion(1u << 3), 7},
        {"other drag", motion(1u << 2), 27},
        {"left and right drag", motion((1u << 1) | (1u << 3)), 6},
        {"pinch begins", gesture(XI_GesturePinchBegin), 19},
        {"pinch scales", gesture(XI_GesturePinchUpdate), 30},
        {"pinch turns", gesture(XI_GesturePinchUpdate, true), 18},
        {"pinch ends", gesture(XI_GesturePinchEnd), 20},
        {"swipe begins", gesture(XI_GestureSwipeBegin), 19},
        {"swipe", gesture(XI_GestureSwipeUpdate), 31},
        {"swipe ends", gesture(XI_GestureSwipeEnd), 20},
        {"enter", gesture(XI_Enter), std::nullopt},
    };
    // Comparing optionals checks both ways: an event where none is expected fails just as a
    // missing or wrong type does.
    for (const Case& c : cases) EXPECT_EQ(typeOf(c.raw), c.type) << c.what;
}

// The type alone does not tell which button or key it was. Both values are converted on the way: X
// button 10 arrives as 5, and the key code has the 8 taken off again.
TEST(Translate, CarriesButtonNumberAndKeyCode) {
    RawInput r;
    r.evtype = XI_ButtonPress;
    r.detail = 10;
    EXPECT_EQ(platform::x11::translate(r)->buttonNumber, 5);
    // The same RawInput is used again, so detail now has to be read as a key code and no longer as
    // a button.
    r.evtype = XI_KeyPress;
    r.detail = KEY_F19 + 8;
    EXPECT_EQ(platform::x11::translate(r)->keyCode, KEY_F19);
}

}  // namespace
