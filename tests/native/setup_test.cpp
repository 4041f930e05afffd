// The setup hook and the tray handlers against the fake shell.
#include <gtest/gtest.h>

#include "lib/config.h"
#include "lib/setup.h"
#include "lib/tray.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fake_shell.h"

using namespace lorvi;

namespace {
// Setup starts the watcher on a detached thread that may still look at the
// application after a test ends, so harnesses are never freed.
struct Harness {
  // Tests launched_hidden, setup_app and the tray handlers on the fake shell. setup_app builds the
  // tray menu and tooltip and registers the configured default shortcut. It shows the main window
  // unless "--hidden" was passed, stores the pause and update tray items in State, and returns a
  // tray failure as its own error. The tray tests then send window events, clicks and menu ids
  // through the shell and check visibility, check marks, state and the exit status.
  FakeShell shell;
  DeferredRuntime runtime;  // the update loop is spawned and never ends
  FakeShortcut shortcut;
  FakeLoginItem login;
  // build_config supplies the defaults, including the shortcut text that setup registers.
  Config config = build_config();
  State state;
  App app;
  Harness(std::vector<std::string> args = {}) {
    app.services.shell = &shell;
    app.services.runtime = &runtime;
    app.services.shortcut = &shortcut;
    app.services.login_item = &login;
    app.config = &config;
    app.state = &state;
    app.args = std::move(args);
  }
};
}  // namespace

TEST(LaunchedHidden, ExactMatchOnly) {
  // Only an argument equal to "--hidden", anywhere in the list, counts. Case and suffixes matter.
  EXPECT_TRUE(launched_hidden({"--hidden"}));
  EXPECT_TRUE(launched_hidden({"x", "--hidden"}));
  EXPECT_FALSE(launched_hidden({"--Hidden"}));
  EXPECT_FALSE(launched_hidden({"--hidden=1"}));
  EXPECT_FALSE(launched_hidden({}));
}

TEST(Setup, BuildsTrayInOrderAndShowsMain) {
  Harness& h = *new Harness;
  ASSERT_TRUE(setup_app(h.app).ok());
  auto menu = h.shell.tray_menu();
  std::vector<std::string> texts;
  for (auto& m : menu) texts.push_back(m.kind == TrayItemSpec::Kind::Separator ? "-" : m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Open Lorvi", "Quick Pick", "-", "Pause Saving Clips", "Start at Login",
                                             "-", "Check for Updates", "Quit Lorvi"}));
  EXPECT_EQ(h.shell.tray_spec().tooltip, "Lorvi");
  EXPECT_EQ(h.shell.tray_spec().icon_rgba.size(), 4096u);
  EXPECT_TRUE(h.shell.window("main").visible);
  EXPECT_FALSE(h.shell.window("pick").visible);
  // This is the default text that parse_accelerator reads as Control plus Shift plus V.
  EXPECT_EQ(h.shortcut.registered, "CommandOrControl+Shift+V");
  EXPECT_TRUE(h.state.pause_item.get());
  EXPECT_TRUE(h.state.update_item.get());
}

TEST(Setup, HiddenLaunchKeepsMainHidden) {
  Harness& h = *new Harness({"--hidden"});
  ASSERT_TRUE(setup_app(h.app).ok());
  EXPECT_FALSE(h.shell.window("main").visible);
}

TEST(Setup, TrayFailureIsReturned) {
  Harness& h = *new Harness;
  h.shell.fail_tray = Error{"no tray"};
  auto s = setup_app(h.app);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no tray");
}

TEST(Tray, CloseHidesMainAndClickShowsIt) {
  Harness& h = *new Harness;
  ASSERT_TRUE(setup_app(h.app).ok());
  // The close request is reported as handled. The window is kept and only hidden, so a tray click
  // can bring it back.
  EXPECT_TRUE(h.shell.send_window_event("main", WindowEvent::Kind::CloseRequested));
  EXPECT_TRUE(h.shell.has_window("main"));
  EXPECT_FALSE(h.shell.window("main").visible);
  // Only a left-button release shows main. A right click or a left press alone changes nothing.
  handle_tray_click(h.app, {TrayClickEvent::Kind::Click, TrayClickEvent::Button::Right, TrayClickEvent::State::Up});
  EXPECT_FALSE(h.shell.window("main").visible);
  handle_tray_click(h.app, {TrayClickEvent::Kind::Click, TrayClickEvent::Button::Left, TrayClickEvent::State::Down});
  EXPECT_FALSE(h.shell.window("main").visible);
  handle_tray_click(h.app, {TrayClickEvent::Kind::Click, TrayClickEvent::Button::Left, TrayClickEvent::State::Up});
  EXPECT_TRUE(h.shell.window("main").visible);
  EXPECT_TRUE(h.shell.window("main").focused);
}

TEST(Tray, MenuActions) {
  Harness& h = *new Harness;
  ASSERT_TRUE(setup_app(h.app).ok());
  auto desc = h.shell.tray_spec();
  // login toggles on the service's state and the mark follows it
  h.login.enabled = true;
  desc.on_menu("login");
  EXPECT_FALSE(h.login.enabled);
  EXPECT_FALSE(h.shell.tray_item("login")->checked());
  desc.on_menu("login");
  EXPECT_TRUE(h.login.enabled);
  EXPECT_TRUE(h.shell.tray_item("login")->checked());
  // pause twice returns to where it was
  desc.on_menu("pause");
  EXPECT_TRUE(h.state.capture_paused);
  EXPECT_TRUE(h.shell.tray_item("pause")->checked());
  desc.on_menu("pause");
  EXPECT_FALSE(h.state.capture_paused);
  EXPECT_FALSE(h.shell.tray_item("pause")->checked());
  // An unknown id is ignored, and quit ends with status 0.
  desc.on_menu("nonsense");
  desc.on_menu("quit");
  EXPECT_EQ(h.shell.exit_status(), 0);
}
