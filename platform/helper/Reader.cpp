// SPDX-License-Identifier: MIT
#include "platform/helper/Reader.hpp"

#include <span>

namespace platform::helper {

// Bytes collect in one buffer and are parsed from its front; whole messages wait in done_ until
// next() takes them, and one refused message makes every later feed() fail.
bool Reader::feed(const uint8_t* data, size_t size) {
    if (broken_) return false;
    buffer_.insert(buffer_.end(), data, data + size);
    using Status = inputd::Parsed<Message>::Status;
    size_t at = 0;
    for (;;) {
        inputd::Parsed<Message> parsed = inputd::parseHelper(std::span<const uint8_t>(buffer_).subspan(at));
        if (parsed.status == Status::incomplete) break;
        if (parsed.status == Status::error) {
            // Messages parsed before the refused one stay in done_, so next() still returns them.
            broken_ = true;
            buffer_.clear();
            return false;
        }
        done_.push_back(parsed.message);
        at += parsed.consumed;
    }
    // Erasing once, after the loop, moves the unfinished tail to the front a single time.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

std::optional<Message> Reader::next() {
    if (done_.empty()) return std::nullopt;
    Message m = done_.front();
    done_.pop_front();
    return m;
}

}  // namespace platform::helper
