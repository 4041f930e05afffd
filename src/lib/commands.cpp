// Placeholder until the command handler lands.
#include "lib/commands.h"

#include <string>

namespace lorvi {
void dispatch_command(App&, std::string_view, std::string_view name, std::string_view, CommandReply reply) {
  reply(false, "Command " + std::string(name) + " not found");
}
}  // namespace lorvi
