// The application in front, re-activating it and the paste keystroke on X11.
//
// Uses a connection of its own (never GDK's) so that pick_paste can call it
// from a worker thread; one mutex serialises every use of that connection.
// X errors on it (a window that went away, a focus change the server refuses)
// are caught by a chained error handler and turned into failures instead of
// ending the process.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's Status macro would hide ours.
#undef Status

#include <mutex>
#include <set>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/factories.h"
#include "platform/shell.h"

namespace lorvi {
namespace {

// ---- X error trapping for our own connections

std::mutex g_displays_mutex;
std::set<Display*> g_our_displays;
XErrorHandler g_previous_handler = nullptr;
// The error code caught on this thread while a trap is set (0: none).
thread_local Display* t_trap_display = nullptr;
thread_local int t_trap_error = 0;

int chained_error_handler(Display* d, XErrorEvent* e) {
  if (d == t_trap_display) {
    if (!t_trap_error) t_trap_error = e->error_code;
    return 0;
  }
  {
    std::lock_guard g(g_displays_mutex);
    if (g_our_displays.count(d)) return 0;  // a late error on our connection: nothing to do
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_handler = XSetErrorHandler(chained_error_handler); });
}

// Catches the errors of the requests made while it lives; error() syncs first.
// Traps nest: an inner one keeps its errors to itself.
class Trap {
 public:
  explicit Trap(Display* d) : d_(d), outer_display_(t_trap_display), outer_error_(t_trap_error) {
    if (outer_display_) XSync(d_, False);  // earlier requests' errors belong to the outer trap
    if (outer_display_) outer_error_ = t_trap_error;
    t_trap_display = d;
    t_trap_error = 0;
  }
  ~Trap() {
    XSync(d_, False);
    t_trap_display = outer_display_;
    t_trap_error = outer_error_;
  }
  Trap(const Trap&) = delete;
  Trap& operator=(const Trap&) = delete;
  int error() {
    XSync(d_, False);
    return t_trap_error;
  }

 private:
  Display* d_;
  Display* outer_display_;
  int outer_error_;
};

class X11Desktop : public Desktop {
 public:
  explicit X11Desktop(Shell& shell) : shell_(shell) {}
  ~X11Desktop() override {
    std::lock_guard g(m_);
    if (d_) {
      {
        std::lock_guard g2(g_displays_mutex);
        g_our_displays.erase(d_);
      }
      XCloseDisplay(d_);
    }
  }

  std::optional<FrontApp> frontmost() override {
    const uint64_t pick = shell_.native_window_id("pick");
    std::lock_guard g(m_);
    Display* d = display();
    if (!d) return std::nullopt;
    Trap trap(d);
    Window root = DefaultRootWindow(d);
    Window front = None;
    if (wm_supports_active_window()) {
      auto v = property32(root, a_active_, XA_WINDOW);
      if (!v.empty()) front = v[0];
    } else {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      if (focus == PointerRoot) {
        // Focus follows the pointer: the top-level window under it.
        Window r, child = None;
        int rx, ry, wx, wy;
        unsigned mask;
        if (XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) focus = child;
        else focus = None;
      }
      front = toplevel_of(focus);
    }
    if (trap.error() || front == None || front == root) return std::nullopt;
    if (pick && front == pick) return std::nullopt;
    FrontApp app;
    app.window = front;
    auto pid = property32(front, a_pid_, XA_CARDINAL);
    if (!pid.empty()) app.pid = static_cast<int32_t>(pid[0]);
    if (trap.error()) return std::nullopt;  // it went away while we looked
    return app;
  }

  Status activate(const FrontApp& app) override {
    std::lock_guard g(m_);
    Display* d = display();
    if (!d) return Error{"no X display"};
    if (!app.window) return Error{"no window to activate"};
    Trap trap(d);
    Window w = static_cast<Window>(app.window);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || trap.error()) return Error{"the window is gone"};
    if (wm_supports_active_window()) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = a_active_;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // source indication: a tool acting for the user
      ev.xclient.data.l[1] = CurrentTime;
      ev.xclient.data.l[2] = 0;
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
      if (attrs.map_state != IsViewable) return Error{"the window is not shown"};
      XRaiseWindow(d, w);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    if (trap.error()) return Error{"the window could not be activated"};
    return {};
  }

