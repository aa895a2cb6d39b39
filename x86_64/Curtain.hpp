// The curtain: the look of one frame, and its PNG rendering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Drawing.hpp"
#include "platform/Text.hpp"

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

// Absent when no bitmap of that size can be made or encoding fails.
std::optional<std::vector<uint8_t>> png(int64_t width, int64_t height, double remain, double hold);

}  // namespace CurtainLook

#include <memory>

#include "platform/Window.hpp"

// Draws one curtain frame from the seconds left and the hold progress; every
// assignment redraws it.
class CurtainView {
public:
    explicit CurtainView(platform::Rect frame);

    double remain() const { return _remain; }
    void setRemain(double value);
    double hold() const { return _hold; }
    void setHold(double value);

    // The platform's draw request; the dirty rectangle does not limit it.
    void draw(platform::Rect dirty);

    const platform::View& platformView() const { return view_; }

private:
    double _remain;
    double _hold;
    platform::View view_;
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
