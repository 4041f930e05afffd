#pragma once
// The application in front, bringing it back, and synthesised keystrokes.
#include <optional>

#include "lib/state.h"
#include "platform/result.h"

namespace lorvi {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The application in front right now (not one of ours), or none.
  virtual std::optional<FrontApp> frontmost() = 0;
  // Brings the application back to the front with keyboard focus.
  virtual Status activate(const FrontApp& app) = 0;
  // Releases modifiers still held and sends the paste keystroke (Ctrl+V).
  virtual Status send_paste() = 0;
  // Whether synthesised keystrokes can be sent at all (XTest present).
  virtual bool can_paste() = 0;
  // The computer's name for desktop_info.
  virtual std::string computer_name() = 0;
};

}  // namespace lorvi
