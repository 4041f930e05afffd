#pragma once
// Small platform services used by the commands and the setup hook.
#include <functional>
#include <string>

#include "platform/result.h"

namespace lorvi {

// Global shortcut: one registered shortcut at a time, one handler for all.
class GlobalShortcut {
 public:
  enum class KeyState { Pressed, Released };
  virtual ~GlobalShortcut() = default;
  // Called once at start-up with the single handler (pressed and released).
  virtual void set_handler(std::function<void(KeyState)> handler) = 0;
  virtual Status unregister_all() = 0;
  // Fails with an error text when the accelerator cannot be parsed or is taken.
  virtual Status register_shortcut(const std::string& accelerator) = 0;
};

// Per-user login item that starts the program with "--hidden".
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// Opens a URL with the system's opener (xdg-open); never waits for it.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open(const std::string& url) = 0;
};

}  // namespace lorvi
