#pragma once
#include <string>

#include "app/app.h"

namespace lorvi {

// Parses the accelerator, unregisters every shortcut and registers the new one
// on the main thread. Error texts are the user-facing ones:
// "Lorvi can't use {} as a shortcut" (does not parse; nothing changed) and
// "{} is taken by another app" (refused; no shortcut is registered then).
Status register_hotkey(App& app, const std::string& accelerator);

std::string cant_use_text(const std::string& accelerator);
std::string taken_text(const std::string& accelerator);

}  // namespace lorvi
