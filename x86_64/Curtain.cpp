// SPDX-License-Identifier: MIT
#include "Curtain.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Translation.hpp"
#include "Core.hpp"
#include "Icon.hpp"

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

platform::AttributedString timeText(const std::string& text, double scale) {
    return platform::AttributedString(text, font(timeSize * scale, "Medium"), AppIcon::color(ink), timeKerning);
}

platform::AttributedString captionText(double scale) {
    return platform::AttributedString(platform::tr("長押しで解除"), font(captionSize * scale, "Regular"),
                                      AppIcon::color(soft));
}

// The box of the widest time text up to 99:59: four of the font's widest
// digit around the colon.
platform::TextSize widestTime(double scale) {
    char widest = '0';
    double most = 0;
    for (char digit = '0'; digit <= '9'; ++digit) {
        double w = timeText(std::string(1, digit), scale).size().width;
        if (w > most) most = w, widest = digit;
    }
    return timeText(std::string{widest, widest, ':', widest, widest}, scale).size();
}

}  // namespace

double clampTextScale(double scale) {
    if (!(scale > 0)) return 1;
    return std::min(std::max(scale, minTextScale), maxTextScale);
}

void draw(platform::DrawingContext& ctx, double width, double height, double remain, double hold, double textScale) {
    double s = clampTextScale(textScale);
    double ringRadius = CurtainLook::ringRadius * s, ringLift = CurtainLook::ringLift * s,
           captionGap = CurtainLook::captionGap * s;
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

    platform::AttributedString time = timeText(Core::mmss(remain), s);
    platform::TextSize t = time.size();
    time.drawAt(cx - t.width * 0.5, cy - t.height * 0.5);

    platform::AttributedString caption = captionText(s);
    platform::TextSize c = caption.size();
    caption.drawAt(cx - c.width * 0.5, cy - ringRadius - captionGap - c.height);

    platform::GraphicsContext::restoreGraphicsState();
}

platform::Rect ringRect(double width, double height, double textScale) {
    double s = clampTextScale(textScale);
    double ringRadius = CurtainLook::ringRadius * s;
    double cx = width * 0.5, cy = height * 0.5 + ringLift * s;
    // A round cap ends half a line width from the arc's end, on the ring's
    // own stroke: the stroke's outer edge bounds both.
    double ringHalf = ringRadius + lineWidth / 2 + inkMargin;
    platform::TextSize t = widestTime(s);
    double halfWidth = std::max(ringHalf, t.width * 0.5 + inkMargin);
    double halfHeight = std::max(ringHalf, t.height * 0.5 + inkMargin);
    return outward(cx - halfWidth, cy - halfHeight, cx + halfWidth, cy + halfHeight);
}

platform::Rect captionRect(double width, double height, double textScale) {
    double s = clampTextScale(textScale);
    double cx = width * 0.5, cy = height * 0.5 + ringLift * s;
    platform::TextSize c = captionText(s).size();
    double top = cy - ringRadius * s - captionGap * s;
    return outward(cx - c.width * 0.5 - inkMargin, top - c.height - inkMargin, cx + c.width * 0.5 + inkMargin,
                   top + inkMargin);
}

std::optional<std::vector<uint8_t>> png(int64_t width, int64_t height, double remain, double hold) {
    std::optional<platform::BitmapContext> bitmap = platform::BitmapContext::create(width, height);
    if (!bitmap) return std::nullopt;
    draw(bitmap->context(), static_cast<double>(width), static_cast<double>(height), remain, hold);
    return bitmap->pngData();
}

std::string spokenTime(int64_t seconds) {
    int64_t m = seconds / 60, s = seconds % 60;
    std::string minutes = platform::format(platform::trn("%lld分", m), static_cast<long long>(m));
    std::string rest = platform::format(platform::trn("%lld秒", s), static_cast<long long>(s));
    if (m == 0) return rest;
    if (s == 0) return minutes;
    // Translators: minutes, then seconds, as above ("1分", "30秒").
    return platform::format(platform::tr("%s%s"), minutes.c_str(), rest.c_str());
}

}  // namespace CurtainLook

CurtainView::CurtainView(platform::Rect frame) : _remain(0), _hold(0), view_(frame) {
    view_.setDrawHandler([this](platform::Rect exposed) { draw(exposed); });
    view_.setAccessibility(platform::AccessibilityRole::timer, platform::tr("掃除の残り時間"));
    setRemain(0);
}

void CurtainView::setRemain(double value) {
    _remain = value;
    view_.setNeedsDisplay(true);
    // Readable whenever a screen reader asks, and changed only when the
    // shown time does: it is never said by itself, every second.
    std::string text = Core::mmss(value);
    if (text != _spokenText) {
        _spokenText = text;
        double left = std::isnan(value) || value <= 0 ? 0 : std::ceil(std::min(value, 1e15));
        std::string spoken = CurtainLook::spokenTime(static_cast<int64_t>(left));
        view_.setAccessibilityValue(platform::format(platform::tr("残り %s"), spoken.c_str()));
    }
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
    double scale = CurtainLook::clampTextScale(view_.textScale());
    if (_measuredFor.width != bounds.width || _measuredFor.height != bounds.height || _measuredScale != scale) {
        _measuredFor = bounds;
        _measuredScale = scale;
        _ringRect = CurtainLook::ringRect(bounds.width, bounds.height, scale);
        _captionRect = CurtainLook::captionRect(bounds.width, bounds.height, scale);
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
        CurtainLook::draw(g->drawingContext(), bounds.width, bounds.height, _remain, _hold, _measuredScale);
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
    setAccessibility(platform::AccessibilityRole::window,
                     platform::tr("ぽろりんかん: 掃除中です。キーボードとポインターを止めています。"
                                  "ボタンを 3 秒押し続けると、早く終わります。"));
}
