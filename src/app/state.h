#pragma once
// The one shared native record. Each locked member has its own lock and no code
// holds two of them at once, nor any of them while it calls the shell, the tray
// or a page: take a copy under the lock, release it, then call.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/locked.h"
#include "app/prefs.h"
#include "platform/shell.h"

namespace lorvi {

// The application that was in front when Quick Pick opened. On X11 the window
// is what gets re-activated; the process id is kept for the record.
struct FrontApp {
  int32_t pid = 0;
  uint64_t window = 0;
  bool operator==(const FrontApp&) const = default;
};

// An update found by a check: its description and the downloaded package.
struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

struct PendingUpdate {
  UpdateInfo info;
  std::vector<uint8_t> bytes;
};

struct State {
  Locked<std::optional<FrontApp>> previous_app;
  Locked<Prefs> prefs;
  Locked<TrayItemHandle> pause_item;
  Locked<TrayItemHandle> login_item;
  Locked<TrayItemHandle> update_item;
  Locked<std::optional<PendingUpdate>> pending_update;
  // The version a check found newer when this copy cannot install it itself
  // (it does not run from its own installed tree, or the user cannot replace
  // that tree): the tray item names it and opens the product's site instead.
  Locked<std::optional<std::string>> available_update;

  std::atomic<int64_t> own_change_count{0};
  std::atomic<bool> capture_paused{false};
  std::atomic<bool> update_check_running{false};
  // Whether the hotkey is held down (main thread only): the presses that
  // auto-repeat sends while it is held must not toggle Quick Pick again.
  std::atomic<bool> hotkey_held{false};
  // Check marks the program is setting right now (main thread only). GTK runs
  // a check item's handler when its mark changes, whoever changed it; while
  // this is above zero that run is the program's own and is ignored.
  std::atomic<int> marks_being_set{0};
};

}  // namespace lorvi
