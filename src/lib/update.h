#pragma once
#include "lib/app.h"

namespace lorvi {

// First check after 60 s, then every 6 hours. Runs forever as a task.
void update_check_loop(App& app);
// One check; user_started shows progress in the tray item.
void check_for_updates(App& app, bool user_started);
// Installs the pending update and relaunches; runs on the main thread.
Status restart_to_update(App& app);

}  // namespace lorvi