  Status send_paste() override {
    std::lock_guard g(m_);
    Display* d = display();
    if (!d) return Error{"no X display"};
    if (!has_xtest()) return Error{"keystrokes cannot be sent"};
    KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    KeyCode v = XKeysymToKeycode(d, XK_v);
    if (!ctrl || !v) return Error{"no key for Ctrl+V"};
    Trap trap(d);
    // The hotkey's modifiers may still be down (Shift would turn the paste into
    // Ctrl+Shift+V): release every modifier key the server thinks is held.
    char keys[32] = {};
    XQueryKeymap(d, keys);
    if (XModifierKeymap* mm = XGetModifierMapping(d)) {
      for (int i = 0; i < 8 * mm->max_keypermod; ++i) {
        KeyCode kc = mm->modifiermap[i];
        if (kc && (keys[kc / 8] & (1 << (kc % 8)))) XTestFakeKeyEvent(d, kc, False, CurrentTime);
      }
      XFreeModifiermap(mm);
    }
    bool ok = XTestFakeKeyEvent(d, ctrl, True, CurrentTime) && XTestFakeKeyEvent(d, v, True, CurrentTime) &&
              XTestFakeKeyEvent(d, v, False, CurrentTime) && XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    if (!ok || trap.error()) return Error{"the keystroke could not be sent"};
    return {};
  }

  bool focus_within(uint64_t window) override {
    std::lock_guard g(m_);
    Display* d = display();
    if (!d || !window) return false;
    Trap trap(d);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    Window root = DefaultRootWindow(d);
    for (int depth = 0; focus != None && focus != PointerRoot && focus != root && depth < 64; ++depth) {
      if (focus == window) return true;
      Window r = None, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, focus, &r, &parent, &children, &n)) return false;
      if (children) XFree(children);
      focus = parent;
    }
    return false;
  }

  bool can_paste() override {
    std::lock_guard g(m_);
    return display() && has_xtest();
  }

  std::string computer_name() override { return computer_name_from_env(); }

 private:
  // Opens the connection on first use (and again after a failed open).
  Display* display() {
    if (d_) return d_;
    d_ = XOpenDisplay(nullptr);
    if (!d_) return nullptr;
    {
      std::lock_guard g(g_displays_mutex);
      g_our_displays.insert(d_);
    }
    a_active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    a_pid_ = XInternAtom(d_, "_NET_WM_PID", False);
    a_supported_ = XInternAtom(d_, "_NET_SUPPORTED", False);
    a_check_ = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
    int ev, err, major, minor;
    xtest_ = XTestQueryExtension(d_, &ev, &err, &major, &minor);
    return d_;
  }

  bool has_xtest() const { return xtest_; }

  // A 32-bit property as values (empty when missing or of another type).
  std::vector<unsigned long> property32(Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, prop, 0, 4096, False, type, &actual, &format, &count, &after, &data) == Success &&
        data) {
      if (actual == type && format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);  // Xlib hands format 32 as longs
        out.assign(values, values + count);
      }
      XFree(data);
    }
    return out;
  }

  // A window manager that follows the desktop conventions and keeps
  // _NET_ACTIVE_WINDOW: its check window names itself, and it lists the atom.
  // Asked afresh each time, since a window manager may come or go.
  bool wm_supports_active_window() {
    Window root = DefaultRootWindow(d_);
    auto check = property32(root, a_check_, XA_WINDOW);
    if (check.empty() || !check[0]) return false;
    Trap inner(d_);
    auto self = property32(check[0], a_check_, XA_WINDOW);
    if (inner.error() || self.empty() || self[0] != check[0]) return false;
    for (unsigned long a : property32(root, a_supported_, XA_ATOM))
      if (a == a_active_) return true;
    return false;
  }

  // Walks up from w to the child of the root that holds it.
  Window toplevel_of(Window w) {
    Window root = DefaultRootWindow(d_);
    for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
      Window r = None, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &r, &parent, &children, &n)) return None;
      if (children) XFree(children);
      if (parent == root) return w;
      w = parent;
    }
    return None;
  }

  Shell& shell_;
  std::mutex m_;
  Display* d_ = nullptr;
  bool xtest_ = false;
  Atom a_active_ = None, a_pid_ = None, a_supported_ = None, a_check_ = None;
};

}  // namespace

std::unique_ptr<Desktop> make_x11_desktop(Shell& shell) {
  XInitThreads();
  install_error_handler();
  return std::make_unique<X11Desktop>(shell);
}

}  // namespace lorvi
