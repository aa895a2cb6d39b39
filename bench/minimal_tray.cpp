// SPDX-License-Identifier: MIT
// The reference tray program: GTK, an AppIndicator with a themed icon and a
// small menu, nothing else. It links the same libraries as kivora.
// With --tick SECONDS it also wakes 30 times a second, does nothing, prints
// "ticking" and, SECONDS later, "done", and quits: the floor of what a
// program woken at a curtain's frame rate costs.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // As kivora makes its own: app_indicator_new is deprecated from 0.5.93
    // on, and warns on standard error.
    auto* indicator = APP_INDICATOR(g_object_new(APP_INDICATOR_TYPE, "id", "minimal-tray", "category", "ApplicationStatus",
                                                 "icon-name", "dialog-information", nullptr));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    GtkWidget* menu = gtk_menu_new();
    for (const char* label : {"One", "Two", "Quit"}) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    if (argc == 3 && std::strcmp(argv[1], "--tick") == 0) {
        g_timeout_add(33, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        g_timeout_add(static_cast<guint>(std::atof(argv[2]) * 1000), [](gpointer) -> gboolean {
            std::printf("done\n");
            std::fflush(stdout);
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
        std::printf("ticking\n");
        std::fflush(stdout);
    }
    gtk_main();
    return 0;
}
