// Placeholder bodies until Quick Pick and paste land.
#include "lib/quick_pick.h"

namespace lorvi {
// Only a press toggles; a release does nothing.
void handle_hotkey(App& app, GlobalShortcut::KeyState state) {
  if (state == GlobalShortcut::KeyState::Pressed) toggle_quick_pick(app);
}
void toggle_quick_pick(App& app) {
  auto v = app.shell().is_visible("pick");
  if (v.ok() && v.value()) {
    app.shell().hide("pick");
    return;
  }
  app.shell().center("pick");
  app.shell().show("pick");
  app.shell().focus("pick");
  app.shell().emit("lorvi://pick-open", "null", "pick");
}
// Any loss of focus hides pick.
void hide_pick_on_blur(App& app, WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::FocusLost) app.shell().hide("pick");
}
void pick_paste(App& app, std::string_view, CommandReply reply) { reply(false, "not available yet"); }
}  // namespace lorvi
