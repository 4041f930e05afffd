/*
 * Test doubles for the runtime, global shortcut, login item, opener and pasteboard, each keeping
 * its state in public fields a test sets and inspects. The pasteboard guards its content with m
 * and moves count on each change, waking wait_for_change through the condition variable.
 */
#include "platform/fake/fake_services.h"

namespace lorvi {

// Runs fn to completion on the caller's thread, so the returned future is already ready; an
// exception thrown by fn is stored and rethrown by get().
std::future<void> InlineRuntime::spawn_blocking(std::function<void()> fn) {
  std::promise<void> p;
  try {
    fn();
    p.set_value();
  } catch (...) {
    p.set_exception(std::current_exception());
  }
  return p.get_future();
}

Status FakeShortcut::unregister_all() {
  calls.push_back("unregister_all");
  registered.clear();
  return {};
}

Status FakeShortcut::register_shortcut(const std::string& accelerator) {
  calls.push_back("register " + accelerator);
  // invalid is checked before taken, so an accelerator in both lists reports invalid; on either
  // failure the previous registration stays.
  for (auto& a : invalid)
    if (a == accelerator) return Error{"invalid accelerator"};
  for (auto& a : taken)
    if (a == accelerator) return Error{"taken"};
  registered = accelerator;
  return {};
}

void FakeShortcut::press() {
  if (handler_) {
    handler_(KeyState::Pressed);
    handler_(KeyState::Released);
  }
}

Result<bool> FakeLoginItem::is_enabled() {
  if (fail_query) return Error{"login item unavailable"};
  return enabled;
}
Status FakeLoginItem::enable() {
  if (fail_change) return Error{"cannot enable"};
  enabled = true;
  return {};
}
Status FakeLoginItem::disable() {
  if (fail_change) return Error{"cannot disable"};
  enabled = false;
  return {};
}

Status FakeOpener::open(const std::string& url) {
  if (fail) return Error{"cannot open"};
  opened.push_back(url);
  return {};
}

int64_t FakePasteboard::change_count() {
  std::lock_guard g(m);
  return count;
}
int64_t FakePasteboard::wait_for_change(int64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock g(m);
  // The predicate returns at once if count already differs from seen and ignores spurious wakeups;
  // on timeout the returned count equals seen.
  changed.wait_for(g, timeout, [&] { return count != seen; });
  return count;
}
std::vector<std::string> FakePasteboard::read_types(ReadDeadline) {
  std::lock_guard g(m);
  std::vector<std::string> t;
  for (auto& [k, v] : items) t.push_back(k);
  return t;
}
ClipboardData FakePasteboard::read_data(const std::string& type, size_t max_bytes, ReadDeadline) {
  std::lock_guard g(m);
  reads.emplace_back(type, max_bytes);
  // A forced outcome wins over stored content and carries no bytes; the read is still logged
  // above.
  if (auto forced = outcomes.find(type); forced != outcomes.end()) return {forced->second, {}};
  auto it = items.find(type);
  if (it == items.end()) return {};
  // The limit is inclusive: 10 bytes with max_bytes 10 read Ok, with max_bytes 9 they are
  // TooLarge.
  if (it->second.size() > max_bytes) return {ReadOutcome::TooLarge, {}};
  return {ReadOutcome::Ok, it->second};
}
Status FakePasteboard::write_text(const std::string& text) {
  std::lock_guard g(m);
  if (fail_writes) return Error{"clipboard unavailable"};
  items = {{"UTF8_STRING", std::vector<uint8_t>(text.begin(), text.end())}};
  ++count;
  changed.notify_all();
  return {};
}
Status FakePasteboard::write_image_rgba(const std::vector<uint8_t>& rgba, int width, int height) {
  std::lock_guard g(m);
  if (fail_writes) return Error{"clipboard unavailable"};
  // The advertised type holds no bytes; the pixels and size are kept in last_image, last_w and
  // last_h.
  items = {{"image/png", {}}};
  last_image = rgba;
  last_w = width;
  last_h = height;
  ++count;
  changed.notify_all();
  return {};
}
void FakePasteboard::set_content(std::map<std::string, std::vector<uint8_t>> new_items) {
  std::lock_guard g(m);
  items = std::move(new_items);
  ++count;
  changed.notify_all();
}
void FakePasteboard::set_text(const std::string& text) {
  set_content({{"TARGETS", {}}, {"UTF8_STRING", std::vector<uint8_t>(text.begin(), text.end())}});
}

}  // namespace lorvi
