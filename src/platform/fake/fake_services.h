#pragma once
// In-memory services for tests.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pasteboard.h"
#include "platform/runtime.h"
#include "platform/services.h"

namespace lorvi {

// Runs tasks at once on the caller's thread.
class InlineRuntime : public Runtime {
 public:
  void spawn(std::function<void()> task) override { task(); }
  std::future<void> spawn_blocking(std::function<void()> fn) override;
};

class FakeShortcut : public GlobalShortcut {
 public:
  void set_handler(std::function<void(KeyState)> handler) override { handler_ = std::move(handler); }
  Status unregister_all() override;
  Status register_shortcut(const std::string& accelerator) override;
  void press();  // calls the handler with Pressed then Released
  std::vector<std::string> taken;     // accelerators another app holds
  std::vector<std::string> invalid;   // accelerators that do not parse
  std::string registered;             // empty: none
  std::vector<std::string> calls;
  std::function<void(KeyState)> handler_;
};

class FakeLoginItem : public LoginItem {
 public:
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;
  bool enabled = false;
  bool fail_query = false, fail_change = false;
};

class FakeOpener : public Opener {
 public:
  Status open(const std::string& url) override;
  std::vector<std::string> opened;
  bool fail = false;
};

// Like the X11 one: a wait wakes as soon as the content changes and times out otherwise.
class FakePasteboard : public Pasteboard {
 public:
  int64_t change_count() override;
  int64_t wait_for_change(int64_t seen, std::chrono::milliseconds timeout) override;
  std::vector<std::string> read_types(ReadDeadline deadline) override;
  ClipboardData read_data(const std::string& type, size_t max_bytes, ReadDeadline deadline) override;
  Status write_text(const std::string& text) override;
  Status write_image_rgba(const std::vector<uint8_t>& rgba, int width, int height) override;

  // test helpers: replace the content as another application would
  void set_content(std::map<std::string, std::vector<uint8_t>> items);
  void set_text(const std::string& text);
  std::mutex m;
  std::condition_variable changed;  // notified whenever count moves
  int64_t count = 0;
  std::map<std::string, std::vector<uint8_t>> items;
  std::vector<uint8_t> last_image;
  int last_w = 0, last_h = 0;
  bool fail_writes = false;
  // Reads of these types end so, as an owner that stalls would make them end.
  std::map<std::string, ReadOutcome> outcomes;
  // Each read_data: the type and the limit asked for.
  std::vector<std::pair<std::string, size_t>> reads;
};

}  // namespace lorvi

namespace lorvi {
// Keeps spawned tasks without running them (tasks such as the update loop run
// forever); run_all() runs what has been queued so far.
class DeferredRuntime : public Runtime {
 public:
  void spawn(std::function<void()> task) override {
    std::lock_guard g(m_);
    tasks_.push_back(std::move(task));
  }
  std::future<void> spawn_blocking(std::function<void()> fn) override { return inline_.spawn_blocking(std::move(fn)); }
  size_t pending() {
    std::lock_guard g(m_);
    return tasks_.size();
  }
  void run_all() {
    std::vector<std::function<void()>> t;
    {
      std::lock_guard g(m_);
      t.swap(tasks_);
    }
    for (auto& f : t) f();
  }

 private:
  std::mutex m_;
  std::vector<std::function<void()>> tasks_;
  InlineRuntime inline_;
};
}  // namespace lorvi
