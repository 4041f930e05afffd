// Placeholder until preferences land.
#include "lib/prefs.h"

#include "lib/app.h"

namespace lorvi {
// Defaults are simply the default-constructed Prefs: not paused, hotkey kDefaultHotkey.
Prefs default_prefs() { return Prefs{}; }
Prefs load_prefs(const std::filesystem::path&) { return default_prefs(); }
// With the defaults this yields {, then the two-space lines "paused": false, and "hotkey":
// "CommandOrControl+Shift+V", then } with no newline after it.
std::string prefs_json(const Prefs& p) {
  return std::string("{\n  \"paused\": ") + (p.paused ? "true" : "false") + ",\n  \"hotkey\": \"" + p.hotkey + "\"\n}";
}
Status save_prefs(const std::filesystem::path&, const Prefs&) { return {}; }
// The atomic flag is set first, then the prefs and then the tray mark, each under its own lock,
// released before the next is taken.
void set_paused(App& app, bool paused) {
  State& s = state_lookup(app);
  s.capture_paused = paused;
  s.prefs.with([&](Prefs& p) { p.paused = paused; });
  s.pause_item.with([&](TrayItemHandle& h) {
    if (h) h->set_checked(paused);
  });
}
}  // namespace lorvi
