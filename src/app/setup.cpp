#include "app/setup.h"

#include <thread>

#include "clip/watcher.h"
#include "app/config.h"
#include "quickpick/hotkey.h"
#include "quickpick/quick_pick.h"
#include "app/tray.h"
#include "update/check.h"

namespace lorvi {

bool launched_hidden(const std::vector<std::string>& args) {
  for (auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

std::vector<TrayItemSpec> tray_menu_items(bool paused, bool login_enabled) {
  using K = TrayItemSpec::Kind;
  return {
      {K::Item, "open", "Open Lorvi", false},
      {K::Item, "pick", "Quick Pick", false},
      {K::Separator, "", "", false},
      {K::Check, "pause", "Pause Saving Clips", paused},
      {K::Check, "login", "Start at Login", login_enabled},
      {K::Separator, "", "", false},
      {K::Item, "update", "Check for Updates", false},
      {K::Item, "quit", "Quit Lorvi", false},
  };
}

Status setup_app(App& app) {
  State& state = state_lookup(app);
  Shell& shell = app.shell();

  // No taskbar or dock presence: the tray icon is the program's only one.
  shell.set_accessory_policy();

  // Saved preferences into State: first the flag, then the record.
  Prefs prefs = app.config_dir.empty() ? default_prefs() : load_prefs(app.config_dir);
  state.capture_paused = prefs.paused;
  state.prefs.set(prefs);

  // The saved hotkey, else the default; failures are silent and prefs keep the saved text.
  if (!register_hotkey(app, prefs.hotkey).ok()) register_hotkey(app, kDefaultHotkey);

  // The tray menu and icon; the items whose text or mark changes later are kept in State.
  bool login = false;
  if (app.services.login_item) {
    auto r = app.services.login_item->is_enabled();
    login = r.ok() && r.value();
  }
  if (app.config->icon_rgba.empty()) return Error{"app icon"};
  auto menu = tray_menu_items(prefs.paused, login);
  TraySpec tray;
  tray.id = "lorvi";
  tray.tooltip = "Lorvi";
  tray.icon_rgba = app.config->icon_rgba;
  tray.icon_width = app.config->icon_width;
  tray.icon_height = app.config->icon_height;
  App* a = &app;
  tray.on_menu = [a](const std::string& id) { handle_tray_menu(*a, id, state_lookup(*a).login_item.get()); };
  tray.on_click = [a](const TrayClickEvent& e) { handle_tray_click(*a, e); };
  auto items = shell.create_tray(tray, menu);
  if (!items.ok()) return Error{items.error()};
  for (auto& item : items.value()) {
    if (!item) continue;
    if (item->id() == "pause") state.pause_item.set(item);
    if (item->id() == "login") state.login_item.set(item);
  }
  for (auto& item : items.value()) {
    if (!item) continue;
    if (item->id() == "update") state.update_item.set(item);
  }

  // Window hooks; main shown unless started hidden.
  if (window_by_label(app, "main")) {
    shell.on_window_event("main", [a](WindowEvent& e) { hide_main_on_close(*a, e); });
    if (!launched_hidden(app.args)) shell.show("main");
  }
  if (window_by_label(app, "pick")) {
    shell.on_window_event("pick", [a](WindowEvent& e) { hide_pick_on_blur(*a, e); });
  }

  // The update loop, as a task nobody waits for.
  app.runtime().spawn([a] { update_check_loop(*a); });

  // The clipboard watcher on its own detached thread.
  std::thread([a] { clipboard_watcher(*a); }).detach();
  return {};
}

}  // namespace lorvi
