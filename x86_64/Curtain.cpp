// SPDX-License-Identifier: MIT
#include "x86_64/Curtain.hpp"

#include <algorithm>
#include <cmath>

#include "x86_64/Icon.hpp"
#include "x86_64/InputLock.hpp"

namespace CurtainLook {

platform::Font font(double size, const std::string& weight) {
    if (std::optional<platform::Font> f = platform::Font::named("ZenMaruGothic-" + weight, size)) return *f;
    if (std::optional<platform::Font> f = platform::Font::named("HiraMaruProN-W4", size)) return *f;
    return platform::Font::systemFont(size);
}

namespace {

// Antialiasing reaches into every pixel an edge crosses, and a glyph may
// stand a little past its text box.
constexpr double inkMargin = 2;

platform::Rect outward(double left, double bottom, double right, double top) {
    double x = std::floor(left), y = std::floor(bottom);
    return platform::Rect{x, y, std::ceil(right) - x, std::ceil(top) - y};
}

platform::AttributedString timeText(const std::string& text) {
    return platform::AttributedString(text, font(timeSize, "Medium"), AppIcon::color(ink), timeKerning);
}

platform::AttributedString captionText() {
    return platform::AttributedString("長押しで解除", font(captionSize, "Regular"), AppIcon::color(soft));
}

// The box of the widest time text up to 99:59: four of the font's widest
// digit around the colon.
platform::TextSize widestTime() {
    char widest = '0';
    double most = 0;
    for (char digit = '0'; digit <= '9'; ++digit) {
        double w = timeText(std::string(1, digit)).size().width;
        if (w > most) most = w, widest = digit;
    }
    return timeText(std::string{widest, widest, ':', widest, widest}).size();
}

}  // namespace

void draw(platform::DrawingContext& ctx, double width, double height, double remain, double hold) {
    ctx.setFillColor(AppIcon::color(paper));
    ctx.fillRect(0, 0, width, height);

    double cx = width * 0.5, cy = height * 0.5 + ringLift;
    ctx.setLineWidth(lineWidth);
    ctx.setLineCap(platform::LineCap::round);

    ctx.setStrokeColor(AppIcon::color(ring));
    ctx.addArc(cx, cy, ringRadius, 0, 2 * M_PI, false);
    ctx.strokePath();

    if (hold > 0) {
        ctx.setStrokeColor(AppIcon::color(accent));
        ctx.addArc(cx, cy, ringRadius, M_PI / 2, M_PI / 2 - 2 * M_PI * hold, true);
        ctx.strokePath();
    }

    platform::GraphicsContext text(ctx, false);
    platform::GraphicsContext::saveGraphicsState();
    platform::GraphicsContext::setCurrent(text);

    platform::AttributedString time = timeText(Core::mmss(remain));
    platform::TextSize t = time.size();
    time.drawAt(cx - t.width * 0.5, cy - t.height * 0.5);

    platform::AttributedString caption = captionText();
    platform::TextSize c = caption.size();
    caption.drawAt(cx - c.width * 0.5, cy - ringRadius - captionGap - c.height);

    platform::GraphicsContext::restoreGraphicsState();
}

platform::Rect ringRect(double width, double height) {
    double cx = width * 0.5, cy = height * 0.5 + ringLift;
    // A round cap ends half a line width from the arc's end, on the ring's
    // own stroke: the stroke's outer edge bounds both.
    double ringHalf = ringRadius + lineWidth / 2 + inkMargin;
    platform::TextSize t = widestTime();
    double halfWidth = std::max(ringHalf, t.width * 0.5 + inkMargin);
    double halfHeight = std::max(ringHalf, t.height * 0.5 + inkMargin);
    return outward(cx - halfWidth, cy - halfHeight, cx + halfWidth, cy + halfHeight);
}

platform::Rect captionRect(double width, double height) {
    double cx = width * 0.5, cy = height * 0.5 + ringLift;
    platform::TextSize c = captionText().size();
    double top = cy - ringRadius - captionGap;
    return outward(cx - c.width * 0.5 - inkMargin, top - c.height - inkMargin, cx + c.width * 0.5 + inkMargin,
                   top + inkMargin);
}

std::optional<std::vector<uint8_t>> png(int64_t width, int64_t height, double remain, double hold) {
    std::optional<platform::BitmapContext> bitmap = platform::BitmapContext::create(width, height);
    if (!bitmap) return std::nullopt;
    draw(bitmap->context(), static_cast<double>(width), static_cast<double>(height), remain, hold);
    return bitmap->pngData();
}

}  // namespace CurtainLook

