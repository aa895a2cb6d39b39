// SPDX-License-Identifier: MIT
// The device lock's client, its pure parts: cutting the helper's stream
// into messages, and the counts it sends turned into the events they count.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "platform/EventTypes.hpp"
#include "platform/helper/Counts.hpp"
#include "platform/helper/Reader.hpp"
#include "protocol/Wire.hpp"
#include "refused_messages.hpp"

namespace {

namespace inputd = kivora::inputd;
using inputd::Kind;
using platform::helper::Catchup;
using platform::helper::Message;
using platform::helper::Reader;

// This form takes the header's length apart from the body's size, so a caller can build a header
// that disagrees with what follows it. Magic and version default to the current protocol's, and a
// message without a body passes null, 0 and 0.
std::vector<uint8_t> frame(Kind kind, const void* body, size_t size, uint32_t length, uint16_t magic = inputd::protocolMagic,
                           uint8_t version = inputd::protocolVersion) {
    std::string bytes = protocolHeader(kind, length, magic, version);
    // With size 0 the body may be null, so it is not touched at all.
    if (size) bytes.append(static_cast<const char*>(body), size);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The usual case: the body's bytes go out as they lie in memory, and its sizeof serves as both
// size and header length. An empty struct still has a sizeof of at least 1 in C++, so a kind
// without a body has to use the form above.
template <class Body>
std::vector<uint8_t> frame(Kind kind, const Body& body) {
    return frame(kind, &body, sizeof body, sizeof body);
}

// Drains the reader until next() has nothing whole to give. Messages leave the reader as they are
// taken, so a second call returns only what later feeds completed.
std::vector<Message> all(Reader& r) {
    std::vector<Message> out;
    while (std::optional<Message> m = r.next()) out.push_back(*m);
    return out;
}

TEST(EvdevWire, ClientMessagesCarryTheHeaderAndExactlyTheirBody) {
    inputd::Lock lock;
    lock.lengthMs = 120'000;
    lock.wantPost = 1;
    std::string bytes;
    inputd::encode(bytes, Kind::lock, lock);
    ASSERT_EQ(bytes.size(), sizeof(inputd::Header) + sizeof(inputd::Lock));
    inputd::Header h;
    // Copied out rather than cast in place: the string's bytes carry no promise of a Header's
    // alignment.
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(h.magic, inputd::protocolMagic);
    EXPECT_EQ(h.version, inputd::protocolVersion);
    EXPECT_EQ(h.kind, Kind::lock);
    EXPECT_EQ(h.length, sizeof(inputd::Lock));
    inputd::Lock back;
    std::memcpy(&back, bytes.data() + sizeof h, sizeof back);
    EXPECT_EQ(back.lengthMs, 120'000u);
    EXPECT_EQ(back.wantPost, 1);
    // A heartbeat is the header alone, so nothing may follow it, not even the one byte an empty
    // struct occupies.
    std::string heartbeat;
    inputd::encode(heartbeat, Kind::heartbeat, inputd::Heartbeat{});
    EXPECT_EQ(heartbeat.size(), sizeof(inputd::Header));
}

TEST(EvdevWire, MessagesComeWholeHoweverTheStreamIsCut) {
    inputd::Button down;
    down.number = 3;
    down.down = 1;
    down.timeNs = 123456789;
    down.counts.byType[platform::eventType::keyDown] = 7;
    inputd::Released released;
    released.why = inputd::Release::deadline;
    std::vector<uint8_t> stream = frame(Kind::button, down);
    std::vector<uint8_t> second = frame(Kind::released, released);
    // A message without a body goes last, so the reader has to hand it out on its header alone,
    // with no later bytes to push it through.
    std::vector<uint8_t> third = frame(Kind::allowed, nullptr, 0, 0);
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), third.begin(), third.end());
    // Every cut: all at once, byte by byte, and in chunks across headers.
    for (size_t chunk : {stream.size(), size_t{1}, size_t{5}, size_t{13}}) {
        // A fresh reader for each chunk size, since a reader keeps unfinished bytes between feeds.
        Reader r;
        std::vector<Message> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            // The last chunk is cut down to what is left of the stream, so no feed reads past its
            // end.
            ASSERT_TRUE(r.feed(stream.data() + at, std::min(chunk, stream.size() - at)));
            for (const Message& m : all(r)) got.push_back(m);
        }
        ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(got[0].kind, Kind::button);
        const inputd::Button& b = got[0].button;
        EXPECT_EQ(b.number, 3);
        EXPECT_EQ(b.down, 1);
        EXPECT_EQ(b.timeNs, 123456789u);
        EXPECT_EQ(b.counts.byType[platform::eventType::keyDown], 7u);
        EXPECT_EQ(got[1].kind, Kind::released);
        EXPECT_EQ(got[1].released.why, inputd::Release::deadline);
        EXPECT_EQ(got[2].kind, Kind::allowed);
        // Once the last message is out, no byte may be left waiting for more.
        EXPECT_EQ(r.partial(), 0u);
    }
}

