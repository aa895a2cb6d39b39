// SPDX-License-Identifier: MIT
// The helper's stream cut into messages by the protocol's own codec, the
// one the helper and the fuzzer run: Kivora takes from the helper only what
// the helper could have sent. Pure: no socket, no main loop, so that framing
// is tested on hand-made bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "protocol/Wire.hpp"

namespace platform::helper {

namespace inputd = kivora::inputd;

// One whole message from the helper: its kind and its body, every field
// in its range.
using Message = inputd::HelperMessage;

// A message the codec refuses (a header that names no message the helper
// sends, a length other than its kind's body, a field out of its range)
// breaks the stream for good: nothing after it is trusted.
class Reader {
public:
    // Takes bytes as they came; false once the stream is broken.
    bool feed(const uint8_t* data, size_t size);
    // The next whole message, in order.
    std::optional<Message> next();
    bool broken() const { return broken_; }
    // Bytes of a message begun but not whole yet.
    size_t partial() const { return buffer_.size(); }

private:
    std::deque<Message> done_;
    // Never more than one message begun: the codec judges a header as soon
    // as it is in, and no size is taken from it.
    std::vector<uint8_t> buffer_;
    bool broken_ = false;
};

}  // namespace platform::helper