CurtainView::CurtainView(platform::Rect frame) : _remain(0), _hold(0), view_(frame) {
    view_.setDrawHandler([this](platform::Rect exposed) { draw(exposed); });
}

void CurtainView::setRemain(double value) {
    _remain = value;
    view_.setNeedsDisplay(true);
}

void CurtainView::setHold(double value) {
    _hold = value;
    view_.setNeedsDisplay(true);
}

namespace {

bool isEmpty(const platform::Rect& r) { return !(r.width > 0 && r.height > 0); }

platform::Rect intersection(const platform::Rect& a, const platform::Rect& b) {
    double left = std::max(a.x, b.x), bottom = std::max(a.y, b.y);
    double right = std::min(a.x + a.width, b.x + b.width), top = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || top <= bottom) return platform::Rect{};
    return platform::Rect{left, bottom, right - left, top - bottom};
}

}  // namespace

// Thirty marks a second, and between two changes of the m:ss text nothing
// on the screen changes unless a button is held: the view draws only what
// the frame shows differently from the window, and where the window lost
// its picture to an expose only the ring and the caption (the server has
// already filled the rest with the background, which is paper).
void CurtainView::draw(platform::Rect exposed) {
    platform::Rect bounds = view_.bounds();
    std::string text = Core::mmss(_remain);
    // As the arc shows it: none for zero, negative or NaN, a full circle
    // from 1 up.
    double hold = _hold > 0 ? std::min(_hold, 1.0) : 0.0;
    bool changed = !_shownText || *_shownText != text || hold != _shownHold;
    if (!changed && isEmpty(exposed)) return;
    if (_measuredFor.width != bounds.width || _measuredFor.height != bounds.height) {
        _measuredFor = bounds;
        _ringRect = CurtainLook::ringRect(bounds.width, bounds.height);
        _captionRect = CurtainLook::captionRect(bounds.width, bounds.height);
        view_.setChangingRect(_ringRect);
    }
    platform::Rect ring = _ringRect;
    // A time longer than the ring's rectangle makes room for (never in a
    // cleaning) changes what it covers: all of the frame.
    if (text.size() > CurtainLook::ringTextLongest || (_shownText && _shownText->size() > CurtainLook::ringTextLongest))
        ring = bounds;
    display(changed ? ring : intersection(exposed, ring));
    display(intersection(exposed, _captionRect));
    _shownText = text;
    _shownHold = hold;
}

void CurtainView::display(platform::Rect area) {
    if (isEmpty(area)) return;
    platform::Rect bounds = view_.bounds();
    view_.displayRect(area, [&] {
        platform::GraphicsContext* g = platform::GraphicsContext::current();
        if (!g || !g->drawingContext().hasBackend()) return;
        CurtainLook::draw(g->drawingContext(), bounds.width, bounds.height, _remain, _hold);
    });
}

namespace {

platform::Rect contentRectFor(const platform::Screen& screen) { return screen.frame; }

}  // namespace

CurtainWindow::CurtainWindow(const platform::Screen& screen)
    : platform::Window(contentRectFor(screen), platform::windowStyleMaskBorderless, platform::backingStoreBuffered, false),
      _view(std::make_unique<CurtainView>(platform::Rect{0, 0, screen.frame.width, screen.frame.height})) {
    setFrame(screen.frame, false);
    setLevel(platform::shieldingWindowLevel());
    setCollectionBehavior(0x151);
    setOpaque(true);
    setHasShadow(false);
    setIgnoresMouseEvents(true);
    setReleasedWhenClosed(false);
    setBackgroundColor(AppIcon::color(CurtainLook::paper));
    setContentView(_view->platformView());
}
