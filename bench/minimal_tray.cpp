// The reference tray program: GTK, an AppIndicator with a themed icon and a
// small menu, nothing else. It links the same libraries as kivora.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <initializer_list>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    AppIndicator* indicator = app_indicator_new("minimal-tray", "dialog-information", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    GtkWidget* menu = gtk_menu_new();
    for (const char* label : {"One", "Two", "Quit"}) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    gtk_main();
    return 0;
}
