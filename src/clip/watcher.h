#pragma once
#include "lib/app.h"

namespace lorvi {

// Watches the clipboard forever on the calling thread and emits lorvi://clip to main.
void clipboard_watcher(App& app);

}  // namespace lorvi
