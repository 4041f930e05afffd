// The X11 desktop backend against a real X server: each test starts an Xvfb
// of its own (and openbox where a window manager is wanted), so that focus
// changes and synthesised keys never reach another test's windows.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/factories.h"
#include "platform/shell.h"
#include "support/quiet_shell.h"
#include "support/prerequisite.h"
#include "support/xserver.h"

// Xlib last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

using namespace lorvi;
using namespace lorvi::test;
using namespace std::chrono_literals;

namespace {

// Only the window ids matter to the desktop backend.
class StubShell : public QuietShell {
 public:
  uint64_t pick_id = 0;
  uint64_t native_window_id(std::string_view label) override { return label == "pick" ? pick_id : 0; }
};

class DesktopX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    LORVI_REQUIRE(on_path("Xvfb"), "Xvfb is not installed");
    xvfb_ = start_xvfb(display_name_, "800x600x24");
    ASSERT_FALSE(display_name_.empty()) << "Xvfb did not start";
    display_env_.emplace("DISPLAY", display_name_.c_str());
    d_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(d_, nullptr);
    desktop_ = make_x11_desktop(shell_);
  }

  void TearDown() override {
    desktop_.reset();
    if (d_) XCloseDisplay(d_);
    stop(wm_);
    stop(xvfb_);
    display_env_.reset();
  }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  std::vector<unsigned long> property32(Window w, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, atom(name), 0, 64, False, type, &actual, &format, &n, &after, &data) == Success &&
        data) {
      if (format == 32) out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
      XFree(data);
    }
    return out;
  }

  // Waits (up to two seconds) for cond to hold.
  template <typename F>
  bool eventually(F cond) {
    for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  void start_openbox() {
    wm_ = spawn({"openbox", "--sm-disable"});
    // It is ready once it manages (reparents) a window mapped after its start;
    // a window mapped while it is still starting may be left alone.
    Window root = DefaultRootWindow(d_);
    Window probe = XCreateSimpleWindow(d_, root, 0, 0, 10, 10, 0, 0, 0);
    bool managed = eventually([&] {
      XUnmapWindow(d_, probe);
      XMapWindow(d_, probe);
      XSync(d_, False);
      std::this_thread::sleep_for(50ms);
      Window r, parent = None, *kids = nullptr;
      unsigned n;
      if (XQueryTree(d_, probe, &r, &parent, &kids, &n) && kids) XFree(kids);
      return parent != root;
    });
    XDestroyWindow(d_, probe);
    XSync(d_, False);
    ASSERT_TRUE(managed) << "openbox did not start";
  }

  // A top-level window of a client that logs its key events, with a child so
  // that focus can rest below the top level.
  Window make_window(const char* title, int32_t pid, Window* child_out = nullptr) {
    Window root = DefaultRootWindow(d_);
    Window w = XCreateSimpleWindow(d_, root, 10, 10, 200, 100, 0, 0, 0xffffff);
    XStoreName(d_, w, title);
    long pid_value = pid;
    XChangeProperty(d_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid_value), 1);
    XSelectInput(d_, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    Window child = XCreateSimpleWindow(d_, w, 0, 0, 50, 50, 0, 0, 0);
    XSelectInput(d_, child, KeyPressMask | KeyReleaseMask);
    XMapWindow(d_, child);
    XMapWindow(d_, w);
    XSync(d_, False);
    EXPECT_TRUE(eventually([&] {
      XWindowAttributes a;
      return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    }));
    if (child_out) *child_out = child;
    return w;
  }

  Window focus() {
    Window f;
    int revert;
    XGetInputFocus(d_, &f, &revert);
    return f;
  }

  struct Key {
    int type;
    KeySym sym;
    unsigned state;
  };
  // Key events that reached w or its child so far, waiting for `want` of them.
  std::vector<Key> keys_of(Window w, size_t want) {
    std::vector<Key> out;
    eventually([&] {
      XSync(d_, False);
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        Window r, parent = None, *kids = nullptr;
        unsigned n;
        if (XQueryTree(d_, ev.xkey.window, &r, &parent, &kids, &n) && kids) XFree(kids);
        if (ev.xkey.window == w || parent == w) out.push_back({ev.type, XLookupKeysym(&ev.xkey, 0), ev.xkey.state});
      }
      return out.size() >= want;
    });
    return out;
  }

  void expect_ctrl_v(const std::vector<Key>& keys) {
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].type, KeyPress);
    EXPECT_EQ(keys[0].sym, XK_Control_L);
    EXPECT_EQ(keys[1].type, KeyPress);
    EXPECT_EQ(keys[1].sym, XK_v);
    EXPECT_EQ(keys[1].state & (ControlMask | ShiftMask), unsigned(ControlMask)) << "exactly Ctrl held at V";
    EXPECT_EQ(keys[2].type, KeyRelease);
    EXPECT_EQ(keys[2].sym, XK_v);
    EXPECT_EQ(keys[3].type, KeyRelease);
    EXPECT_EQ(keys[3].sym, XK_Control_L);
  }

  StubShell shell_;
  std::unique_ptr<Desktop> desktop_;
  Display* d_ = nullptr;
  pid_t xvfb_ = -1, wm_ = -1;
  std::string display_name_;
  std::optional<EnvVar> display_env_;
};

}  // namespace

