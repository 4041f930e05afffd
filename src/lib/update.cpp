// Placeholder bodies until self-update lands.
#include "lib/update.h"

namespace lorvi {
void update_check_loop(App&) {}
void check_for_updates(App&, bool) {}
Status restart_to_update(App&) { return Error{"no update"}; }
}  // namespace lorvi
