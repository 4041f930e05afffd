/*
 * In-memory Shell and tray items for tests. Windows are flag records keyed by label under m_,
 * window operations and emitted events are logged, and create_tray builds one FakeTrayItem per
 * menu entry, each wired to the tray's on_menu handler. Item and window-event handlers are copied
 * under a lock and run after it is released, so they may call back into the shell or item.
 */
#include "platform/fake/fake_shell.h"

namespace lorvi {

Status FakeTrayItem::set_text(const std::string& text) {
  std::lock_guard g(m_);
  item_.text = text;
  return {};
}
Status FakeTrayItem::set_checked(bool checked) {
  bool changed;
  {
    std::lock_guard g(m_);
    // Only a check item whose mark really changes runs its handler; setting the same mark, or any
    // mark on a plain item, runs nothing.
    changed = item_.kind == TrayItemSpec::Kind::Check && item_.checked != checked;
    item_.checked = checked;
  }
  if (changed) activate();
  return {};
}
void FakeTrayItem::choose() {
  {
    std::lock_guard g(m_);
    // The mark turns over before the handler runs, so the handler sees the new state; a plain item
    // only runs the handler.
    if (item_.kind == TrayItemSpec::Kind::Check) item_.checked = !item_.checked;
  }
  activate();
}
void FakeTrayItem::set_on_activate(Activate on_activate) {
  std::lock_guard g(m_);
  on_activate_ = std::move(on_activate);
}
void FakeTrayItem::activate() {
  Activate on;
  std::string id;
  {
    std::lock_guard g(m_);
    on = on_activate_;
    id = item_.id;
  }
  if (on) on(id);
}
std::string FakeTrayItem::text() const {
  std::lock_guard g(m_);
  return item_.text;
}
bool FakeTrayItem::checked() const {
  std::lock_guard g(m_);
  return item_.checked;
}
TrayItemSpec FakeTrayItem::item() const {
  std::lock_guard g(m_);
  return item_;
}

FakeShell::FakeShell() {
  // Distinct nonzero ids, since zero is what native_window_id answers for an unknown label.
  windows_["main"].native_id = 0x100001;
  windows_["pick"].native_id = 0x200001;
}

bool FakeShell::has_window(std::string_view label) {
  std::lock_guard g(m_);
  return windows_.find(label) != windows_.end();
}

// Each generated operation fails with "window not found" for an unknown label and logs nothing
// then; otherwise it logs "<name> <label>" before applying body.
#define FAKE_WINDOW_OP(name, body)                              \
  Status FakeShell::name(std::string_view label) {              \
    std::lock_guard g(m_);                                      \
    auto it = windows_.find(label);                             \
    if (it == windows_.end()) return Error{"window not found"}; \
    ops_.push_back(std::string(#name " ") + std::string(label)); \
    FakeWindow& w = it->second;                                 \
    body;                                                       \
    return {};                                                  \
  }
// Hiding also drops the focus; center changes no flag and is only logged.
FAKE_WINDOW_OP(show, w.visible = true)
FAKE_WINDOW_OP(hide, w.visible = false; w.focused = false)
FAKE_WINDOW_OP(focus, w.focused = true)
FAKE_WINDOW_OP(unminimize, w.minimized = false)
FAKE_WINDOW_OP(center, (void)w)
#undef FAKE_WINDOW_OP

Result<bool> FakeShell::is_visible(std::string_view label) {
  std::lock_guard g(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Error{"window not found"};
  return it->second.visible;
}

void FakeShell::on_window_event(std::string_view label, WindowEventHandler handler) {
  std::lock_guard g(m_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.handler = std::move(handler);
}

uint64_t FakeShell::native_window_id(std::string_view label) {
  std::lock_guard g(m_);
  auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.native_id;
}

void FakeShell::emit(std::string_view event, std::string payload_json, std::string_view target_label) {
  std::lock_guard g(m_);
  emitted_.push_back({std::string(event), std::move(payload_json), std::string(target_label)});
}

Result<std::vector<TrayItemHandle>> FakeShell::create_tray(const TraySpec& desc, const std::vector<TrayItemSpec>& menu) {
  // Checked before the lock and before any state changes, so a failing call leaves the earlier
  // tray and items in place.
  if (!fail_tray.ok()) return Error{fail_tray.error()};
  std::lock_guard g(m_);
  tray_ = desc;
  menu_ = menu;
  tray_created_ = true;
  std::vector<TrayItemHandle> handles;
  // Each call replaces the item list, so tray_item and choose only find items of the latest tray;
  // older handles stay alive for whoever holds them.
  items_.clear();
  for (auto& s : menu) {
    auto item = std::make_shared<FakeTrayItem>(s, desc.on_menu);
    items_.push_back(item);
    handles.push_back(item);
  }
  return handles;
}

void FakeShell::exit(int status) {
  std::lock_guard g(m_);
  exit_status_ = status;
}

void FakeShell::close_windows_for_exit() {
  std::lock_guard g(m_);
  ops_.push_back("close windows for exit");
  // Afterwards every window operation fails and native_window_id answers 0.
  windows_.clear();
}

void FakeShell::remove_window(const std::string& label) {
  std::lock_guard g(m_);
  windows_.erase(label);
}

bool FakeShell::send_window_event(const std::string& label, WindowEvent::Kind kind) {
  WindowEventHandler h;
  {
    std::lock_guard g(m_);
    auto it = windows_.find(label);
    // An unknown label runs no handler and reports the close as not prevented.
    if (it == windows_.end()) return false;
    h = it->second.handler;
  }
  WindowEvent e;
  e.kind = kind;
  if (h) h(e);
  // An unprevented close removes the window, so later operations on that label fail.
  if (kind == WindowEvent::Kind::CloseRequested && !e.prevent_close) remove_window(label);
  return e.prevent_close;
}

FakeShell::FakeWindow FakeShell::window(const std::string& label) {
  std::lock_guard g(m_);
  // operator[] inserts a default hidden window with native id 0 when the label is unknown, so
  // asking for one adds it.
  return windows_[label];
}
std::vector<FakeShell::Emitted> FakeShell::emitted() {
  std::lock_guard g(m_);
  return emitted_;
}
std::vector<std::string> FakeShell::ops() {
  std::lock_guard g(m_);
  return ops_;
}
std::shared_ptr<FakeTrayItem> FakeShell::tray_item(const std::string& id) {
  std::lock_guard g(m_);
  // First match by id, or nullptr before any tray exists or for an unknown id.
  for (auto& i : items_)
    if (i->id() == id) return i;
  return nullptr;
}
void FakeShell::choose(const std::string& id) {
  auto item = tray_item(id);
  if (item) item->choose();
}
TraySpec FakeShell::tray_spec() {
  std::lock_guard g(m_);
  return tray_;
}
bool FakeShell::tray_created() {
  std::lock_guard g(m_);
  return tray_created_;
}
std::vector<TrayItemSpec> FakeShell::tray_menu() {
  std::lock_guard g(m_);
  return menu_;
}
std::optional<int> FakeShell::exit_status() {
  std::lock_guard g(m_);
  return exit_status_;
}

}  // namespace lorvi
