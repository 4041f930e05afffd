// Quick Pick timings on a real X server (run it under xvfb-run):
//   xvfb-run -a build/bench_quick_pick [runs] [path/to/lorvi]
// 1. pick_paste to the keystroke: the real X11 desktop backend re-activates a
//    window of this benchmark and types Ctrl+V into it; timed from the call to
//    the V key press arriving there (the 150 ms wait is part of it by design).
// 2. With a path to the program: the hotkey (Ctrl+Shift+V through XTest) to
//    the window "Lorvi Quick Pick" shown and holding the keyboard focus, then
//    the hotkey again to hide it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "quickpick/quick_pick.h"
#include "app/runtime.h"
#include "platform/desktop.h"
#include "platform/linux/factories.h"
#include "platform/shell.h"
#include "support/quiet_shell.h"
#include "support/xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

using namespace lorvi;
using Clock = std::chrono::steady_clock;

namespace {

// Has no Quick Pick window of its own to hide.
class WindowlessShell : public test::QuietShell {
 public:
  bool has_window(std::string_view) override { return false; }
};

// A clipboard that only counts: the benchmark is about the keystroke.
class CountingPasteboard : public Pasteboard {
 public:
  int64_t change_count() override { return count; }
  int64_t wait_for_change(int64_t, std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    return count;
  }
  std::vector<std::string> read_types(ReadDeadline) override { return {}; }
  ClipboardData read_data(const std::string&, size_t, ReadDeadline) override { return {}; }
  lorvi::Status write_text(const std::string&) override {
    ++count;
    return {};
  }
  lorvi::Status write_image_rgba(const std::vector<uint8_t>&, int, int) override {
    ++count;
    return {};
  }
  std::atomic<int64_t> count{0};
};

void print_figures(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s over %zu runs: min %.1f ms, median %.1f ms, max %.1f ms\n", what, ms.size(), ms.front(),
              ms[ms.size() / 2], ms.back());
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Waits for the V key press on w; false after two seconds.
bool wait_for_v(Display* d, Window w) {
  for (auto end = Clock::now() + std::chrono::seconds(2); Clock::now() < end;) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress && ev.xkey.window == w && XLookupKeysym(&ev.xkey, 0) == XK_v) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

void bench_paste(Display* d, int runs) {
  WindowlessShell shell;
  PoolRuntime runtime;
  CountingPasteboard pasteboard;
  auto desktop = make_x11_desktop(shell);
  State state;
  App app;
  app.services.shell = &shell;
  app.services.runtime = &runtime;
  app.services.pasteboard = &pasteboard;
  app.services.desktop = desktop.get();
  app.state = &state;

  Window root = DefaultRootWindow(d);
  Window target = XCreateSimpleWindow(d, root, 0, 0, 300, 200, 0, 0, 0xffffff);
  Window other = XCreateSimpleWindow(d, root, 320, 0, 300, 200, 0, 0, 0xffffff);
  XSelectInput(d, target, KeyPressMask);
  XMapWindow(d, target);
  XMapWindow(d, other);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  XSetInputFocus(d, target, RevertToParent, CurrentTime);
  XSync(d, False);
  auto front = desktop->frontmost();
  if (!front || front->window != target) {
    std::printf("pick_paste: the benchmark window is not in front; skipped\n");
    return;
  }
  state.previous_app.set(front);

  std::vector<double> to_key, frontmost_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    (void)desktop->frontmost();
    frontmost_ms.push_back(ms_since(t0));
    // Someone else has the focus, as when Quick Pick was in front.
    XSetInputFocus(d, other, RevertToParent, CurrentTime);
    XSync(d, False);
    std::promise<std::string> answer;
    auto t = Clock::now();
    pick_paste(app, R"({"text":"bench"})", [&](bool, std::string a) { answer.set_value(a); });
    if (!wait_for_v(d, target)) {
      std::printf("pick_paste: run %d: no keystroke arrived\n", i);
      return;
    }
    to_key.push_back(ms_since(t));
    answer.get_future().wait();
  }
  print_figures("frontmost() (the X11 part of opening Quick Pick)", frontmost_ms);
  print_figures("pick_paste to Ctrl+V received (includes the 150 ms wait)", to_key);
}

Window find_pick(Display* d) {
  Window root = DefaultRootWindow(d), r, parent, *kids = nullptr;
  unsigned n = 0;
  Window found = None;
  if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return None;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name) {
      if (std::string(name) == "Lorvi Quick Pick") found = kids[i];
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return found;
}

bool pick_state(Display* d, Window pick, bool want_shown) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, pick, &a)) return false;
  if (!want_shown) return a.map_state != IsViewable;
  if (a.map_state != IsViewable) return false;
  Window f, r, parent, *kids = nullptr;
  int revert;
  unsigned n;
  XGetInputFocus(d, &f, &revert);
  // The focus may rest on a child of the top level.
  while (f != None && f != PointerRoot && f != pick) {
    if (!XQueryTree(d, f, &r, &parent, &kids, &n)) return false;
    if (kids) XFree(kids);
    if (parent == r) break;
    f = parent;
  }
  return f == pick;
}

void press_hotkey(Display* d) {
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L),
          v = XKeysymToKeycode(d, XK_v);
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XTestFakeKeyEvent(d, v, True, CurrentTime);
  XTestFakeKeyEvent(d, v, False, CurrentTime);
  XTestFakeKeyEvent(d, shift, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XSync(d, False);
}

template <typename F>
bool wait_until(F cond, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  return cond();
}

void bench_hotkey(Display* d, const std::string& program, int runs) {
  auto home = std::filesystem::temp_directory_path() / ("lorvi-bench-" + std::to_string(getpid()));
  for (auto sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(home / sub);
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    execl(program.c_str(), program.c_str(), "--hidden", static_cast<char*>(nullptr));
    _exit(127);
  }
  Window pick = None;
  wait_until([&] { return (pick = find_pick(d)) != None; }, std::chrono::seconds(15));
  std::vector<double> shown;
  if (!pick) {
    std::printf("hotkey: the program's Quick Pick window never appeared\n");
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the hotkey be registered
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      press_hotkey(d);
      if (!wait_until([&] { return pick_state(d, pick, true); }, std::chrono::seconds(2))) {
        std::printf("hotkey: press %d did not show Quick Pick with focus\n", i);
        break;
      }
      shown.push_back(ms_since(t));
      press_hotkey(d);
      if (!wait_until([&] { return pick_state(d, pick, false); }, std::chrono::seconds(2))) {
        std::printf("hotkey: press %d did not hide Quick Pick\n", i);
        break;
      }
    }
    print_figures("hotkey to Quick Pick shown and focused (target under 50 ms)", shown);
  }
  test::stop(pid);
  std::filesystem::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  int ev, err, major, minor;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    std::fprintf(stderr, "the X server has no XTest\n");
    return 1;
  }
  // Windows of the program come and go while they are looked at.
  test::XErrorTrap ignore_errors;
  bench_paste(d, runs);
  if (argc > 2) bench_hotkey(d, argv[2], runs);
  XCloseDisplay(d);
  return 0;
}
