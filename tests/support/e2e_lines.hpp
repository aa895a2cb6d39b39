// SPDX-License-Identifier: MIT
// What a passing end-to-end check prints and writes, on either lock: its
// eight lines, in its order.
#pragma once

inline constexpr const char* e2ePassingLines =
    "✓ 口が開いた\n"
    "✓ ボタンを3秒押し続けると解除の条件がそろう\n"
    "✓ キー（F19）を捨てた\n"
    "✓ メディアキーを捨てた\n"
    "✓ 移動を捨てた\n"
    "✓ スクロールを捨てた\n"
    "✓ ボタンを捨てた\n"
    "✓ 解除したら口が閉じた\n";
