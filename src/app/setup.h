#pragma once
#include <string>
#include <vector>

#include "app/app.h"

namespace lorvi {

// The setup hook: runs once on the first turn of the event loop.
Status setup_app(App& app);
// True when an argument equals "--hidden" exactly.
bool launched_hidden(const std::vector<std::string>& args);
// The tray menu of the setup hook, in menu order, with the given check marks.
std::vector<TrayItemSpec> tray_menu_items(bool paused, bool login_enabled);

}  // namespace lorvi
