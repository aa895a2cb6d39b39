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

// Notices that reach the tap's callback when the window server or the
// device-level helper takes the input away; they belong to no class.
inline constexpr uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t tapDisabledByUserInput = 0xFFFFFFFF;

}  // namespace platform::eventType
