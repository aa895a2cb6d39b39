// SPDX-License-Identifier: MIT
// The session backends: what only the session's display server does for a
// cleaning, beside the toolkit (GTK, the same on every session). Private to
// the platform layer.
//
// Each backend fills this table from its connector; one is chosen once, at
// launch, from the session the process runs in, as GLFW chooses its
// platform. A session without a backend of its own gets the null one, which
// does nothing. A new backend is a folder of its own and one line in the
// selector (backend/Session.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Drawing.hpp"
#include "platform/Window.hpp"

// The toolkit's types, by name only.
typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;
typedef struct _cairo_region cairo_region_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform::backend {

enum class SessionType : uint8_t {
    none,  // no display at all: the one-shot modes on a headless machine
    x11,
    wayland,
};

// The session this process runs in, from XDG_SESSION_TYPE, WAYLAND_DISPLAY
// and DISPLAY as they were at launch.
SessionType sessionType();

// Something the session holds off while it lives.
class Held {
public:
    virtual ~Held() = default;
};

// A curtain's view as its painter sees it.
class PaintedView {
public:
    // The toolkit's drawing area the view is.
    virtual GtkWidget* widget() const = 0;
    // What the view does not draw: its window's background colour.
    virtual Color background() const = 0;
    // Notes that `lost` (units, y down) holds nothing the view drew, for
    // the view to draw at its next display.
    virtual void expose(const cairo_region_t* lost) = 0;
    // Has the view displayed soon, from the main loop.
    virtual void requestDisplay() = 0;

protected:
    ~PaintedView() = default;
};

// How what a view draws reaches the screen on this session. The view draws
// from the main loop, outside the toolkit's frames, part by part; the
// painter puts each part where the session shows it, and answers the
// toolkit's frames.
class Painter {
public:
    virtual ~Painter() = default;
    // A frame of the toolkit for the view, `cr` clipped to what it redraws.
    virtual void paintFrame(cairo_t* cr) = 0;
    // `part` is the view's device pixels from (left, top) to (right,
    // bottom), y down, drawn at `scale` of them a unit. The painter takes
    // it.
    virtual void paintPart(cairo_surface_t* part, int left, int top, int right, int bottom, int scale) = 0;
    // At the end of a display: whether what was painted must be flushed to
    // the display server now.
    virtual bool endDisplay() = 0;
    // The part of the view that changes often (units, y up), which a
    // session may show apart from the rest.
    virtual void setChangingRect(Rect area) = 0;
};

class Session {
public:
    virtual ~Session() = default;
    virtual const char* name() const = 0;

    // Curtain windows.
    // A window that can shield a screen: above every ordinary window, never
    // taking the keyboard focus, out of taskbars and pagers. nullptr where
    // the session makes none; the toolkit then makes a plain window.
    virtual GtkWidget* createCurtain() = 0;
    // Over exactly this part of the desktop, in global pixels.
    virtual void placeCurtain(GtkWidget* window, Rect frame) = 0;
    // Pointer events pass through it to what lies beneath.
    virtual void passPointerThrough(GtkWidget* window) = 0;
    // Above every other window.
    virtual void raiseCurtain(GtkWidget* window) = 0;
    // The colour the display server fills with whatever the window maps or
    // gets back uncovered, before anything is drawn.
    virtual void setCurtainBackground(GtkWidget* window, Color color) = 0;
    // Has the server fill `lost` (the window's units, y down) with that
    // colour now.
    virtual void clearToBackground(GtkWidget* window, const cairo_region_t* lost) = 0;
    // Readies a curtain window, before it is realized, for its view's
    // painter.
    virtual void prepareForPainter(GtkWidget* window) = 0;
    // The painter of a view, made with the view, before its first frame;
    // it lives no longer than the view.
    virtual std::unique_ptr<Painter> createPainter(PaintedView& view) = 0;
    // Whether a tray icon can be embedded the old way (XEmbed), as the tray
    // library falls back to where no StatusNotifier host runs: only an X
    // server embeds one.
    virtual bool embedsTrayIcons() const { return false; }

    // The cursor over every window, balanced.
    virtual void hideCursor() = 0;
    virtual void showCursor() = 0;

    // The display server's own screen saver and its power saving, held off
    // until what is returned goes; nullptr when there is none to hold.
    virtual std::unique_ptr<Held> suspendScreenSaver() = 0;

    // A resource of the toolkit's connection to the X server, by which the
    // X11 input backend's guard names it; 0 where there is none.
    virtual unsigned long toolkitConnectionResource() = 0;
};

// The session backend chosen at launch; the null one where the session has
// none.
Session& session();

}  // namespace platform::backend

// Each session backend's connector: its table, or nullptr where it cannot
// serve this process.
namespace platform::x11 {
backend::Session* connectSession();
// Painting straight into the window, for a display server that keeps a
// window's pixels: the X server's, and the toolkit's without a session
// backend of its own.
void prepareForPainter(GtkWidget* window);
std::unique_ptr<backend::Painter> createPainter(backend::PaintedView& view);
}  // namespace platform::x11
namespace platform::wayland {
backend::Session* connectSession();
}  // namespace platform::wayland
