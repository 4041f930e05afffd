// Placeholder until hotkey registration lands.
#include "lib/hotkey.h"

namespace lorvi {
Status register_hotkey(App& app, const std::string& accelerator) {
  if (!app.services.shortcut) return Error{"no shortcut service"};
  app.services.shortcut->unregister_all();
  return app.services.shortcut->register_shortcut(accelerator);
}
}  // namespace lorvi
