// SPDX-License-Identifier: MIT
// Screens, windows and the views that draw them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Accessibility.hpp"
#include "platform/Drawing.hpp"

namespace platform {

// Screens and windows: in global screen coordinates, pixels, origin at the
// top left of the desktop. Views and what they draw: in the view's own space,
// origin at its lower left, y up.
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

// A view draws, when the platform asks, only what its handler decides to,
// one rectangle at a time (displayRect); what it never draws the window shows
// as its background colour.
class View {
public:
    struct Backend;
    explicit View(Rect frame);
    // `exposed` bounds what the window lost and the server filled with the
    // background colour: an expose (the first map, a window gone from over
    // it, a raise). It is empty when the view was only marked for display.
    void setDrawHandler(std::function<void(Rect exposed)> handler);
    // The handler runs when the main loop is next idle, once however many
    // times the view was marked.
    void setNeedsDisplay(bool needed);
    // Runs the handler now if the view was marked or exposed.
    void displayIfNeeded() const;
    Rect bounds() const;
    // The size the person chose for text, 1 for the desktop's default: the
    // toolkit's text resolution (Xft/dpi, GNOME's text-scaling-factor,
    // GDK_DPI_SCALE) over 96 dots an inch.
    double textScale() const;
    // Only inside the draw handler: `draw` runs with the current graphics
    // context over a surface of this rectangle alone, in the view's whole
    // space and clipped to the rectangle; then that rectangle, and nothing
    // else, is sent to the window. The surface has the window's device
    // pixels (two a unit on a screen scaled to 200 %) and the rectangle is
    // widened to whole ones, so its pixels are those a drawing of the whole
    // view would have there.
    void displayRect(Rect area, const std::function<void()>& draw) const;
    // The part of the view that changes often (a countdown): where the
    // compositor would otherwise take the whole window at every change, it
    // is shown apart, and a change drawn inside it sends it alone. Empty for
    // none.
    void setChangingRect(Rect area);
    // What a screen reader says of the view, and its value (the time left,
    // in words), which it reads when asked and never says by itself.
    void setAccessibility(AccessibilityRole role, const std::string& label);
    void setAccessibilityValue(const std::string& value);
    // Says a text, as announce() does, from this view while it shows.
    void announce(const std::string& text) const;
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
    void setAccessibility(AccessibilityRole role, const std::string& label);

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
