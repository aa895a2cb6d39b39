// SPDX-License-Identifier: MIT
// What the helper kept back, as the events it counted: the helper sends
// counts per event type, never the events themselves (no key code, no
// timing), and the tap hands the lock one event of each type per count, so
// that what the lock tallies is its own.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/Event.hpp"
#include "protocol/Protocol.hpp"

namespace platform::helper {

namespace inputd = kivora::inputd;

// Whether a type is a pointer button's: those reach the lock only as the
// helper's button messages, which carry the button, never from counts (a
// press made up from a count would start a hold that no release ends).
bool isButtonType(uint32_t type);

// An event of the type, as the lock reads it; none for the empty type.
std::optional<Event> eventOfType(uint32_t type);

// The counts seen so far, and the events each new count stands for.
class Catchup {
public:
    // At most this many events of one type are made from one message; the
    // rest come with the next, so that a wild count cannot stall the loop.
    static constexpr uint32_t mostPerMessage = 1u << 16;

    struct Due {
        Event event;
        uint32_t times = 0;
    };
    // The events the counts add since the last message, by type in
    // ascending order, each with how many times it is due. A count that
    // went down is taken as it is now.
    std::vector<Due> take(const inputd::Counts& counts);

private:
    std::array<uint32_t, inputd::countedTypes> delivered_{};
};

}  // namespace platform::helper