TEST_F(DesktopX11, WithoutWindowManagerFindsFocusedTopLevelActivatesAndTypesCtrlV) {
  Window child;
  Window editor = make_window("editor", 4242, &child);
  Window other = make_window("other", 777);
  EXPECT_EQ(desktop_->frontmost(), std::nullopt) << "no focus yet";

  // Focus on a child window: the top level holding it is in front.
  XSetInputFocus(d_, child, RevertToParent, CurrentTime);
  XSync(d_, False);
  EXPECT_EQ(desktop_->frontmost(), (FrontApp{4242, editor}));

  XSetInputFocus(d_, other, RevertToParent, CurrentTime);
  XRaiseWindow(d_, other);
  XSync(d_, False);
  EXPECT_EQ(desktop_->frontmost(), (FrontApp{777, other}));
  shell_.pick_id = other;
  EXPECT_EQ(desktop_->frontmost(), std::nullopt) << "Quick Pick itself is never the application in front";

  // Re-activation raises and focuses the remembered window.
  ASSERT_TRUE(desktop_->activate(FrontApp{4242, editor}).ok());
  EXPECT_EQ(focus(), editor);
  Window r, parent, *kids;
  unsigned n;
  ASSERT_TRUE(XQueryTree(d_, DefaultRootWindow(d_), &r, &parent, &kids, &n));
  std::vector<Window> stack(kids, kids + n);
  XFree(kids);
  EXPECT_EQ(stack.back(), editor);

  // The user still holds Shift from the hotkey: it is let go, then Ctrl+V.
  ASSERT_TRUE(XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, XK_Shift_L), True, CurrentTime));
  XSync(d_, False);
  ASSERT_EQ(keys_of(editor, 1).size(), 1u);  // the Shift press
  ASSERT_TRUE(desktop_->can_paste());
  ASSERT_TRUE(desktop_->send_paste().ok());
  auto keys = keys_of(editor, 5);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0].type, KeyRelease);
  EXPECT_EQ(keys[0].sym, XK_Shift_L);
  expect_ctrl_v(std::vector<Key>(keys.begin() + 1, keys.end()));
}

TEST_F(DesktopX11, WindowThatIsGoneIsNotActivatedAndNothingBreaks) {
  Window editor = make_window("editor", 4242);
  Window other = make_window("other", 777);
  XSetInputFocus(d_, other, RevertToParent, CurrentTime);
  XDestroyWindow(d_, editor);
  XSync(d_, False);
  auto s = desktop_->activate(FrontApp{4242, editor});
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(focus(), other);
  EXPECT_FALSE(desktop_->activate(FrontApp{1, 0}).ok());
  // The connection is still good afterwards.
  EXPECT_EQ(desktop_->frontmost(), (FrontApp{777, other}));
  EXPECT_TRUE(desktop_->send_paste().ok());
}

TEST_F(DesktopX11, WithWindowManagerUsesTheActiveWindow) {
  LORVI_REQUIRE(on_path("openbox"), "openbox is not installed");
  start_openbox();
  Window editor = make_window("editor", 4242);
  Window other = make_window("other", 777);
  Window root = DefaultRootWindow(d_);
  auto active = [&] {
    auto v = property32(root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? Window(None) : Window(v[0]);
  };

  ASSERT_TRUE(desktop_->activate(FrontApp{777, other}).ok());
  ASSERT_TRUE(eventually([&] { return active() == other; }));
  EXPECT_EQ(desktop_->frontmost(), (FrontApp{777, other}));

  ASSERT_TRUE(desktop_->activate(FrontApp{4242, editor}).ok());
  ASSERT_TRUE(eventually([&] { return active() == editor; }));
  EXPECT_EQ(desktop_->frontmost(), (FrontApp{4242, editor}));
  ASSERT_TRUE(eventually([&] {
    Window f = focus();
    return f == editor;
  }));

  ASSERT_TRUE(desktop_->send_paste().ok());
  expect_ctrl_v(keys_of(editor, 4));
}

TEST_F(DesktopX11, FocusStaysWithinTheWindowWhileAnotherClientGrabsTheKeyboard) {
  Window child;
  Window pick = make_window("pick", 1, &child);
  Window other = make_window("other", 2);
  XSetInputFocus(d_, child, RevertToParent, CurrentTime);
  XSelectInput(d_, child, FocusChangeMask);
  XSync(d_, False);
  EXPECT_TRUE(desktop_->focus_within(pick));
  EXPECT_FALSE(desktop_->focus_within(other));

  // Another client holds a hotkey grab; pressing it tells the focused window
  // it lost the focus (mode NotifyGrab) while the focus stays where it was.
  Display* hotkey = XOpenDisplay(display_name_.c_str());
  ASSERT_NE(hotkey, nullptr);
  KeyCode f5 = XKeysymToKeycode(hotkey, XK_F5);
  XGrabKey(hotkey, f5, AnyModifier, DefaultRootWindow(hotkey), True, GrabModeAsync, GrabModeAsync);
  XSync(hotkey, False);
  XTestFakeKeyEvent(d_, f5, True, CurrentTime);
  XSync(d_, False);
  bool grab_focus_out = eventually([&] {
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == FocusOut && ev.xfocus.mode == NotifyGrab) return true;
    }
    return false;
  });
  EXPECT_TRUE(grab_focus_out);
  EXPECT_TRUE(desktop_->focus_within(pick));
  XTestFakeKeyEvent(d_, f5, False, CurrentTime);
  XSync(d_, False);

  XSetInputFocus(d_, other, RevertToParent, CurrentTime);
  XSync(d_, False);
  EXPECT_FALSE(desktop_->focus_within(pick));
  XCloseDisplay(hotkey);
}
