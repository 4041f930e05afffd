// The X11 global shortcut against a real X server: each test starts an Xvfb of
// its own, so grabs and synthesised keys never meet another test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "quickpick/hotkey.h"
#include "app/prefs.h"
#include "platform/linux/factories.h"
#include "support/prerequisite.h"
#include "support/xserver.h"

// GDK's X11 side and Xlib last: their macros (None, Status, Bool) clash with the headers above.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

using namespace lorvi;
using namespace lorvi::test;
using namespace std::chrono_literals;
using KeyState = GlobalShortcut::KeyState;

namespace {

class HotkeyX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    LORVI_REQUIRE(on_path("Xvfb"), "Xvfb is not installed");
    xvfb_ = start_xvfb(display_name_);
    ASSERT_FALSE(display_name_.empty()) << "Xvfb did not start";
    // GTK's set-up without a display of its own; ours becomes the default.
    static bool gtk_ready = [] {
      gdk_set_allowed_backends("x11");
      return gtk_parse_args(nullptr, nullptr);
    }();
    ASSERT_TRUE(gtk_ready);
    display_ = gdk_display_open(display_name_.c_str());
    ASSERT_NE(display_, nullptr);
    gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
    shortcut_ = make_x11_shortcut();
    ASSERT_NE(shortcut_, nullptr);
    shortcut_->set_handler([this](KeyState s) { seen_.push_back(s); });
  }

  void TearDown() override {
    shortcut_.reset();
    if (other_) XCloseDisplay(other_);
    if (display_) gdk_display_close(display_);
    stop(xvfb_);
  }

  // Synthesised keys through the XTest extension, as a user would press them.
  void xdotool(const std::string& args) {
    std::string cmd = "DISPLAY=" + display_name_ + " xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Runs the main loop until n key states arrived or the time is up.
  void pump_until(size_t n, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (seen_.size() < n && std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Lets events that should not come have their chance to.
  void pump_for(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // A second X client grabbing a key combination for itself.
  void other_client_grabs(KeySym sym, unsigned mods) {
    other_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(other_, nullptr);
    XGrabKey(other_, XKeysymToKeycode(other_, sym), mods, DefaultRootWindow(other_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other_, False);
  }

  pid_t xvfb_ = -1;
  std::string display_name_;
  GdkDisplay* display_ = nullptr;
  Display* other_ = nullptr;
  std::unique_ptr<GlobalShortcut> shortcut_;
  std::vector<KeyState> seen_;
};

}  // namespace

TEST_F(HotkeyX11, FiresOncePerPressWhateverTheLocks) {
  ASSERT_TRUE(shortcut_->register_shortcut("CommandOrControl+Shift+V").ok());
  xdotool("key ctrl+shift+v");
  pump_until(2);
  EXPECT_EQ(seen_, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released}));

  // With CapsLock and then NumLock on as well.
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    seen_.clear();
    xdotool(std::string("key ") + lock);
    xdotool("key ctrl+shift+v");
    pump_until(2);
    EXPECT_EQ(seen_, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released})) << lock;
  }

  // Held down long enough to auto-repeat: still one press and one release.
  seen_.clear();
  xdotool("keydown ctrl+shift+v sleep 1 keyup v keyup shift keyup ctrl");
  pump_until(2);
  pump_for(200ms);
  EXPECT_EQ(seen_, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released}));

  // Other modifiers on the same key are someone else's shortcut.
  seen_.clear();
  xdotool("key ctrl+v key ctrl+alt+shift+v");
  pump_for(300ms);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(HotkeyX11, UnregisterReleasesEveryVariant) {
  ASSERT_TRUE(shortcut_->register_shortcut("Alt+F5").ok());
  ASSERT_TRUE(shortcut_->unregister_all().ok());
  xdotool("key alt+F5");
  pump_for(300ms);
  EXPECT_TRUE(seen_.empty());
  // Another client can now have it, lock variants included.
  other_ = XOpenDisplay(display_name_.c_str());
  ASSERT_NE(other_, nullptr);
  XErrorTrap trap;
  KeyCode f5 = XKeysymToKeycode(other_, XK_F5);
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(other_, f5, Mod1Mask | lock, DefaultRootWindow(other_), False, GrabModeAsync, GrabModeAsync);
  XSync(other_, False);
  EXPECT_EQ(trap.errors(), 0);
}

TEST_F(HotkeyX11, TakenShortcutIsRefusedAndTheOldOneComesBack) {
  other_client_grabs(XK_k, ControlMask | Mod1Mask);
  auto taken = shortcut_->register_shortcut("Control+Alt+K");
  EXPECT_FALSE(taken.ok());

  // The same through set_hotkey, with the saved shortcut in force before.
  State state;
  App app;
  app.state = &state;
  app.services.shortcut = shortcut_.get();
  app.config_dir = std::filesystem::temp_directory_path() / ("lorvi-hotkey-x11-" + std::to_string(getpid()));
  state.prefs.set(default_prefs());
  ASSERT_TRUE(register_hotkey(app, kDefaultHotkey).ok());

  bool answered = false, ok = true;
  std::string text;
  dispatch_command(app, "main", "set_hotkey", R"({"hotkey":"Control+Alt+K"})", [&](bool o, std::string t) {
    answered = true;
    ok = o;
    text = std::move(t);
  });
  ASSERT_TRUE(answered);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "Control+Alt+K is taken by another app");
  EXPECT_EQ(state.prefs.get().hotkey, kDefaultHotkey);
  EXPECT_FALSE(std::filesystem::exists(app.config_dir / "prefs.json"));

  xdotool("key ctrl+shift+v");
  pump_until(2);
  EXPECT_EQ(seen_, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released}));

  // And a change to a free shortcut goes through and is saved.
  seen_.clear();
  dispatch_command(app, "main", "set_hotkey", R"({"hotkey":"Control+Alt+J"})", [&](bool o, std::string t) {
    ok = o;
    text = std::move(t);
  });
  EXPECT_TRUE(ok) << text;
  xdotool("key ctrl+alt+j key ctrl+shift+v");
  pump_until(2);
  pump_for(200ms);
  EXPECT_EQ(seen_, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released}));
  EXPECT_EQ(load_prefs(app.config_dir).hotkey, "Control+Alt+J");
  std::filesystem::remove_all(app.config_dir);
}
