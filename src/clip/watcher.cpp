// Placeholder until the clipboard watcher lands.
#include "clip/watcher.h"

namespace lorvi {
void clipboard_watcher(App&) {}
}  // namespace lorvi
