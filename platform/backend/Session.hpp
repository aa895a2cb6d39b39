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

// A rectangle of a window shown apart from the window, on a surface of its
// own above it: what the compositor takes at a change there is that
// rectangle alone, not the whole window.
class Patch {
public:
    virtual ~Patch() = default;
    // Puts `part` (the window's device pixels, its first at (x, y) of the
    // window) into the patch where they overlap it, and shows the patch.
    virtual void show(cairo_surface_t* part, int x, int y) = 0;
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
    // Whether what is drawn into a window outside the toolkit's frames
    // reaches the screen and stays there (the X server keeps a window's
    // pixels); where it does not (Wayland), a view draws within the
    // toolkit's frames and paints the background itself where the window
    // lost its picture.
    virtual bool drawsOutsideFrames() const { return true; }
    // A patch of a mapped window at this rectangle (device pixels of the
    // window, y down; `scale` of them a unit), all of `background` until
    // shown; nullptr where a change of a window's part costs no more than
    // that part (X11) or none can be made. It lives until the window is
    // unmapped, and no longer.
    virtual std::unique_ptr<Patch> createPatch(GtkWidget* /*window*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/,
                                               int /*scale*/, Color /*background*/) {
        return nullptr;
    }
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
}  // namespace platform::x11
namespace platform::wayland {
backend::Session* connectSession();
}  // namespace platform::wayland
