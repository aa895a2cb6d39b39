// SPDX-License-Identifier: MIT
// Keeping the display awake, and the power keys quiet, during a cleaning.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr const char* assertionTypePreventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";
inline constexpr uint32_t assertionLevelOn = 255;

// Takes every inhibitor the session offers: the screensaver and power
// manager over the session bus, the X server's screen saver, and logind's
// power, suspend and hibernate keys. Each is one the system drops when the
// process dies. The identifier is 0 only when none could be taken.
uint32_t assertionCreateWithName(const std::string& type, uint32_t level, const std::string& name);
void assertionRelease(uint32_t id);

}  // namespace platform
