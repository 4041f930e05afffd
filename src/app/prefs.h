#pragma once
// The user's native preferences, kept in prefs.json in the configuration directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
// config_dir/prefs.json, or none when there is no configuration directory.
std::optional<std::filesystem::path> prefs_path(const std::filesystem::path& config_dir);
// The saved preferences, or the defaults as a whole for anything unusable:
// also when prefs.json is not a regular file (a directory, a FIFO, a device),
// which is then not read, and nothing waits for it.
Prefs load_prefs(const std::filesystem::path& config_dir);
// Reads the text of prefs.json: the object {"paused": bool, "hotkey": string}
// (other keys skipped, none given twice) or the array [paused, hotkey]; none
// for anything else.
std::optional<Prefs> parse_prefs(std::string_view text);
// Exact bytes: two-space indent, no final newline.
std::string prefs_json(const Prefs& prefs);
// The compact form sent with lorvi://prefs.
std::string prefs_event_json(const Prefs& prefs);
// Replaces prefs.json whole (temporary file, then rename), so a crash or a full
// disk never leaves a cut-off file behind. Fails, leaving it be, when something
// other than a regular file stands in its place.
Status save_prefs(const std::filesystem::path& config_dir, const Prefs& prefs);
// Flag, prefs, save, tray check mark, then lorvi://prefs to every page.
void set_paused(App& app, bool paused);

}  // namespace lorvi
