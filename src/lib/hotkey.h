#pragma once
#include <string>

#include "lib/app.h"

namespace lorvi {

// Unregisters every shortcut and registers the accelerator; error texts are the
// user-facing ones ("Lorvi can't use {} as a shortcut", "{} is taken by another app").
Status register_hotkey(App& app, const std::string& accelerator);

}  // namespace lorvi
