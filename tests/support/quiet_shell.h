#pragma once
// A shell for tests and benchmarks that run the real X11 backends: every
// window operation succeeds and does nothing, events go nowhere, and
// main-thread work runs at once on the caller's thread. Subclasses override
// what they watch (emit, native_window_id, ...).
#include "platform/shell.h"

namespace lorvi::test {

class QuietShell : public Shell {
 public:
  bool has_window(std::string_view) override { return true; }
  lorvi::Status show(std::string_view) override { return {}; }
  lorvi::Status hide(std::string_view) override { return {}; }
  lorvi::Status focus(std::string_view) override { return {}; }
  lorvi::Status unminimize(std::string_view) override { return {}; }
  lorvi::Status center(std::string_view) override { return {}; }
  Result<bool> is_visible(std::string_view) override { return false; }
  void on_window_event(std::string_view, WindowEventHandler) override {}
  void emit(std::string_view, std::string, std::string_view) override {}
  Result<std::vector<TrayItemHandle>> create_tray(const TraySpec&, const std::vector<TrayItemSpec>&) override {
    return Error{"no tray"};
  }
  bool on_main_thread() const override { return true; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void run_on_main_sync(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
};

}  // namespace lorvi::test
