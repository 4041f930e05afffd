// The global shortcut on X11: a passive key grab on the root window of GDK's
// display. Every grab also covers the NumLock and CapsLock variants, since X
// treats those locks as modifiers. A grab another client already holds comes
// back as BadAccess, caught with a temporary error handler and XSync.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "quickpick/accelerator.h"
#include "platform/linux/factories.h"

// GDK's X11 side and Xlib last: their macros (None, Status, Bool) clash with the headers above.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#undef Status

namespace lorvi {
namespace {

using lorvi::Status;

struct Grab {
  KeyCode keycode = 0;
  unsigned mods = 0;
};

// The modifier bits X assigns to a modifier key on this keyboard.
unsigned mask_of(Display* dpy, KeySym sym, unsigned fallback) {
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return fallback;
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && !mask; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (code && XkbKeycodeToKeysym(dpy, code, 0, 0) == sym) {
        mask = 1u << mod;
        break;
      }
    }
  XFreeModifiermap(map);
  return mask ? mask : fallback;
}

KeySym keysym_for(const std::string& key) {
  struct Named {
    const char* name;
    KeySym sym;
  };
  static const Named named[] = {
      {"Space", XK_space},
      {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Return", XK_Return},
      {"Up", XK_Up},
      {"Down", XK_Down},
      {"Left", XK_Left},
      {"Right", XK_Right},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Page_Up},
      {"PageDown", XK_Page_Down},
      {"Escape", XK_Escape},
      {"Plus", XK_plus},
      {"PrintScreen", XK_Print},
      {"Capslock", XK_Caps_Lock},
      {"Numlock", XK_Num_Lock},
      {"Scrolllock", XK_Scroll_Lock},
      {"NumDec", XK_KP_Decimal},
      {"NumAdd", XK_KP_Add},
      {"NumSub", XK_KP_Subtract},
      {"NumMult", XK_KP_Multiply},
      {"NumDiv", XK_KP_Divide},
      {"VolumeUp", XF86XK_AudioRaiseVolume},
      {"VolumeDown", XF86XK_AudioLowerVolume},
      {"VolumeMute", XF86XK_AudioMute},
      {"MediaNextTrack", XF86XK_AudioNext},
      {"MediaPreviousTrack", XF86XK_AudioPrev},
      {"MediaStop", XF86XK_AudioStop},
      {"MediaPlayPause", XF86XK_AudioPlay},
  };
  for (const auto& n : named)
    if (key == n.name) return n.sym;
  if (key.size() == 4 && key.compare(0, 3, "Num") == 0) return XK_KP_0 + (key[3] - '0');
  if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') return XK_F1 + std::stoi(key.substr(1)) - 1;
  long cp = single_code_point(key);
  if (cp < 0) return NoSymbol;
  // Latin-1 characters are their own keysyms; the rest of Unicode sits at 0x01000000.
  KeySym sym = cp < 0x100 ? static_cast<KeySym>(cp) : static_cast<KeySym>(0x01000000 | cp);
  KeySym lower = sym, upper = sym;
  XConvertCase(sym, &lower, &upper);
  return lower;
}

// The temporary error handler: BadAccess (or any error) of our own grab
// requests on our display is noted; everything else goes to the handler that
// was installed before (GDK's).
struct ErrorTrap {
  Display* dpy = nullptr;
  bool failed = false;
  XErrorHandler previous = nullptr;
};
ErrorTrap g_trap;

int trap_errors(Display* dpy, XErrorEvent* e) {
  if (dpy == g_trap.dpy && (e->request_code == X_GrabKey || e->request_code == X_UngrabKey)) {
    g_trap.failed = true;
    return 0;
  }
  return g_trap.previous ? g_trap.previous(dpy, e) : 0;
}

// Runs the requests with the trap in place; true when none failed.
template <typename F>
bool trapped(Display* dpy, F&& requests) {
  XSync(dpy, False);
  g_trap = ErrorTrap{dpy, false, nullptr};
  g_trap.previous = XSetErrorHandler(trap_errors);
  requests();
  XSync(dpy, False);
  XSetErrorHandler(g_trap.previous);
  bool ok = !g_trap.failed;
  g_trap = ErrorTrap{};
  return ok;
}

struct Core {
  Display* dpy = nullptr;
  Window root = 0;
  GdkWindow* gdk_root = nullptr;
  std::thread::id main_thread;
  unsigned numlock = Mod2Mask, alt = Mod1Mask, super = Mod4Mask, altgr = Mod5Mask;
  std::optional<Grab> current;
  bool pressed = false;
  std::function<void(GlobalShortcut::KeyState)> handler;

  // The bits that tell one shortcut from another (the locks left out).
  unsigned relevant() const { return (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) & ~numlock; }

  void grab_variants(const Grab& g, bool on) {
    const unsigned variants[] = {0u, LockMask, numlock, LockMask | numlock};
    for (unsigned v : variants) {
      if (on)
        XGrabKey(dpy, g.keycode, g.mods | v, root, False, GrabModeAsync, GrabModeAsync);
      else
        XUngrabKey(dpy, g.keycode, g.mods | v, root);
    }
  }

