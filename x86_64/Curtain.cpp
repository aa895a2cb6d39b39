#include "x86_64/Curtain.hpp"

#include <cmath>

#include "x86_64/Icon.hpp"
#include "x86_64/InputLock.hpp"

namespace CurtainLook {

platform::Font font(double size, const std::string& weight) {
    if (std::optional<platform::Font> f = platform::Font::named("ZenMaruGothic-" + weight, size)) return *f;
    if (std::optional<platform::Font> f = platform::Font::named("HiraMaruProN-W4", size)) return *f;
    return platform::Font::systemFont(size);
}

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

    platform::AttributedString time(Core::mmss(remain), font(timeSize, "Medium"), AppIcon::color(ink),
                                    timeKerning);
    platform::TextSize t = time.size();
    time.drawAt(cx - t.width * 0.5, cy - t.height * 0.5);

    platform::AttributedString caption("長押しで解除", font(captionSize, "Regular"), AppIcon::color(soft));
    platform::TextSize c = caption.size();
    caption.drawAt(cx - c.width * 0.5, cy - ringRadius - captionGap - c.height);

    platform::GraphicsContext::restoreGraphicsState();
}

std::optional<std::vector<uint8_t>> png(int64_t width, int64_t height, double remain, double hold) {
    std::optional<platform::BitmapContext> bitmap = platform::BitmapContext::create(width, height);
    if (!bitmap) return std::nullopt;
    draw(bitmap->context(), static_cast<double>(width), static_cast<double>(height), remain, hold);
    return bitmap->pngData();
}

}  // namespace CurtainLook

CurtainView::CurtainView(platform::Rect frame) : _remain(0), _hold(0), view_(frame) {
    view_.setDrawHandler([this](platform::Rect dirty) { draw(dirty); });
}

void CurtainView::setRemain(double value) {
    _remain = value;
    view_.setNeedsDisplay(true);
}

void CurtainView::setHold(double value) {
    _hold = value;
    view_.setNeedsDisplay(true);
}

void CurtainView::draw(platform::Rect) {
    platform::GraphicsContext* g = platform::GraphicsContext::current();
    if (!g || !g->drawingContext().hasBackend()) return;
    platform::Rect bounds = view_.bounds();
    CurtainLook::draw(g->drawingContext(), bounds.width, bounds.height, _remain, _hold);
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
