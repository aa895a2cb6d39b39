// SPDX-License-Identifier: MIT
// The helper's messages as bytes: what Kivora sends, and what it takes from
// the stream. Pure: no socket, no main loop, so that framing is tested on
// hand-made bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "protocol/Protocol.hpp"

namespace platform::helper {

namespace inputd = kivora::inputd;

// One whole message from the helper: its kind and exactly its body.
struct Message {
    inputd::Kind kind{};
    std::array<uint8_t, inputd::largestBody> body{};

    // The body as the kind's structure; the kind fixes its size.
    template <class Body>
    Body as() const {
        static_assert(sizeof(Body) <= inputd::largestBody);
        Body b;
        std::memcpy(&b, body.data(), sizeof b);
        return b;
    }
};

// A client's message, header and body, ready to send.
std::vector<uint8_t> encode(inputd::Kind kind, const void* body, size_t size);

template <class Body>
std::vector<uint8_t> encode(inputd::Kind kind, const Body& body) {
    if constexpr (std::is_empty_v<Body>) {
        return encode(kind, nullptr, 0);
    } else {
        return encode(kind, &body, sizeof body);
    }
}

// Cuts the helper's stream into messages. A header that names no message
// the helper sends, or a length other than its kind's body, breaks the
// stream for good: nothing after it is trusted.
class Reader {
public:
    // Takes bytes as they came; false once the stream is broken.
    bool feed(const uint8_t* data, size_t size);
    // The next whole message, in order.
    std::optional<Message> next();
    bool broken() const { return broken_; }
    // Bytes of a message begun but not whole yet.
    size_t partial() const { return have_; }

private:
    std::vector<Message> done_;
    size_t taken_ = 0;  // of done_, handed out
    std::array<uint8_t, sizeof(inputd::Header) + inputd::largestBody> buffer_{};
    size_t have_ = 0;
    size_t want_ = sizeof(inputd::Header);
    inputd::Kind kind_{};
    bool broken_ = false;
};

}  // namespace platform::helper
