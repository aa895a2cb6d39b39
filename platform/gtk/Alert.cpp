// SPDX-License-Identifier: MIT
#include "platform/Alert.hpp"

#include <gtk/gtk.h>

#include <map>

namespace platform {
namespace {

// The dialogs on screen, by their message: a second dialog on top of the
// first would say nothing new.
std::map<std::string, GtkWidget*>& openDialogs() {
    static auto* dialogs = new std::map<std::string, GtkWidget*>();
    return *dialogs;
}

}  // namespace

bool showAlert(const std::string& message, const std::string& detail) {
    if (!gdk_display_get_default()) return false;
    auto it = openDialogs().find(message);
    if (it != openDialogs().end()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(it->second), "%s", detail.c_str());
        gtk_window_present(GTK_WINDOW(it->second));
        return true;
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "ぽろりんかん");
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    // The key is the map's own copy, which lives as long as the entry.
    auto [entry, added] = openDialogs().emplace(message, dialog);
    (void)added;
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer key) {
                         openDialogs().erase(*static_cast<const std::string*>(key));
                     }),
                     const_cast<std::string*>(&entry->first));
    gtk_widget_show(dialog);
    return true;
}

void closeAlert(const std::string& message) {
    auto it = openDialogs().find(message);
    if (it != openDialogs().end()) gtk_widget_destroy(it->second);  // its "destroy" forgets it
}

}  // namespace platform