// Whatever the helper's own codec refuses, the client refuses: a header
// that names no message of the helper's, or a field out of its range.
TEST(EvdevWire, AMessageTheHelperCouldNotHaveSentBreaksTheStreamForGood) {
    // Left at its defaults: it only has to be well formed, so that its refusal below can come from
    // nothing but the earlier break.
    inputd::Posted posted;
    for (const RefusedMessage& c : refusedHelperMessages()) {
        Reader r;
        EXPECT_FALSE(r.feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size())) << c.what;
        EXPECT_TRUE(r.broken()) << c.what;
        EXPECT_FALSE(r.next()) << c.what;
        // Nothing after it is read, however good.
        std::vector<uint8_t> good = frame(Kind::posted, posted);
        EXPECT_FALSE(r.feed(good.data(), good.size())) << c.what;
        EXPECT_FALSE(r.next()) << c.what;
    }
}

TEST(EvdevWire, AMessageBeforeABadHeaderIsStillHandedOut) {
    inputd::Released released;
    released.why = inputd::Release::ownHold;
    std::vector<uint8_t> stream = frame(Kind::released, released);
    // The bad header sits directly behind a good message and arrives in the same feed. That feed
    // returns false although one message is ready, so a caller has to drain the reader before
    // giving up on the stream.
    std::vector<uint8_t> bad = frame(Kind::stop, nullptr, 0, 0);
    stream.insert(stream.end(), bad.begin(), bad.end());
    Reader r;
    EXPECT_FALSE(r.feed(stream.data(), stream.size()));
    std::vector<Message> got = all(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].released.why, inputd::Release::ownHold);
}

// What the lock receives from a run of counts.
std::map<uint32_t, uint64_t> events(Catchup& c, const inputd::Counts& counts) {
    // Sums the times of every Due by type, so it doesn't matter whether a type comes in one Due or
    // several. Each call moves the Catchup on, and an empty map means that take() returned no Due
    // at all, since even one of zero times would leave an entry.
    std::map<uint32_t, uint64_t> by;
    for (const Catchup::Due& due : c.take(counts)) by[due.event.type] += due.times;
    return by;
}

TEST(EvdevCounts, EachNewCountIsOneEventOfItsType) {
    namespace et = platform::eventType;
    // The counts are running totals and the Catchup remembers what it has already handed out, so
    // both have to live through all the calls of this test.
    Catchup c;
    inputd::Counts counts;
    counts.byType[et::keyDown] = 3;
    counts.byType[et::keyUp] = 2;
    counts.byType[et::flagsChanged] = 1;
    counts.byType[et::systemDefined] = 4;
    counts.byType[et::mouseMoved] = 10;
    counts.byType[et::leftMouseDragged] = 2;
    counts.byType[et::scrollWheel] = 5;
    counts.byType[et::swipe] = 6;
    EXPECT_EQ(events(c, counts), (std::map<uint32_t, uint64_t>{{et::keyDown, 3}, {et::keyUp, 2}, {et::flagsChanged, 1},
                                                                {et::systemDefined, 4}, {et::mouseMoved, 10},
                                                                {et::leftMouseDragged, 2}, {et::scrollWheel, 5},
                                                                {et::swipe, 6}}));
    // The next message: only what was added since.
    counts.byType[et::keyDown] = 5;
    // keyDown goes from 3 to 5 and gives 2, mouseMoved from 10 to 11 and gives 1. The six types
    // whose totals stood still must be missing from the map.
    counts.byType[et::mouseMoved] = 11;
    EXPECT_EQ(events(c, counts), (std::map<uint32_t, uint64_t>{{et::keyDown, 2}, {et::mouseMoved, 1}}));
    EXPECT_TRUE(events(c, counts).empty()) << "the same counts again add nothing";
}

