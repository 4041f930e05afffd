// Backends not built yet answer with nothing; each moves to its own file.
#include "platform/linux/factories.h"

namespace lorvi {
std::unique_ptr<GlobalShortcut> make_x11_shortcut() { return nullptr; }
std::unique_ptr<LoginItem> make_xdg_login_item() { return nullptr; }
std::unique_ptr<Opener> make_xdg_opener() { return nullptr; }
}  // namespace lorvi
