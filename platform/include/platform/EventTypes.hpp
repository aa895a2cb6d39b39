// SPDX-License-Identifier: MIT
// The lock's event types: the numbers every input backend translates its
// input into, whatever the device or window system it reads.
#pragma once

#include <cstdint>

#include "protocol/EventTypes.hpp"

namespace platform::eventType {

// One vocabulary on both sides of kivora-inputd's socket: the helper counts
// in the numbers the lock reads.
using namespace kivora::inputd::eventType;

// The notices that reach a tap's callback when the input is taken away
// (tapDisabledBy*) are the event tap's own, in EventTap.hpp: no event type
// is one of them.

}  // namespace platform::eventType
