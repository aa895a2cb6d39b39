// SPDX-License-Identifier: MIT
// The curtain: the look of one frame, and its PNG rendering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Drawing.hpp"
#include "platform/Text.hpp"
#include "platform/Window.hpp"

namespace CurtainLook {

inline constexpr uint32_t paper = 0x0F0D07;
inline constexpr uint32_t ring = 0x443D2B;
inline constexpr uint32_t accent = 0xD59A4D;
inline constexpr uint32_t ink = 0xEFE8DA;
inline constexpr uint32_t soft = 0x9F988A;

inline constexpr double ringLift = 14;
inline constexpr double ringRadius = 76;
inline constexpr double lineWidth = 6;
inline constexpr double timeSize = 44;
inline constexpr double timeKerning = 1;
inline constexpr double captionSize = 16;
inline constexpr double captionGap = 28;

platform::Font font(double size, const std::string& weight);

void draw(platform::DrawingContext& ctx, double width, double height, double remain, double hold);

// Everything of a frame that is not plain paper lies in two rectangles, in
// the frame's space (y up), in whole points. The ring's holds the ring with
// its round caps, the time text and their antialiasing: all that the time
// and the hold change, for every time text up to ringTextLongest...
platform::Rect ringRect(double width, double height);
inline constexpr size_t ringTextLongest = 5;  // "99:59"; a cleaning shows 10:00 at most
// ...and the caption's holds the caption, which never changes.
platform::Rect captionRect(double width, double height);

// Absent when no bitmap of that size can be made or encoding fails.
std::optional<std::vector<uint8_t>> png(int64_t width, int64_t height, double remain, double hold);

}  // namespace CurtainLook

#include <memory>

// Shows one curtain frame from the seconds left and the hold progress; every
// assignment marks it for display. What it draws then is only what differs
// from what the window shows.
class CurtainView {
public:
    explicit CurtainView(platform::Rect frame);

    double remain() const { return _remain; }
    void setRemain(double value);
    double hold() const { return _hold; }
    void setHold(double value);

    // The platform's draw request, with what an expose took from the window
    // (empty when the view was only marked for display).
    void draw(platform::Rect exposed);

    const platform::View& platformView() const { return view_; }

private:
    // Draws the frame into one rectangle of the window.
    void display(platform::Rect area);

    double _remain;
    double _hold;
    platform::View view_;
    // What the window shows: the time text and the hold as last drawn.
    std::optional<std::string> _shownText;
    double _shownHold = 0;
    // The frame's two rectangles, for the size they were measured at.
    platform::Rect _measuredFor;
    platform::Rect _ringRect;
    platform::Rect _captionRect;
};

// A borderless window exactly over one screen, above every other window,
// passing pointer events through.
class CurtainWindow : public platform::Window {
public:
    explicit CurtainWindow(const platform::Screen& screen);
    CurtainView& view() { return *_view; }
    bool canBecomeKey() const { return true; }

private:
    std::unique_ptr<CurtainView> _view;
};