  void ungrab() {
    if (!current) return;
    Grab g = *current;
    trapped(dpy, [&] { grab_variants(g, false); });
    current.reset();
    pressed = false;
  }

  Status grab(const std::string& text) {
    auto acc = parse_accelerator(text);
    if (!acc.ok()) return Error{acc.error()};
    KeySym sym = keysym_for(acc.value().key);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (!code) return Error{"no key for " + acc.value().key + " on this keyboard"};
    Grab g;
    g.keycode = code;
    unsigned m = acc.value().mods;
    if (m & Accelerator::Control) g.mods |= ControlMask;
    if (m & Accelerator::Shift) g.mods |= ShiftMask;
    if (m & Accelerator::Alt) g.mods |= alt;
    if (m & Accelerator::Super) g.mods |= super;
    if (m & Accelerator::AltGr) g.mods |= altgr;

    ungrab();
    if (!trapped(dpy, [&] { grab_variants(g, true); })) {
      // Another client holds at least one variant: drop the ones we got.
      trapped(dpy, [&] { grab_variants(g, false); });
      return Error{"the key combination is grabbed by another client"};
    }
    current = g;
    return {};
  }
};

struct Delivery {
  std::weak_ptr<Core> core;
  GlobalShortcut::KeyState state;
};

gboolean deliver(gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  if (auto core = d->core.lock())
    if (core->handler) core->handler(d->state);
  return G_SOURCE_REMOVE;
}

class X11Shortcut : public GlobalShortcut {
 public:
  explicit X11Shortcut(std::shared_ptr<Core> core) : core_(std::move(core)) {
    holder_ = new std::weak_ptr<Core>(core_);
    gdk_window_add_filter(core_->gdk_root, &X11Shortcut::filter, holder_);
  }

  ~X11Shortcut() override {
    gdk_window_remove_filter(core_->gdk_root, &X11Shortcut::filter, holder_);
    delete holder_;
    core_->ungrab();
  }

  void set_handler(std::function<void(KeyState)> handler) override { core_->handler = std::move(handler); }

  Status unregister_all() override {
    return on_main([](Core& c) -> Status {
      c.ungrab();
      return {};
    });
  }

  Status register_shortcut(const std::string& accelerator) override {
    return on_main([accelerator](Core& c) { return c.grab(accelerator); });
  }

 private:
  // X requests on GDK's display belong to the main thread; from elsewhere the
  // work is handed over and its outcome waited for.
  Status on_main(std::function<Status(Core&)> work) {
    if (std::this_thread::get_id() == core_->main_thread) return work(*core_);
    struct Job {
      std::shared_ptr<Core> core;
      std::function<Status(Core&)> work;
      std::promise<Status> done;
    };
    auto* job = new Job{core_, std::move(work), {}};
    auto answer = job->done.get_future();
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->done.set_value(j->work(*j->core));
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return Error{"the main thread did not answer"};
    return answer.get();
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
    auto* e = static_cast<XEvent*>(native);
    if (!core || !core->current || (e->type != KeyPress && e->type != KeyRelease)) return GDK_FILTER_CONTINUE;
    if (e->xkey.keycode != core->current->keycode) return GDK_FILTER_CONTINUE;
    if (e->type == KeyPress) {
      if ((e->xkey.state & core->relevant()) != core->current->mods) return GDK_FILTER_CONTINUE;
      // A held key repeats its press; only the first one counts.
      if (core->pressed) return GDK_FILTER_REMOVE;
      core->pressed = true;
      g_idle_add(deliver, new Delivery{core, KeyState::Pressed});
      return GDK_FILTER_REMOVE;
    }
    if (!core->pressed) return GDK_FILTER_CONTINUE;
    // Without detectable auto-repeat a held key sends release and press pairs
    // with one time stamp; such a release is no release.
    if (XEventsQueued(core->dpy, QueuedAlready) > 0) {
      XEvent next;
      XPeekEvent(core->dpy, &next);
      if (next.type == KeyPress && next.xkey.keycode == e->xkey.keycode && next.xkey.time == e->xkey.time)
        return GDK_FILTER_REMOVE;
    }
    core->pressed = false;
    g_idle_add(deliver, new Delivery{core, KeyState::Released});
    return GDK_FILTER_REMOVE;
  }

  std::shared_ptr<Core> core_;
  std::weak_ptr<Core>* holder_ = nullptr;
};

}  // namespace

std::unique_ptr<GlobalShortcut> make_x11_shortcut() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  auto core = std::make_shared<Core>();
  core->dpy = GDK_DISPLAY_XDISPLAY(display);
  core->gdk_root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  core->root = GDK_WINDOW_XID(core->gdk_root);
  core->main_thread = std::this_thread::get_id();
  core->numlock = mask_of(core->dpy, XK_Num_Lock, Mod2Mask);
  core->alt = mask_of(core->dpy, XK_Alt_L, Mod1Mask);
  core->super = mask_of(core->dpy, XK_Super_L, Mod4Mask);
  core->altgr = mask_of(core->dpy, XK_ISO_Level3_Shift, Mod5Mask);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(core->dpy, True, &supported);
  return std::make_unique<X11Shortcut>(std::move(core));
}

}  // namespace lorvi
