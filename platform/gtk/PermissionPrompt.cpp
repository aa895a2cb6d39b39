#include "platform/gtk/PermissionPrompt.hpp"

#include <gtk/gtk.h>

namespace platform::gtk {

namespace {
// The dialog on screen, if any: every start without the permission asks
// again, and a second dialog on top of the first says nothing new.
GtkWidget* openDialog = nullptr;
}  // namespace

bool showPermissionPrompt(backend::Unavailable why) {
    if (!gdk_display_get_default()) return false;
    if (openDialog) {
        gtk_window_present(GTK_WINDOW(openDialog));
        return true;
    }
    const char* detail =
        why == backend::Unavailable::waylandWithoutHelper
            ? "Wayland のセッションでは、ぽろりんかんはまだキーボードとポインターを止められません。"
              "X11（Xorg）のセッションでログインし直してから、もう一度「始める」を選んでください。"
            : "この X サーバーでは入力を止められません（XInput 2.2、XTest と X-Resource 1.2 が必要です）。";
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                               "この画面では入力を止められません");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail);
    gtk_window_set_title(GTK_WINDOW(dialog), "ぽろりんかん");
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { openDialog = nullptr; }), nullptr);
    openDialog = dialog;
    gtk_widget_show(dialog);
    return true;
}

}  // namespace platform::gtk
