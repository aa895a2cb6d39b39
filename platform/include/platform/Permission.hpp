// SPDX-License-Identifier: MIT
// Whether the input lock can work on this session.
#pragma once

namespace platform {

// True when the lock can take all input of this session: a display of its
// own with what the tap needs. Never true where a lock would only look
// effective.
bool isProcessTrusted();

// The same answer; when it is no, tells the person what is missing.
bool isProcessTrustedWithPrompt();

}  // namespace platform
