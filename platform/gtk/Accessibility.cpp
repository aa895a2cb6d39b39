// SPDX-License-Identifier: MIT
// Announcements to screen readers through ATK, which GTK's bridge carries
// to the accessibility bus (AT-SPI).
#include "platform/Accessibility.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "platform/gtk/Windows.hpp"

namespace {

// ATK_LIVE_POLITE, from ATK 2.50 on: spoken after what is being said.
constexpr gint livePolite = 1;

// ATK 2.50 and later say it with "notification" and a politeness, which
// Orca speaks (Debian 13: ATK 2.56, Orca 48). 2.46 and 2.48 (Debian 12's is
// 2.46) have only "announcement", which Orca speaks only from 45.2 on:
// Debian 12's Orca 43 ignores it. What that Orca does speak is a
// notification that shows: an object of that role, named with the text,
// that turns showing, as a desktop's notification bubble does. It is no
// widget (the curtains' look stays as it is, and there is none at the end
// of a cleaning) and lies in no window's tree: the application is its
// parent, and nothing else of the tree changes.
bool hasNotificationSignal() { return g_signal_lookup("notification", ATK_TYPE_OBJECT) != 0; }

struct Notice {
    AtkObject parent;
    gboolean shown;
};
struct NoticeClass {
    AtkObjectClass parent;
};

G_DEFINE_TYPE(Notice, notice, ATK_TYPE_OBJECT)

AtkStateSet* noticeStates(AtkObject* object) {
    AtkStateSet* states = ATK_OBJECT_CLASS(notice_parent_class)->ref_state_set(object);
    if (reinterpret_cast<Notice*>(object)->shown) {
        atk_state_set_add_state(states, ATK_STATE_VISIBLE);
        atk_state_set_add_state(states, ATK_STATE_SHOWING);
    }
    return states;
}

void notice_class_init(NoticeClass* klass) { ATK_OBJECT_CLASS(klass)->ref_state_set = noticeStates; }
void notice_init(Notice* self) { self->shown = FALSE; }

// The notice shown last: it hides when the next one shows, and stays until
// then, for a screen reader that reads it again while it speaks.
AtkObject* lastNotice = nullptr;

void showNotice(const std::string& text) {
    if (lastNotice) {
        reinterpret_cast<Notice*>(lastNotice)->shown = FALSE;
        atk_object_notify_state_change(lastNotice, ATK_STATE_SHOWING, FALSE);
        g_object_unref(lastNotice);
    }
    lastNotice = ATK_OBJECT(g_object_new(notice_get_type(), nullptr));
    atk_object_set_role(lastNotice, ATK_ROLE_NOTIFICATION);
    atk_object_set_name(lastNotice, text.c_str());
    atk_object_set_parent(lastNotice, atk_get_root());
    reinterpret_cast<Notice*>(lastNotice)->shown = TRUE;
    atk_object_notify_state_change(lastNotice, ATK_STATE_SHOWING, TRUE);
}

// When the last text was handed to the bridge (monotonic, µs); 0 for never.
gint64 lastSaid = 0;

void emit(AtkObject* source, const std::string& text) {
    lastSaid = g_get_monotonic_time();
    if (hasNotificationSignal()) {
        g_signal_emit_by_name(source, "notification", text.c_str(), livePolite);
        return;
    }
    g_signal_emit_by_name(source, "announcement", text.c_str());
    showNotice(text);
}

struct Saying {
    AtkObject* source;
    std::string text;
    guint timer = 0;
};
std::vector<Saying*> pending;

void done(Saying* s) {
    pending.erase(std::remove(pending.begin(), pending.end(), s), pending.end());
    g_object_unref(s->source);
    delete s;
}

// Said from the main loop a moment later: the bridge learns at launch, in
// a reply it waits for on that loop, which events a screen reader listens
// to, and drops every event before it knows (the start of a cleaning at
// launch came before).
constexpr guint sayDelayMs = 300;

// A screen reader reads what it is to say from the process that said it,
// after the event (the source's state, role and name): a process that
// ends at once is gone by then, and the text with it. The end of a
// --clean-for is such an end.
constexpr gint64 readingMs = 2000;

// Whether anything on the accessibility bus listens to its events, as a
// screen reader does: the registry there keeps the list. With no one
// listening, no one will come to read, and an ending process need not wait.
bool anyoneListens() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return false;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500,
                                                  nullptr, nullptr);
    g_object_unref(session);
    if (!reply) return false;
    const char* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
    if (!bus) return false;
    GVariant* events = g_dbus_connection_call_sync(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                   "org.a11y.atspi.Registry", "GetRegisteredEvents", nullptr,
                                                   G_VARIANT_TYPE("(a(ss))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500,
                                                   nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!events) return false;
    GVariant* list = g_variant_get_child_value(events, 0);
    bool any = g_variant_n_children(list) > 0;
    g_variant_unref(list);
    g_variant_unref(events);
    return any;
}

}  // namespace

namespace platform {

namespace gtk {

void say(AtkObject* source, const std::string& text) {
    if (!source || text.empty()) return;
    auto* s = new Saying{ATK_OBJECT(g_object_ref(source)), text};
    pending.push_back(s);
    s->timer = g_timeout_add(sayDelayMs, [](gpointer data) -> gboolean {
        auto* s = static_cast<Saying*>(data);
        emit(s->source, s->text);
        done(s);
        return G_SOURCE_REMOVE;
    }, s);
}

void sayWhatIsPending() {
    while (!pending.empty()) {
        Saying* s = pending.front();
        g_source_remove(s->timer);
        emit(s->source, s->text);
        done(s);
    }
    // The bridge writes to its bus from the main loop.
    for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

void letScreenReadersRead() {
    if (!lastSaid) return;
    gint64 left = lastSaid + readingMs * 1000 - g_get_monotonic_time();
    if (left <= 0 || !anyoneListens()) return;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(static_cast<guint>(left / 1000) + 1, [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

}  // namespace gtk

void announce(const std::string& text) { gtk::say(atk_get_root(), text); }

}  // namespace platform
