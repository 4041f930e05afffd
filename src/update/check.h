#pragma once
#include <string>
#include <vector>

#include "app/app.h"

namespace lorvi {

// First check after 60 s, then every 6 hours. Runs forever as a task.
void update_check_loop(App& app);
// One check; user_started shows progress in the tray item. A newer version is
// downloaded only by a copy that can replace itself; any other copy names it
// in the tray item ("Lorvi 0.2.0 Is Available").
void check_for_updates(App& app, bool user_started);
// The tray item chosen while it names a version this copy cannot install:
// the product's site opens.
void open_product_site(App& app);
// Installs the pending update and relaunches; runs on the main thread. Returns
// only when nothing was installed (an error saying why; nothing pending included).
Status restart_to_update(App& app);

// The checks of a downloaded archive, at download and again before installing:
// the minisign signature by the configured key, the manifest's version in the
// signed trusted comment, and an archive that can be unpacked safely.
Status verify_update(const App& app, const UpdateInfo& update, const std::vector<uint8_t>& bytes);

}  // namespace lorvi
