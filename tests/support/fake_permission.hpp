// SPDX-License-Identifier: MIT
#pragma once

namespace fake {
extern bool trusted;
extern int prompts;
}  // namespace fake
