// Screens, windows and the views that draw them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Drawing.hpp"

namespace platform {

// In global screen coordinates, pixels, origin at the top left of the
// desktop.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct Screen {
    Rect frame;
    // The screens now, the primary one first.
    static std::vector<Screen> screens();
};

// Calls back on the main loop whenever screens are added, removed or change.
void observeScreenChanges(std::function<void()> callback);

// A view draws its whole bounds when the platform asks, through the current
// graphics context (y up, origin at its lower left).
class View {
public:
    struct Backend;
    explicit View(Rect frame);
    void setDrawHandler(std::function<void(Rect dirty)> handler);
    void setNeedsDisplay(bool needed);
    Rect bounds() const;
    Backend& backend() const { return *backend_; }

private:
    std::shared_ptr<Backend> backend_;
};

inline constexpr uint64_t windowStyleMaskBorderless = 0;
inline constexpr int backingStoreBuffered = 2;

// The level above every other window, for windows that shield a screen.
int64_t shieldingWindowLevel();

class Window {
public:
    struct Backend;
    Window(Rect contentRect, uint64_t styleMask, int backing, bool defer);

    void setFrame(Rect frame, bool display);
    Rect frame() const;
    void setLevel(int64_t level);
    void setCollectionBehavior(uint64_t behavior);
    void setOpaque(bool opaque);
    void setHasShadow(bool shadow);
    // Pointer events pass through to what lies beneath.
    void setIgnoresMouseEvents(bool ignores);
    void setReleasedWhenClosed(bool released);
    void setBackgroundColor(Color color);
    void setContentView(const View& view);

    void orderFrontRegardless();
    void orderOut();
    void close();
    // Becoming key never moves the keyboard focus: the tap takes all input.
    void makeKeyWindow();
    bool isVisible() const;

private:
    std::shared_ptr<Backend> backend_;
};

}  // namespace platform
