#include "app/tray.h"

#include "app/prefs.h"
#include "quickpick/quick_pick.h"
#include "update/check.h"

namespace lorvi {

bool window_by_label(App& app, std::string_view label) { return app.shell().has_window(label); }

void show_main_window(App& app) {
  if (!window_by_label(app, "main")) return;
  Shell& shell = app.shell();
  // Each step's error is dropped; off the main thread each is queued in order.
  shell.show("main");
  shell.unminimize("main");
  shell.focus("main");
}

void hide_main_on_close(App& app, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  event.prevent_close = true;
  app.shell().hide("main");
}

void set_tray_mark(App& app, const TrayItemHandle& item, bool checked) {
  if (!item) return;
  State& state = state_lookup(app);
  state.marks_being_set.fetch_add(1);
  // A failure to set the mark is dropped.
  (void)item->set_checked(checked);
  state.marks_being_set.fetch_sub(1);
}

static bool login_enabled(LoginItem* login) {
  if (!login) return false;
  auto r = login->is_enabled();
  return r.ok() && r.value();
}

void sync_login_mark(App& app) {
  TrayItemHandle item = state_lookup(app).login_item.get();
  set_tray_mark(app, item, login_enabled(app.services.login_item));
}

// Acts on the service's state, not on the mark, and leaves the mark showing
// what the service reports afterwards.
static void toggle_login_item(App& app, const TrayItemHandle& item) {
  LoginItem* login = app.services.login_item;
  if (!login) return;
  auto now = login->is_enabled();
  if (!now.ok() || !now.value())
    login->enable();
  else
    login->disable();
  set_tray_mark(app, item, login_enabled(login));
}

void handle_tray_menu(App& app, const std::string& id, const TrayItemHandle& login_item) {
  // The run GTK starts when the program sets a check mark is no choice of the
  // user's: acting on it would undo the change (and, with a lock held, freeze).
  if ((id == "pause" || id == "login") && state_lookup(app).marks_being_set.load() > 0) return;
  if (id == "open") {
    show_main_window(app);
  } else if (id == "pick") {
    toggle_quick_pick(app);
  } else if (id == "pause") {
    set_paused(app, !state_lookup(app).capture_paused.load());
  } else if (id == "login") {
    toggle_login_item(app, login_item);
  } else if (id == "update") {
    State& state = state_lookup(app);
    bool pending = state.pending_update.with([](auto& p) { return p.has_value(); });
    if (pending) {
      restart_to_update(app);
    } else if (state.available_update.get()) {
      open_product_site(app);
    } else {
      App* a = &app;
      app.runtime().spawn([a] { check_for_updates(*a, true); });
    }
  } else if (id == "quit") {
    app.shell().exit(0);
  }
}

void handle_tray_click(App& app, const TrayClickEvent& event) {
  if (event.kind == TrayClickEvent::Kind::Click && event.button == TrayClickEvent::Button::Left &&
      event.state == TrayClickEvent::State::Up)
    show_main_window(app);
}

}  // namespace lorvi
