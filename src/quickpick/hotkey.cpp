#include "quickpick/hotkey.h"

#include "quickpick/accelerator.h"

namespace lorvi {

std::string cant_use_text(const std::string& accelerator) {
  return "Lorvi can't use " + accelerator + " as a shortcut";
}

std::string taken_text(const std::string& accelerator) { return accelerator + " is taken by another app"; }

Status register_hotkey(App& app, const std::string& accelerator) {
  // Parse first: a text we can't read leaves the shortcut in force alone.
  if (!parse_accelerator(accelerator).ok()) return Error{cant_use_text(accelerator)};
  GlobalShortcut* service = app.services.shortcut;
  if (!service) return Error{taken_text(accelerator)};
  // Only one shortcut at a time; a failure to unregister changes nothing below.
  service->unregister_all();
  // The service does its work on the main thread and answers when done. What
  // it says about a refusal is not passed on.
  if (!service->register_shortcut(accelerator).ok()) return Error{taken_text(accelerator)};
  return {};
}

}  // namespace lorvi
