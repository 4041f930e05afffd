#pragma once
// The user's native preferences, kept in prefs.json in the configuration directory.
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace lorvi {

inline constexpr const char* kDefaultHotkey = "CommandOrControl+Shift+V";

struct Prefs {
  bool paused = false;
  std::string hotkey = kDefaultHotkey;
  bool operator==(const Prefs&) const = default;
};

struct App;

Prefs default_prefs();
// The saved preferences, or the defaults as a whole for anything unusable.
Prefs load_prefs(const std::filesystem::path& config_dir);
// Exact bytes: two-space indent, no final newline.
std::string prefs_json(const Prefs& prefs);
Status save_prefs(const std::filesystem::path& config_dir, const Prefs& prefs);
// Flag, prefs, save, tray check mark, then lorvi://prefs to every page.
void set_paused(App& app, bool paused);

}  // namespace lorvi
