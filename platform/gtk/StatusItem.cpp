// SPDX-License-Identifier: MIT
// The status item as a StatusNotifierItem through libayatana-appindicator,
// its menu exported over DBusMenu; under X11 the library falls back to an
// XEmbed tray icon where no host runs.
#include "platform/StatusItem.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "platform/Files.hpp"
#include "platform/Translation.hpp"
#include "platform/backend/Session.hpp"

namespace platform {

MenuItem& Menu::addItem(const std::string& title, std::function<void(const MenuItem&)> action,
                        const std::string& keyEquivalent) {
    MenuItem item;
    item.title = title;
    item.action = std::move(action);
    item.keyEquivalent = keyEquivalent;
    items_.push_back(std::move(item));
    return items_.back();
}

void Menu::addSeparator() {
    MenuItem item;
    item.separator = true;
    items_.push_back(std::move(item));
}

}  // namespace platform

struct platform::StatusItem::Backend {
    AppIndicator* indicator = nullptr;
    // A reference of our own: the indicator drops its reference to a menu
    // when it gets the next one, and we destroy ours once, when we are done.
    GtkWidget* menu = nullptr;
    // What the item shows, kept so that a new indicator can show it again.
    std::string theme, description;
    std::optional<Menu> shown;
    // The panel's StatusNotifier watcher, and the look whether the item
    // reached it.
    guint watch = 0, check = 0;
    int remade = 0;
    bool watcherPresent = false;
    ~Backend() {
        if (check) g_source_remove(check);
        if (watch) g_bus_unwatch_name(watch);
        if (indicator) g_object_unref(indicator);
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
    }
};

namespace platform {
namespace {

constexpr const char* indicatorId = "kivora";
// The item's Title: the name panels show in tooltips and screen readers say.
// It is no label: nothing is written beside the icon in the bar.
constexpr const char* indicatorTitle = N_("ぽろりんかん");
constexpr const char* iconName = "kivora-tray-symbolic";
// The sizes panels ask for; each is drawn from the vector image.
constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64};

// One folder for every instance: each file is replaced whole, so instances
// writing the same icons side by side never see half of one, and nothing
// piles up launch after launch.
std::string iconThemeDir() { return std::string(g_get_user_runtime_dir()) + "/kivora/icons"; }

// The same image as a scalable SVG, which the build draws from the same
// artwork (tools/render_tray_icon.cpp): for the loaders that read no
// .symbolic.png (Qt's, and KDE's, which recolours it for the panel).
// Installed under share/icons beside bin/; in a build tree, beside the
// program.
std::string scalableIcon() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    const std::string file = std::string("/scalable/apps/") + iconName + ".svg";
    for (const std::string& candidate : {dir + "/../share/icons/hicolor" + file, dir + "/tray-icons" + file}) {
        gchar* text = nullptr;
        gsize length = 0;
        if (g_file_get_contents(candidate.c_str(), &text, &length, nullptr)) {
            std::string svg(text, length);
            g_free(text);
            return svg;
        }
    }
    return {};
}

// The indicator, see fallBackWhereNoWatcherRuns; its status item is under
// this key.
GType watcher_first_indicator_get_type();
constexpr char backendKey[] = "kivora-status-item";

// Made as app_indicator_new makes it, without its call: from 0.5.93 on that
// warns on standard error, at every launch, that the library is deprecated
// for a -glib successor Debian 13 does not package.
AppIndicator* newIndicator() {
    return APP_INDICATOR(g_object_new(watcher_first_indicator_get_type(), "id", indicatorId, "category",
                                      "ApplicationStatus", "icon-name", "", nullptr));
}

void showImage(StatusItem::Backend& b) {
    app_indicator_set_icon_theme_path(b.indicator, b.theme.c_str());
    app_indicator_set_icon_full(b.indicator, iconName, b.description.c_str());
}

void showMenu(StatusItem::Backend& b, const Menu& menu);

void makeIndicator(StatusItem::Backend& b) {
    b.indicator = newIndicator();
    g_object_set_data(G_OBJECT(b.indicator), backendKey, &b);
    app_indicator_set_title(b.indicator, tr(indicatorTitle));
    app_indicator_set_status(b.indicator, APP_INDICATOR_STATUS_ACTIVE);
    if (!b.theme.empty()) showImage(b);
    if (b.shown) showMenu(b, *b.shown);
}

