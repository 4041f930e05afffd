// The setup hook and the tray handlers against the fake shell.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "app/commands.h"
#include "app/config.h"
#include "app/setup.h"
#include "app/tray.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fake_shell.h"

using namespace lorvi;

namespace {
// Setup starts the watcher on a detached thread that may still look at the
// application after a test ends, so harnesses are never freed.
struct Harness {
  FakeShell shell;
  DeferredRuntime runtime;  // the update loop is spawned and never ends
  FakeShortcut shortcut;
  FakeLoginItem login;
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
  EXPECT_TRUE(h.shell.send_window_event("main", WindowEvent::Kind::CloseRequested));
  EXPECT_TRUE(h.shell.has_window("main"));
  EXPECT_FALSE(h.shell.window("main").visible);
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
  // login toggles on the service's state and the mark follows it, also when
  // the mark showed the other state (the service was changed elsewhere)
  h.login.enabled = true;
  h.shell.choose("login");
  EXPECT_FALSE(h.login.enabled);
  EXPECT_FALSE(h.shell.tray_item("login")->checked());
  h.shell.choose("login");
  EXPECT_TRUE(h.login.enabled);
  EXPECT_TRUE(h.shell.tray_item("login")->checked());
  // a change that fails leaves the mark on what the service reports
  h.login.fail_change = true;
  h.shell.choose("login");
  EXPECT_TRUE(h.login.enabled);
  EXPECT_TRUE(h.shell.tray_item("login")->checked());
  // pause twice returns to where it was
  h.shell.choose("pause");
  EXPECT_TRUE(h.state.capture_paused);
  EXPECT_TRUE(h.shell.tray_item("pause")->checked());
  h.shell.choose("pause");
  EXPECT_FALSE(h.state.capture_paused);
  EXPECT_FALSE(h.shell.tray_item("pause")->checked());
  EXPECT_EQ(h.shell.emitted().size(), 2u);
  h.shell.tray_spec().on_menu("nonsense");
  h.shell.choose("quit");
  EXPECT_EQ(h.shell.exit_status(), 0);
}

namespace {
// Runs f on a thread of its own and says whether it ended in time. A
// deadlocked f is left behind on its thread, so the harness it uses is never
// freed; the test fails instead of hanging.
bool finishes(std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

void call(App& app, std::string_view name, std::string_view args) {
  bool answered = false;
  dispatch_command(app, "main", name, args, [&](bool ok, std::string text) {
    answered = true;
    EXPECT_TRUE(ok) << text;
  });
  EXPECT_TRUE(answered) << name;
}
}  // namespace

// The fake tray, like GTK, runs an item's handler when the program sets its
// mark. The page's switches must neither freeze on that nor be undone by it.
TEST(Tray, ThePagesSwitchesMoveTheMarksWithoutRunningTheirHandlers) {
  Harness& h = *new Harness;
  ASSERT_TRUE(setup_app(h.app).ok());
  auto pause = h.shell.tray_item("pause");
  auto login = h.shell.tray_item("login");

  for (bool paused : {true, false, true}) {
    std::string args = paused ? R"({"paused":true})" : R"({"paused":false})";
    ASSERT_TRUE(finishes([&] { call(h.app, "set_capture_paused", args); })) << "Save What You Copy froze";
    EXPECT_EQ(h.state.capture_paused.load(), paused);
    EXPECT_EQ(h.state.prefs.get().paused, paused);
    EXPECT_EQ(pause->checked(), paused);
  }
  EXPECT_EQ(h.shell.emitted().size(), 3u) << "one lorvi://prefs per change, none from a handler";

  for (bool on : {true, false, true}) {
    ASSERT_TRUE(finishes([&] { call(h.app, "set_start_at_login", on ? R"({"on":true})" : R"({"on":false})"); }));
    EXPECT_EQ(h.login.enabled, on);
    EXPECT_EQ(login->checked(), on) << "the tray's mark follows the page";
  }

  // The tray's own choices still act, each once.
  ASSERT_TRUE(finishes([&] { h.shell.choose("pause"); }));
  EXPECT_FALSE(h.state.capture_paused.load());
  EXPECT_FALSE(pause->checked());
  ASSERT_TRUE(finishes([&] { h.shell.choose("login"); }));
  EXPECT_FALSE(h.login.enabled);
  EXPECT_FALSE(login->checked());
}
