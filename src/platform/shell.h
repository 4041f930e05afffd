#pragma once
// The webview application shell as the program sees it: windows by label,
// the page's command channel, events, the tray, the main-thread queue and exit.
// The Linux backend is GTK + WebKitGTK; the fake records calls for tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace lorvi {

// What a window event handler is told. Setting prevent_close on a CloseRequested
// event keeps the window alive.
struct WindowEvent {
  enum class Kind { CloseRequested, Focused, FocusLost, Other };
  Kind kind = Kind::Other;
  bool prevent_close = false;
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

// A command's answer: ok with JSON text, or an error text. Sent once.
using CommandReply = std::function<void(bool ok, std::string json_or_error)>;
// window label of the calling page (known by the shell, never told by the page),
// command name, arguments as JSON text, reply.
using CommandHandler =
    std::function<void(std::string_view label, std::string_view name, std::string_view args_json, CommandReply reply)>;

struct TrayItemSpec {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool checked = false;
};

// A live menu item: changing it changes what the user sees. Safe to call from any
// thread: off the main thread the change is queued and waited for.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual Status set_text(const std::string& text) = 0;
  virtual Status set_checked(bool checked) = 0;
  virtual std::string id() const = 0;
};
using TrayItemHandle = std::shared_ptr<TrayItem>;

struct TrayClickEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct TraySpec {
  std::string id;       // "lorvi"
  std::string tooltip;  // "Lorvi"
  std::vector<uint8_t> icon_rgba;  // 32 x 32 RGBA
  int icon_width = 32;
  int icon_height = 32;
  std::function<void(const std::string& menu_id)> on_menu;
  std::function<void(const TrayClickEvent&)> on_click;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- windows, by label. Off the main thread, show/hide/focus/unminimise/centre
  // are queued in order and not awaited; is_visible waits for the main thread.
  virtual bool has_window(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status center(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual void on_window_event(std::string_view label, WindowEventHandler handler) = 0;
  // X11 window id of a window (0 when unknown); the paste and Quick Pick code
  // needs it to tell our own windows from the application in front.
  virtual uint64_t native_window_id(std::string_view label) { (void)label; return 0; }

  // --- events to pages. An empty target means every page. Only pages that
  // listen for the name at that moment get it; nothing is queued.
  virtual void emit(std::string_view event, std::string payload_json, std::string_view target_label = {}) = 0;

  // --- tray
  virtual Result<std::vector<TrayItemHandle>> create_tray(const TraySpec& desc,
                                                          const std::vector<TrayItemSpec>& menu) = 0;

  // --- threads
  virtual bool on_main_thread() const = 0;
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Run fn on the main thread and wait for it (runs at once on the main thread).
  virtual void run_on_main_sync(std::function<void()> fn) = 0;

  // --- application
  virtual void set_accessory_policy() {}
  virtual void exit(int status) = 0;
  // The clean-up that ending the program runs, without leaving the loop: the
  // windows closed for good and their web processes given a moment to write
  // out what they hold. Called before a restart replaces the process; window
  // operations and events after it find no window.
  virtual void close_windows_for_exit() {}
};

}  // namespace lorvi
