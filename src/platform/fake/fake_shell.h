#pragma once
// In-memory shell for tests: windows are flags, events and window operations are
// recorded, main-thread work runs at once on the caller's thread.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace lorvi {

// A menu item as GTK keeps one: a check item whose mark changes is activated,
// whoever changed it, so setting a mark runs the item's handler at once, on the
// caller's thread, before set_checked returns.
class FakeTrayItem : public TrayItem {
 public:
  using Activate = std::function<void(const std::string& id)>;
  FakeTrayItem(TrayItemSpec desc, Activate on_activate = {})
      : item_(std::move(desc)), on_activate_(std::move(on_activate)) {}
  Status set_text(const std::string& text) override;
  Status set_checked(bool checked) override;
  std::string id() const override { return item_.id; }
  std::string text() const;
  bool checked() const;
  TrayItemSpec item() const;
  // The user's choice of the item: a check item's mark turns over, then the
  // handler runs, as a click does in GTK.
  void choose();
  void set_on_activate(Activate on_activate);

 private:
  void activate();
  mutable std::mutex m_;
  TrayItemSpec item_;
  Activate on_activate_;
};

class FakeShell : public Shell {
 public:
  struct Emitted {
    std::string event, payload, target;
  };
  struct FakeWindow {
    bool visible = false, focused = false, minimized = false;
    WindowEventHandler handler;
    uint64_t native_id = 0;
  };

  FakeShell();  // windows "main" and "pick", hidden
  bool has_window(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status center(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  void on_window_event(std::string_view label, WindowEventHandler handler) override;
  uint64_t native_window_id(std::string_view label) override;
  void emit(std::string_view event, std::string payload_json, std::string_view target_label = {}) override;
  Result<std::vector<TrayItemHandle>> create_tray(const TraySpec& desc, const std::vector<TrayItemSpec>& menu) override;
  bool on_main_thread() const override { return true; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void run_on_main_sync(std::function<void()> fn) override { fn(); }
  void exit(int status) override;
  void close_windows_for_exit() override;

  // test helpers
  void remove_window(const std::string& label);
  // Sends a window event; returns whether the close was prevented.
  bool send_window_event(const std::string& label, WindowEvent::Kind kind);
  FakeWindow window(const std::string& label);
  std::vector<Emitted> emitted();
  std::vector<std::string> ops();  // "show main", "hide pick", ...
  std::shared_ptr<FakeTrayItem> tray_item(const std::string& id);
  // The user chooses a menu item (see FakeTrayItem::choose).
  void choose(const std::string& id);
  TraySpec tray_spec();
  bool tray_created();
  std::vector<TrayItemSpec> tray_menu();
  std::optional<int> exit_status();

  Status fail_tray;  // set to an error to make create_tray fail

 private:
  std::mutex m_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> ops_;
  std::vector<std::shared_ptr<FakeTrayItem>> items_;
  std::vector<TrayItemSpec> menu_;
  TraySpec tray_;
  bool tray_created_ = false;
  std::optional<int> exit_status_;
};

}  // namespace lorvi
