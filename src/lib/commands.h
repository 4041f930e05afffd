#pragma once
#include <string_view>

#include "lib/app.h"

namespace lorvi {

// Routes a page's command to its body; replies exactly once.
void dispatch_command(App& app, std::string_view label, std::string_view name, std::string_view args_json,
                      CommandReply reply);

}  // namespace lorvi