// libayatana-appindicator 0.5.94 asks for the watcher's proxy as soon as
// it sees the watcher's name, on its own bus connection, which it gets by
// a separate call; when the name comes first (a loaded machine, now and
// then) the proxy is never made, the item is never registered, and Kivora
// runs with nothing in the panel for good. An item that has not reached a
// watcher present for 15 s is made anew, a few times at most: late enough
// that a registration merely slow on a loaded machine is never cut short
// (making the item anew takes it away from the panel in the middle of its
// menu's calls).
constexpr guint reachWithin = 15;
constexpr int remakesAtMost = 3;

gboolean checkReached(gpointer data);

void remakeIndicator(StatusItem::Backend& b) {
    ++b.remade;
    // The old one first: it gives up the item's object path, and its menu,
    // which the new one exports afresh. Disposed outright, as the library
    // may still hold a reference of its own (the race above leaks one);
    // its menu server is let go first, as the library's dispose does not
    // forget it and would drop it a second time when the last reference
    // goes.
    g_object_set(b.indicator, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(b.indicator));
    g_object_unref(std::exchange(b.indicator, nullptr));
    makeIndicator(b);
    b.check = g_timeout_add_seconds(reachWithin, checkReached, &b);
}

gboolean checkReached(gpointer data) {
    auto& b = *static_cast<StatusItem::Backend*>(data);
    b.check = 0;
    gboolean connected = FALSE;
    g_object_get(b.indicator, "connected", &connected, nullptr);
    if (!connected && b.remade < remakesAtMost) remakeIndicator(b);
    return G_SOURCE_REMOVE;
}

// The library falls back to its XEmbed icon whenever a registration fails,
// and offers the item to the watcher no more: a watcher that refused it
// once (xfce4-panel's, before its object was there) or failed it on a
// loaded machine left Kivora with an XEmbed icon for good and no item, or
// under Wayland with nothing at all. Where the watcher runs, the item is
// offered again instead, a few times. The XEmbed icon is for X11 sessions
// without a watcher, or the last resort there; GTK's tray icon, embedded
// and taken back at once, also fails an assertion. Under Wayland there is
// none: the library's is made for X11 and fails the toolkit's assertions
// there each time.
constexpr guint offerAgainAfter = 2;

GtkStatusIcon* (*libraryFallback)(AppIndicator*) = nullptr;

GtkStatusIcon* fallBackWhereNoWatcherRuns(AppIndicator* indicator) {
    auto* b = static_cast<StatusItem::Backend*>(g_object_get_data(G_OBJECT(indicator), backendKey));
    if (b && b->watcherPresent && b->remade < remakesAtMost) {
        if (b->check) g_source_remove(b->check);
        // Out of the library's own call, which the old indicator is in.
        b->check = g_timeout_add_seconds(
            offerAgainAfter,
            [](gpointer data) -> gboolean {
                auto& b = *static_cast<StatusItem::Backend*>(data);
                b.check = 0;
                remakeIndicator(b);
                return G_SOURCE_REMOVE;
            },
            b);
        return nullptr;
    }
    if (!backend::session().embedsTrayIcons() || !libraryFallback) return nullptr;
    return libraryFallback(indicator);
}

struct WatcherFirstIndicator {
    AppIndicator parent;
};
struct WatcherFirstIndicatorClass {
    AppIndicatorClass parent;
};
G_DEFINE_TYPE(WatcherFirstIndicator, watcher_first_indicator, APP_INDICATOR_TYPE)
void watcher_first_indicator_class_init(WatcherFirstIndicatorClass* klass) {
    libraryFallback = klass->parent.fallback;
    klass->parent.fallback = fallBackWhereNoWatcherRuns;
}
void watcher_first_indicator_init(WatcherFirstIndicator*) {}

void watchWatcher(StatusItem::Backend& b) {
    b.watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto& b = *static_cast<StatusItem::Backend*>(data);
            b.watcherPresent = true;
            if (!b.check) b.check = g_timeout_add_seconds(reachWithin, checkReached, data);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto& b = *static_cast<StatusItem::Backend*>(data);
            b.watcherPresent = false;
            if (b.check) g_source_remove(std::exchange(b.check, 0));
        },
        &b, nullptr);
}

}  // namespace

StatusItem StatusItem::create(double) {
    auto b = std::make_shared<Backend>();
    // The watch first, so that it has answered by the time the library
    // asks for its fallback.
    watchWatcher(*b);
    makeIndicator(*b);
    return StatusItem(b);
}

