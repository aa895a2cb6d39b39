// SPDX-License-Identifier: MIT
// The whole layout as the compositor the test runs under shows it, each
// through the screenshot method it offers: wlr-screencopy (grim) on sway,
// ScreenShot2 on KWin (KWin 6 without OpenGL: the screencopy of the sway it
// runs in), the Shell's Screenshot on GNOME (asked as the GNOME
// screenshot tool, the one name the Shell answers).
#pragma once

#include <optional>
#include <string>

#include "png_image.hpp"

// sway, kwin or gnome-shell, as scripts/wayland-desktop.sh started it.
std::string compositorName();

// `scratch` is a folder of the test's own for the image files.
std::optional<PngImage> compositorScreenshot(const std::string& scratch, bool cursor);
