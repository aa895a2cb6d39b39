// SPDX-License-Identifier: MIT
// The helper's pure parts: the parser of what a client sends (every fault
// of a message is known as soon as its bytes are in), and the tally of a
// device's reports in the lock's vocabulary.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <cstring>
#include <span>
#include <string>

#include "inputd/Tally.hpp"
#include "protocol/EventTypes.hpp"
#include "protocol/Wire.hpp"

using namespace kivora::inputd;
namespace et = kivora::inputd::eventType;

namespace {

using Status = Parsed<ClientMessage>::Status;

// The span points into the string and copies nothing, so the string must outlive each read through
// it. A temporary passed straight to a parser, as in parseClient(bytesOf(whole.substr(0, n))),
// lives until that call's full expression ends.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies the struct's own memory, so the fields go out in this machine's byte order. It bypasses
// encode, adds no body and takes kind as a plain number, which lets a test announce a length or a
// kind that a well-formed message could not have.
std::string header(uint16_t magic, uint8_t version, uint8_t kind, uint32_t length) {
    Header h;
    h.magic = magic;
    h.version = version;
    h.kind = static_cast<Kind>(kind);
    h.length = length;
    return {reinterpret_cast<const char*>(&h), sizeof(h)};
}

// Goes through encode, so the header is right and only the body's values can be at fault. A
// nonzero reserved0 spoils the first reserved byte and leaves the rest as it was.
std::string lockMessage(uint32_t lengthMs, uint8_t wantPost, uint8_t reserved0 = 0) {
    Lock l;
    l.lengthMs = lengthMs;
    l.wantPost = wantPost;
    l.reserved[0] = reserved0;
    std::string s;
    encode(s, Kind::lock, l);
    return s;
}

// Three messages lie back to back in one buffer, as a stream may deliver them. Each parse starts
// where the one before says it stopped, so a wrong consumed count would make the next parse begin
// in the middle of a message.
TEST(InputdWire, ReadsEachClientKindAndWhatItConsumed) {
    std::string stream = lockMessage(60'000, 1);
    encode(stream, Kind::heartbeat, nullptr, 0);
    Post p;
    p.event = PostEvent::wheelNotch;
    encode(stream, Kind::post, p);
    auto bytes = bytesOf(stream);
    auto a = parseClient(bytes);
    // An assertion, since the subspan below relies on consumed.
    ASSERT_EQ(a.status, Status::message);
    EXPECT_EQ(a.message.kind, Kind::lock);
    EXPECT_EQ(a.message.lock.lengthMs, 60'000u);
    EXPECT_EQ(a.message.lock.wantPost, 1);
    EXPECT_EQ(a.consumed, sizeof(Header) + sizeof(Lock));
    bytes = bytes.subspan(a.consumed);
    auto b = parseClient(bytes);
    ASSERT_EQ(b.status, Status::message);
    EXPECT_EQ(b.message.kind, Kind::heartbeat);
    // A heartbeat has no body: its header is the whole message.
    EXPECT_EQ(b.consumed, sizeof(Header));
    bytes = bytes.subspan(b.consumed);
    auto c = parseClient(bytes);
    ASSERT_EQ(c.status, Status::message);
    EXPECT_EQ(c.message.post.event, PostEvent::wheelNotch);
    // By now bytes holds only the third message, so equality here means that nothing is left over.
    EXPECT_EQ(c.consumed, bytes.size());
}

TEST(InputdWire, WaitsForMoreOnlyWhileTheBytesCanStillBecomeAMessage) {
    std::string whole = lockMessage(1000, 0);
    // Runs over each proper prefix, from no bytes at all, through a cut header and a header
    // without its body, to one byte short of the whole.
    for (size_t n = 0; n < whole.size(); ++n) {
        auto p = parseClient(bytesOf(whole.substr(0, n)));
        EXPECT_EQ(p.status, Status::incomplete) << n;
    }
    // A wrong first byte is wrong at once, not after waiting for eight.
    auto early = parseClient(bytesOf(std::string("G")));
    EXPECT_EQ(early.status, Status::error);
    EXPECT_EQ(early.error, WireError::badMagic);
    // A length no body has is refused from the header alone: nothing of a
    // huge body is waited for.
    auto huge = parseClient(bytesOf(header(protocolMagic, protocolVersion, 3, 0xFFFFFFFF)));
    // Incomplete would be the harmful answer here: a caller would go on buffering towards
    // 4,294,967,295 bytes.
    EXPECT_EQ(huge.status, Status::error);
    EXPECT_EQ(huge.error, WireError::wrongLength);
}

// Each row breaks one rule and keeps the others, so the error reported shows which check fired.
// The rows made by header() carry no body, even where they announce one: their fault has to be
// found before the body arrives, or the status would be incomplete.
TEST(InputdWire, RefusesEveryMalformedMessage) {
    Post badPost;
    badPost.event = static_cast<PostEvent>(0);
    std::string badPostBytes;
    encode(badPostBytes, Kind::post, badPost);
    Post reservedPost;
    reservedPost.event = PostEvent::move;
    // The event is a valid one, so only the reserved byte can be the cause. Index 2 is used where
    // the lock's row spoils index 0.
    reservedPost.reserved[2] = 1;
    std::string reservedPostBytes;
    encode(reservedPostBytes, Kind::post, reservedPost);
    struct Case {
        const char* what;
        std::string bytes;
        WireError error;
    } cases[] = {
        {"magic", header(0x494B, protocolVersion, 1, 0), WireError::badMagic},
        {"version", header(protocolMagic, 0, 1, 0), WireError::badVersion},
        {"a helper's kind", header(protocolMagic, protocolVersion, static_cast<uint8_t>(Kind::button), sizeof(Button)),
         WireError::unknownKind},
        {"kind zero", header(protocolMagic, protocolVersion, 0, 0), WireError::unknownKind},
        {"short lock", header(protocolMagic, protocolVersion, 2, sizeof(Lock) - 1), WireError::wrongLength},
        {"long query", header(protocolMagic, protocolVersion, 1, 1), WireError::wrongLength},
        {"wantPost 2", lockMessage(1000, 2), WireError::badField},
        {"lock's reserved byte", lockMessage(1000, 0, 7), WireError::badField},
        {"post event 0", badPostBytes, WireError::badField},
        {"post's reserved byte", reservedPostBytes, WireError::badField},
    };
    for (const auto& c : cases) {
        auto p = parseClient(bytesOf(c.bytes));
        EXPECT_EQ(p.status, Status::error) << c.what;
        EXPECT_EQ(p.error, c.error) << c.what;
    }
}

TEST(InputdWire, WhatTheHelperSendsReadsBackTheSame) {
    Button b;
    b.timeNs = 123456789;
    b.number = 3;
    b.down = 1;
    // The counts travel inside the button's message, so the array has to survive the trip too.
    b.counts.byType[et::keyDown] = 7;
    std::string s;
    encode(s, Kind::button, b);
    auto p = parseHelper(bytesOf(s));
    ASSERT_EQ(p.status, Parsed<HelperMessage>::Status::message);
    EXPECT_EQ(p.message.button.timeNs, 123456789u);
    EXPECT_EQ(p.message.button.number, 3);
    EXPECT_EQ(p.message.button.counts.byType[et::keyDown], 7u);
    // A client's kind is not the helper's.
    std::string q;
    // A well-formed lock, which parseClient would accept: the kind alone makes it an error here.
    // The row "a helper's kind" above checks the opposite direction.
    encode(q, Kind::lock, Lock{});
    EXPECT_EQ(parseHelper(bytesOf(q)).status, Parsed<HelperMessage>::Status::error);
}

// The timestamp stays zero; the tests below set only type, code and value.
input_event ev(uint16_t type, uint16_t code, int32_t value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

struct Fed {
    Counts counts;
    std::vector<ButtonChange> buttons;
};

// Each call makes a new Tally, so held buttons and resting fingers carry over between the reports
// of one list but not from one call to the next. Counts add up in out.counts, while button changes
// come back from each feed and are appended in order.
Fed feed(DeviceKind kind, std::initializer_list<input_event> events) {
    Tally t(kind);
    Fed out;
    for (const auto& e : events)
        for (const auto& b : t.feed(e, out.counts)) out.buttons.push_back(b);
    return out;
}

// Ends a report: the events before it, back to the previous one, belong together.
const input_event syn = ev(EV_SYN, SYN_REPORT, 0);

TEST(InputdTally, ButtonNumbersAndNeverATouch) {
    EXPECT_EQ(buttonNumber(BTN_LEFT), 0);
    EXPECT_EQ(buttonNumber(BTN_RIGHT), 1);
    EXPECT_EQ(buttonNumber(BTN_MIDDLE), 2);
    EXPECT_EQ(buttonNumber(BTN_SIDE), 3);
    EXPECT_EQ(buttonNumber(BTN_EXTRA), 4);
    for (uint16_t code : {BTN_TOUCH, BTN_TOOL_FINGER, BTN_TOOL_PEN, BTN_TOOL_DOUBLETAP, BTN_STYLUS, KEY_A})
        EXPECT_EQ(buttonNumber(code), -1) << code;
    auto f = feed(DeviceKind::touchpad, {ev(EV_KEY, BTN_TOUCH, 1), ev(EV_KEY, BTN_TOOL_FINGER, 1), syn});
    EXPECT_TRUE(f.buttons.empty());
}

TEST(InputdTally, OneReportIsOneMotionWhateverItsAxes) {
    // X and Y share the first report and X is alone in the second: three axis events, two motions.
    auto f = feed(DeviceKind::pointer, {ev(EV_REL, REL_X, 3), ev(EV_REL, REL_Y, -2), syn, ev(EV_REL, REL_X, 1), syn});
    EXPECT_EQ(f.counts.byType[et::mouseMoved], 2u);
    // Both codes describe the same notch, 120 being one notch in high-resolution units, so adding
    // them up would count it twice.
    auto wheel = feed(DeviceKind::pointer, {ev(EV_REL, REL_WHEEL, 1), ev(EV_REL, REL_WHEEL_HI_RES, 120), syn});
    EXPECT_EQ(wheel.counts.byType[et::scrollWheel], 1u);
    // Nothing counts before its report is complete.
    auto open = feed(DeviceKind::pointer, {ev(EV_REL, REL_X, 3)});
    EXPECT_EQ(open.counts.byType[et::mouseMoved], 0u);
}

TEST(InputdTally, KeysByKindAndMotionWithAButtonDownIsADrag) {
    // For a key, value 1 is a press, 2 a repeat and 0 a release. The left button's motion comes in
    // a report after its press, the right button's in the same report as its press; both have to
    // count as drags. Left and right are released before the side button goes down, so the last
    // motion can only be its drag.
    auto f = feed(DeviceKind::pointer,
                  {ev(EV_KEY, KEY_A, 1), syn, ev(EV_KEY, KEY_A, 2), syn, ev(EV_KEY, KEY_A, 0), syn,
                   ev(EV_KEY, KEY_LEFTSHIFT, 1), syn, ev(EV_KEY, KEY_LEFTSHIFT, 0), syn,
                   ev(EV_KEY, KEY_BRIGHTNESSUP, 1), syn,
                   ev(EV_KEY, BTN_LEFT, 1), syn, ev(EV_REL, REL_X, 1), syn, ev(EV_KEY, BTN_LEFT, 0), syn,
                   ev(EV_KEY, BTN_RIGHT, 1), ev(EV_REL, REL_X, 1), syn, ev(EV_KEY, BTN_RIGHT, 0), syn,
                   ev(EV_KEY, BTN_SIDE, 1), syn, ev(EV_REL, REL_Y, 1), syn});
    const auto& n = f.counts.byType;
    EXPECT_EQ(n[et::keyDown], 2u);  // the press and its repeat
    EXPECT_EQ(n[et::keyUp], 1u);
    EXPECT_EQ(n[et::flagsChanged], 2u);
    EXPECT_EQ(n[et::systemDefined], 1u);
    EXPECT_EQ(n[et::leftMouseDown], 1u);
    EXPECT_EQ(n[et::leftMouseDragged], 1u);
    EXPECT_EQ(n[et::rightMouseDragged], 1u);
    EXPECT_EQ(n[et::otherMouseDown], 1u);
    EXPECT_EQ(n[et::otherMouseDragged], 1u);
    EXPECT_EQ(n[et::mouseMoved], 0u);
    // Left down and up, right down and up, side down: five changes, the last at index 4 with
    // number 3. Keys give none.
    ASSERT_EQ(f.buttons.size(), 5u);
    EXPECT_EQ(f.buttons[4].number, 3);
}

TEST(InputdTally, TouchpadFingersMoveScrollOrSwipe) {
    // The tool is named only in the first report, so the second counts correctly only if the tally
    // remembers it. Two reports give two events, though the second moves both axes.
    auto with = [](uint16_t tool) {
        return feed(DeviceKind::touchpad, {ev(EV_KEY, BTN_TOUCH, 1), ev(EV_KEY, tool, 1), ev(EV_ABS, ABS_X, 10), syn,
                                           ev(EV_ABS, ABS_X, 20), ev(EV_ABS, ABS_Y, 5), syn});
    };
    EXPECT_EQ(with(BTN_TOOL_FINGER).counts.byType[et::mouseMoved], 2u);
    EXPECT_EQ(with(BTN_TOOL_DOUBLETAP).counts.byType[et::scrollWheel], 2u);
    EXPECT_EQ(with(BTN_TOOL_TRIPLETAP).counts.byType[et::swipe], 2u);
    EXPECT_EQ(with(BTN_TOOL_QUADTAP).counts.byType[et::mouseMoved], 0u);
    auto screen = feed(DeviceKind::touchscreen, {ev(EV_KEY, BTN_TOUCH, 1), ev(EV_ABS, ABS_X, 10), syn});
    EXPECT_EQ(screen.counts.byType[et::directTouch], 1u);
    auto pen = feed(DeviceKind::tablet, {ev(EV_KEY, BTN_TOOL_PEN, 1), ev(EV_ABS, ABS_X, 10), syn});
    // One report feeds two counts: the pen's arrival and its position.
    EXPECT_EQ(pen.counts.byType[et::tabletProximity], 1u);
    EXPECT_EQ(pen.counts.byType[et::tabletPointer], 1u);
}

// Uses Tally directly, because drop has to come between the events and the end of their report.
// Both the motion and the press are pending then, and the later syn must bring back neither.
TEST(InputdTally, ADroppedReportCountsNothing) {
    Tally t(DeviceKind::pointer);
    Counts counts;
    t.feed(ev(EV_REL, REL_X, 1), counts);
    t.feed(ev(EV_KEY, BTN_LEFT, 1), counts);
    t.drop();
    auto buttons = t.feed(syn, counts);
    EXPECT_TRUE(buttons.empty());
    EXPECT_EQ(counts.byType[et::mouseMoved], 0u);
}

}  // namespace
