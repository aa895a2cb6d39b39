// SPDX-License-Identifier: MIT
#include "platform/helper/Wire.hpp"

#include <algorithm>

namespace platform::helper {

using inputd::Header;
using inputd::Kind;

// A message is a Header followed directly by its body, both copied as they lie in memory. encode()
// builds one for sending. feed() gathers incoming bytes in a fixed buffer, first up to a header,
// then up to header plus body, and queues the result for next().
std::vector<uint8_t> encode(Kind kind, const void* body, size_t size) {
    Header h;
    h.kind = kind;
    h.length = static_cast<uint32_t>(size);
    std::vector<uint8_t> bytes(sizeof h + size);
    std::memcpy(bytes.data(), &h, sizeof h);
    // An empty body comes with a null pointer, which memcpy must not be given.
    if (size) std::memcpy(bytes.data() + sizeof h, body, size);
    return bytes;
}

bool Reader::feed(const uint8_t* data, size_t size) {
    while (size > 0 && !broken_) {
        size_t n = std::min(size, want_ - have_);
        std::memcpy(buffer_.data() + have_, data, n);
        have_ += n;
        data += n;
        size -= n;
        if (have_ < want_) break;
        if (want_ == sizeof(Header)) {
            Header h;
            std::memcpy(&h, buffer_.data(), sizeof h);
            // The kind is checked before its size is asked for: only a known
            // kind has one.
            if (h.magic != inputd::protocolMagic || h.version != inputd::protocolVersion || !inputd::fromHelper(h.kind) ||
                h.length != inputd::bodySize(h.kind)) {
                broken_ = true;
                break;
            }
            kind_ = h.kind;
            want_ = sizeof(Header) + h.length;
            // A body of length 0 is already whole, so it is queued now instead of waiting for
            // another byte.
            if (h.length > 0) continue;
        }
        Message m;
        m.kind = kind_;
        std::memcpy(m.body.data(), buffer_.data() + sizeof(Header), want_ - sizeof(Header));
        done_.push_back(m);
        have_ = 0;
        want_ = sizeof(Header);
    }
    return !broken_;
}

std::optional<Message> Reader::next() {
    // The vector is cleared only once all its messages are handed out, so taking one never shifts
    // the rest.
    if (taken_ == done_.size()) {
        done_.clear();
        taken_ = 0;
        return std::nullopt;
    }
    return done_[taken_++];
}

}  // namespace platform::helper
