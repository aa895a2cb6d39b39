// SPDX-License-Identifier: MIT
// The session backend, chosen once at launch from the session.
#include "platform/backend/Session.hpp"

#include <cstdlib>
#include <cstring>

namespace platform::backend {
namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

SessionType detect() {
    // A Wayland session may well have an X server too (XWayland), which
    // serves only the X clients: it is a Wayland session all the same.
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (set("WAYLAND_DISPLAY") || (type && std::strcmp(type, "wayland") == 0)) return SessionType::wayland;
    if (set("DISPLAY")) return SessionType::x11;
    return SessionType::none;
}

// The session backends, each for the session it serves.
struct Candidate {
    SessionType type;
    Session* (*connect)();
};
const Candidate candidates[] = {
    {SessionType::x11, x11::connectSession},
    {SessionType::wayland, wayland::connectSession},
};

// What a session without a backend of its own gets: nothing is done.
class NullSession final : public Session {
public:
    const char* name() const override { return "null"; }
    GtkWidget* createCurtain() override { return nullptr; }
    void placeCurtain(GtkWidget*, Rect) override {}
    void passPointerThrough(GtkWidget*) override {}
    void raiseCurtain(GtkWidget*) override {}
    void setCurtainBackground(GtkWidget*, Color) override {}
    void clearToBackground(GtkWidget*, const cairo_region_t*) override {}
    void prepareForPainter(GtkWidget* window) override { x11::prepareForPainter(window); }
    std::unique_ptr<Painter> createPainter(PaintedView& view) override { return x11::createPainter(view); }
    void hideCursor() override {}
    void showCursor() override {}
    std::unique_ptr<Held> suspendScreenSaver() override { return nullptr; }
    unsigned long toolkitConnectionResource() override { return 0; }
};

Session* choose() {
    SessionType type = sessionType();
    for (const Candidate& c : candidates) {
        if (c.type != type) continue;
        if (Session* s = c.connect()) return s;
    }
    static NullSession none;
    return &none;
}

}  // namespace

SessionType sessionType() {
    static const SessionType type = detect();
    return type;
}

Session& session() {
    static Session* const chosen = choose();
    return *chosen;
}

}  // namespace platform::backend
