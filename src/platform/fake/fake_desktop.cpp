/*
 * Test double for Desktop whose answers come from public fields; frontmost, activate and
 * send_paste are logged to calls_ in order, all under the mutex m.
 */
#include "platform/fake/fake_desktop.h"

#include <algorithm>

namespace lorvi {

std::optional<FrontApp> FakeDesktop::frontmost() {
  std::lock_guard g(m);
  calls_.push_back("frontmost");
  return front;
}

Status FakeDesktop::activate(const FrontApp& app) {
  std::function<void(const std::string&)> hook;
  Status result;
  {
    std::lock_guard g(m);
    calls_.push_back("activate " + std::to_string(app.pid));
    // Copied under the lock and called only after it is released, so the hook can itself lock m to
    // read front, activated or pastes without deadlocking.
    hook = on_call;
    if (std::find(gone.begin(), gone.end(), app.window) != gone.end()) result = Error{"the window is gone"};
    else activated.push_back(app);
  }
  if (hook) hook("activate");
  return result;
}

Status FakeDesktop::send_paste() {
  std::function<void(const std::string&)> hook;
  Status result;
  {
    std::lock_guard g(m);
    calls_.push_back("paste");
    hook = on_call;
    if (fail_paste) result = Error{"the keystroke could not be sent"};
    else ++pastes;
  }
  if (hook) hook("paste");
  return result;
}

bool FakeDesktop::focus_within(uint64_t window) {
  std::lock_guard g(m);
  // A zero window is never focused, so the default focused_window of 0 means the focus rests
  // nowhere.
  return window && focused_window == window;
}

bool FakeDesktop::can_paste() {
  std::lock_guard g(m);
  return xtest;
}

std::string FakeDesktop::computer_name() {
  std::lock_guard g(m);
  return name;
}

std::vector<std::string> FakeDesktop::calls() {
  std::lock_guard g(m);
  return calls_;
}

}  // namespace lorvi
