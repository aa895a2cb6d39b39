// SPDX-License-Identifier: MIT
// Messages that look as if they came from kivora-inputd and that its codec
// refuses, each as whole bytes on the stream: a header that names no
// message of the helper's, or a field out of its range. The same table
// for the client's reader and for a stand-in helper that sends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Wire.hpp"

// Both the label and the message travel together, so a test can say which case failed. The bytes
// may hold zeros, so their length comes from the string's size and not from a terminator.
struct RefusedMessage {
    const char* what;
    std::string bytes;
};

// A header as given, whatever it says.
inline std::string protocolHeader(kivora::inputd::Kind kind, uint32_t length,
                                  uint16_t magic = kivora::inputd::protocolMagic,
                                  uint8_t version = kivora::inputd::protocolVersion) {
    // The header is copied out as it lies in memory, in the host's byte order. The length is only
    // what the header claims: no body is added here, so a caller can make the two disagree.
    kivora::inputd::Header h;
    h.magic = magic;
    h.version = version;
    h.kind = kind;
    h.length = length;
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

inline std::vector<RefusedMessage> refusedHelperMessages() {
    namespace inputd = kivora::inputd;
    using inputd::Kind;
    auto header = [](Kind kind, uint32_t length, uint16_t magic = inputd::protocolMagic,
                     uint8_t version = inputd::protocolVersion) { return protocolHeader(kind, length, magic, version); };
    auto message = [](Kind kind, const auto& body) {
        std::string bytes;
        inputd::encode(bytes, kind, body);
        return bytes;
    };
    // Takes the reason as a plain number and casts it, so that values with no enumerator, such as
    // 200, can be put in a message.
    auto refused = [](uint8_t why) {
        inputd::Refused r;
        r.why = static_cast<inputd::Refusal>(why);
        return r;
    };
    auto released = [](uint8_t why, uint8_t mayRelock) {
        inputd::Released r;
        r.why = static_cast<inputd::Release>(why);
        r.mayRelock = mayRelock;
        return r;
    };
    // Left at their defaults, these two serve as bodies where the header is what should be
    // refused.
    inputd::Posted posted;
    inputd::Button button;
    inputd::Locked canPostTwice;
    canPostTwice.canPost = 2;
    inputd::Button pressedTwice;
    pressedTwice.down = 2;
    inputd::Posted postedTwice;
    postedTwice.ok = 2;
    // The size is given apart from the type, so that a body can be cut: sizeof button - 1 drops
    // the last byte of a Button.
    auto body = [](const auto& b, size_t size) { return std::string(reinterpret_cast<const char*>(&b), size); };
    // The "too short" and "too long" cases send as many body bytes as their header claims, so a
    // reader that waits for the whole body still gets to judge it. The oversized case sends no
    // body, so its refusal has to come from the header alone. The "too long" case needs Button to
    // be larger than Posted.
    return {
        {"a refusal of reason 200", message(Kind::refused, refused(200))},
        {"a left button with down 2", message(Kind::button, pressedTwice)},
        {"a release of reason 0 with a relock flag of 7", message(Kind::released, released(0, 7))},
        {"a refusal of reason 0", message(Kind::refused, refused(0))},
        {"a refusal one past the last reason", message(Kind::refused, refused(12))},
        {"a release of reason 0", message(Kind::released, released(0, 0))},
        {"a release of reason 8", message(Kind::released, released(8, 0))},
        {"a release with a relock flag of 7", message(Kind::released, released(1, 7))},
        {"a lock that can post 2", message(Kind::locked, canPostTwice)},
        {"a post done 2", message(Kind::posted, postedTwice)},
        {"another magic", header(Kind::posted, sizeof posted, 0x1234) + body(posted, sizeof posted)},
        {"another version", header(Kind::posted, sizeof posted, inputd::protocolMagic, 2) + body(posted, sizeof posted)},
        {"a client's kind", header(Kind::heartbeat, 0)},
        {"an unknown kind", header(static_cast<Kind>(200), 0)},
        {"a length too short", header(Kind::button, sizeof button - 1) + body(button, sizeof button - 1)},
        {"a length too long", header(Kind::posted, sizeof button) + body(button, sizeof button)},
        {"an oversized length", header(Kind::released, 0xFFFFFFFF)},
        {"a body where none is", header(Kind::allowed, sizeof posted) + body(posted, sizeof posted)},
    };
}
