#pragma once
// In-memory desktop for tests: the application in front is a field, activation
// and keystrokes are recorded.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace lorvi {

class FakeDesktop : public Desktop {
 public:
  std::optional<FrontApp> frontmost() override;
  Status activate(const FrontApp& app) override;
  Status send_paste() override;
  bool focus_within(uint64_t window) override;
  bool can_paste() override;
  std::string computer_name() override;

  // test helpers
  std::vector<std::string> calls();  // "frontmost", "activate <pid>", "paste"

  std::mutex m;
  std::optional<FrontApp> front;   // what frontmost() answers
  std::vector<uint64_t> gone;      // windows whose application has quit
  bool fail_paste = false;         // send_paste fails
  bool xtest = true;               // can_paste
  uint64_t focused_window = 0;     // where the keyboard focus really is
  std::string name = "test-host";
  std::vector<FrontApp> activated;
  int pastes = 0;
  // Called (outside the lock) at every activate and send_paste, with the call's
  // name, so a test can look at the rest of the world at that moment.
  std::function<void(const std::string&)> on_call;

 private:
  std::vector<std::string> calls_;
};

}  // namespace lorvi