TEST(EvdevCounts, EventsAreOfTheKindTheLockReads) {
    namespace et = platform::eventType;
    Catchup c;
    inputd::Counts counts;
    for (uint32_t t : {et::keyDown, et::flagsChanged, et::systemDefined, et::rightMouseDragged, et::otherMouseDragged,
                       et::scrollWheel, et::magnify, et::tabletPointer})
        counts.byType[t] = 1;
    for (const Catchup::Due& due : c.take(counts)) {
        const platform::Event& e = due.event;
        switch (e.type) {
            case et::keyDown: EXPECT_EQ(e.kind, platform::Event::Kind::key); break;
            case et::flagsChanged: EXPECT_EQ(e.kind, platform::Event::Kind::key); break;
            case et::systemDefined: EXPECT_EQ(e.kind, platform::Event::Kind::systemDefined); break;
            // Falls through on purpose: a right drag must name button 1 and also be of the mouse
            // kind, like the other drag.
            case et::rightMouseDragged: EXPECT_EQ(e.buttonNumber, 1); [[fallthrough]];
            case et::otherMouseDragged: EXPECT_EQ(e.kind, platform::Event::Kind::mouse); break;
            case et::scrollWheel: EXPECT_EQ(e.kind, platform::Event::Kind::scroll); break;
            // Here magnify and tabletPointer arrive, which have no kind of their own.
            default: EXPECT_EQ(e.kind, platform::Event::Kind::other); break;
        }
        EXPECT_EQ(e.keyCode, 0) << "no key is ever named";
    }
}

TEST(EvdevCounts, ButtonsComeOnlyFromButtonMessagesAndNothingFromTheEmptyType) {
    namespace et = platform::eventType;
    Catchup c;
    inputd::Counts counts;
    // All six press and release types, and type 0, get a new total of 4, which for other types
    // would mean four events each.
    for (uint32_t t : {et::leftMouseDown, et::leftMouseUp, et::rightMouseDown, et::rightMouseUp, et::otherMouseDown,
                       et::otherMouseUp, 0u})
        counts.byType[t] = 4;
    EXPECT_TRUE(events(c, counts).empty()) << "a press made up from a count would start a hold no release ends";
}

TEST(EvdevCounts, AWildCountIsSpreadOverMessagesAndALowerOneTakenAsItIs) {
    namespace et = platform::eventType;
    Catchup c;
    inputd::Counts counts;
    // Two full messages and 5 more. The same totals are then passed three times, and each call
    // continues where the last one stopped: the most allowed, the most again, then 5.
    counts.byType[et::keyDown] = Catchup::mostPerMessage * 2 + 5;
    EXPECT_EQ(events(c, counts)[et::keyDown], Catchup::mostPerMessage);
    EXPECT_EQ(events(c, counts)[et::keyDown], Catchup::mostPerMessage);
    EXPECT_EQ(events(c, counts)[et::keyDown], 5u);
    // The total falls below what was handed out. Nothing is due, where a plain unsigned
    // subtraction would wrap to a huge number, and 3 becomes the new base, so the 4 that follows
    // gives 4 - 3 = 1 event.
    counts.byType[et::keyDown] = 3;
    EXPECT_TRUE(events(c, counts).empty());
    counts.byType[et::keyDown] = 4;
    EXPECT_EQ(events(c, counts)[et::keyDown], 1u);
}

}  // namespace
