#pragma once
#include <string>
#include <string_view>

#include "app/app.h"

namespace lorvi {

void handle_tray_menu(App& app, const std::string& id, const TrayItemHandle& login_item);
void handle_tray_click(App& app, const TrayClickEvent& event);
// Close request of main: cancelled, main hidden.
void hide_main_on_close(App& app, WindowEvent& event);
// Show, unminimise and focus main; errors dropped; queued when off the main thread.
void show_main_window(App& app);
// Sets a check item's mark as the program's own change: the handler run that
// GTK starts for it does nothing. No state lock may be held by the caller.
void set_tray_mark(App& app, const TrayItemHandle& item, bool checked);
// The login item's mark from the login-item service (an error counts as off).
void sync_login_mark(App& app);
// Whether a window with that label exists.
bool window_by_label(App& app, std::string_view label);

}  // namespace lorvi