void StatusItem::setImage(const Image& image) {
    // A private icon theme. The image as the build drew it in SVG where it
    // is found: alone, so that every loader takes it. Else the image drawn
    // here at each size, alpha only, as a template is: GTK's loader alone
    // reads those, and recolours them.
    std::string theme = iconThemeDir(), index = "[Icon Theme]\nName=Kivora\nDirectories=";
    std::string sections, error;
    std::string svg = scalableIcon();
    if (!svg.empty() && createDirectories(theme + "/hicolor/scalable/apps", error) &&
        writeFile(theme + "/hicolor/scalable/apps/" + iconName + ".svg", svg, error)) {
        index += "scalable/apps";
        sections += "\n[scalable/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    } else {
        for (int size : iconSizes) {
            std::string dir = std::to_string(size) + "x" + std::to_string(size) + "/apps";
            index += dir + ",";
            sections += "\n[" + dir + "]\nSize=" + std::to_string(size) + "\nType=Fixed\n";
            std::optional<BitmapContext> bitmap = image.render(size / image.size().height);
            std::optional<std::vector<uint8_t>> png = bitmap ? bitmap->pngData() : std::nullopt;
            if (!png || !createDirectories(theme + "/hicolor/" + dir, error)) continue;
            writeFile(theme + "/hicolor/" + dir + "/" + iconName + ".symbolic.png",
                      std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), error);
        }
    }
    writeFile(theme + "/hicolor/index.theme", index + sections, error);
    // Where no StatusNotifier host runs, the library's XEmbed fallback looks
    // for this folder in the default icon theme's search path on every
    // change of the icon, and its loop reads past the end of that array
    // when the folder is not there yet (Kivora crashed mid-cleaning in a
    // session without a host). With the folder already in the path the loop
    // stops at it.
    GtkIconTheme* icons = gtk_icon_theme_get_default();
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(icons, &path, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = theme == path[i];
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(icons, theme.c_str());
    backend_->theme = theme;
    backend_->description = image.accessibilityDescription();
    showImage(*backend_);
}

void StatusItem::setMenu(const Menu& menu) {
    backend_->shown = menu;
    showMenu(*backend_, menu);
}

namespace {

void showMenu(StatusItem::Backend& b, const Menu& menu) {
    auto* items = new std::vector<MenuItem>(menu.items());
    GtkWidget* shell = gtk_menu_new();
    // Ours from here on, not floating: the indicator's own reference comes on
    // top of it, so its unref at the next setMenu never frees the menu under us.
    g_object_ref_sink(shell);
    // What the items call lives exactly as long as the menu does.
    g_object_set_data_full(G_OBJECT(shell), "kivora-items", items,
                           [](gpointer list) { delete static_cast<std::vector<MenuItem>*>(list); });
    for (size_t i = 0; i < items->size(); ++i) {
        const MenuItem& item = (*items)[i];
        GtkWidget* w;
        if (item.separator) {
            w = gtk_separator_menu_item_new();
        } else if (item.state >= 0) {
            w = gtk_check_menu_item_new_with_label(item.title.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.state == 1);
        } else {
            w = gtk_menu_item_new_with_label(item.title.c_str());
        }
        // No key equivalent is shown: where a tray host runs, the menu is the
        // panel's, drawn from DBusMenu, and the panel acts on none of them
        // (xfce4-panel showed Ctrl+Q beside 終了 and did nothing on it). A
        // shortcut shown that does nothing is worse than none.
        if (item.action) {
            g_object_set_data(G_OBJECT(w), "kivora-index", GSIZE_TO_POINTER(i));
            g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                                 auto* list = static_cast<std::vector<MenuItem>*>(data);
                                 size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(mi), "kivora-index"));
                                 // A copy: the action may replace the menu.
                                 MenuItem chosen = (*list)[index];
                                 chosen.action(chosen);
                             }),
                             items);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
    }
    gtk_widget_show_all(shell);
    app_indicator_set_menu(b.indicator, GTK_MENU(shell));
    // The old menu goes once the item that replaced it has returned: an
    // action running from it is still inside its "activate" handler.
    if (GtkWidget* old = std::exchange(b.menu, shell)) {
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer w) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(w));
            g_object_unref(w);
            return G_SOURCE_REMOVE;
        }, old, nullptr);
    }
}

}  // namespace

}  // namespace platform
