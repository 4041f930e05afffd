// Quick Pick: hotkey and toggle, hiding on blur, and pick_paste's order of
// operations and answers, against the fakes.
#include "quickpick/quick_pick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <sodium.h>

#include "media/image.h"
#include "app/runtime.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fake_shell.h"

using namespace lorvi;
using Key = GlobalShortcut::KeyState;

namespace {

// Marks what runs through run_on_main, so a test can see that the reply was
// handed to the main thread.
class MainMarkingShell : public FakeShell {
 public:
  // Drives the Quick Pick code through fakes. handle_hotkey and toggle_quick_pick show or hide the
  // "pick" window and remember the app in front, and hide_pick_on_blur hides pick only on a real
  // loss of focus. pick_paste takes JSON arguments, writes text or a decoded PNG to the
  // pasteboard, hides pick, activates the remembered app and sends a paste keystroke. Each test
  // reads back the shell's recorded operations and emitted events, the desktop's calls and the
  // pasteboard's contents. MainMarkingShell runs main-thread work inline and flags it, so
  // Harness::paste can tell whether the single answer was delivered there.
  void run_on_main(std::function<void()> fn) override {
    ++main_calls;
    in_main = true;
    fn();
    in_main = false;
  }
  std::atomic<int> main_calls{0};
  // The answer callback reads this to learn whether it runs inside run_on_main. It is atomic
  // because under PoolRuntime that call comes from a worker thread.
  std::atomic<bool> in_main{false};
};

// What pick_paste reported: the ok flag, its text ("true", "false" or an error message), and
// whether it arrived inside run_on_main.
struct Answer {
  bool ok = false;
  std::string text;
  bool from_main = false;
};

struct Harness {
  MainMarkingShell shell;
  InlineRuntime inline_runtime;
  FakePasteboard pasteboard;
  FakeDesktop desktop;
  State state;
  App app;
  // With no runtime given, tasks run inline on the caller's thread. Passing a PoolRuntime moves
  // pick_paste's work onto pool threads.
  explicit Harness(Runtime* runtime = nullptr) {
    app.services.shell = &shell;
    app.services.runtime = runtime ? runtime : &inline_runtime;
    app.services.pasteboard = &pasteboard;
    app.services.desktop = &desktop;
    app.state = &state;
  }
  // Runs pick_paste and waits for its one answer.
  Answer paste(const std::string& args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    // The callback counts itself in a counter that it shares, and only the first call sets the
    // promise. A second answer is counted rather than calling set_value again, which would throw
    // std::future_error.
    auto answered = std::make_shared<std::atomic<int>>(0);
    pick_paste(app, args, [&, answered](bool ok, std::string text) {
      if (answered->fetch_add(1) == 0) p.set_value({ok, std::move(text), shell.in_main.load()});
    });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Answer a = f.get();
    // This is checked after get(), so a duplicate answer delivered during pick_paste shows as a
    // count above one.
    EXPECT_EQ(answered->load(), 1);
    return a;
  }
  std::string clipboard_text() {
    std::lock_guard g(pasteboard.m);
    auto it = pasteboard.items.find("UTF8_STRING");
    return it == pasteboard.items.end() ? "<none>" : std::string(it->second.begin(), it->second.end());
  }
};

// The first field is the process id that appears in the recorded "activate 4242" call. The second
// is the window id that the blur test puts in focus.
const FrontApp kEditor{4242, 0x3000007};

std::string png_base64(int w, int h) {
  // Every byte is 0x7f, so the decode test can compare against a vector of the same size and fill.
  // A 3 by 2 image gives 24 bytes.
  RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0x7f)};
  auto png = encode_png(img);
  EXPECT_TRUE(png.ok());
  std::string out(sodium_base64_encoded_len(png->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), png->data(), png->size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

TEST(QuickPickToggle, HotkeyOpensHidesAndIgnoresReleaseAndAutoRepeat) {
  Harness h;
  h.desktop.front = kEditor;

  // On the first press pick is centred, shown and focused, in that order. The front app is stored,
  // and pick-open goes to pick with a null payload.
  handle_hotkey(h.app, Key::Pressed);
  EXPECT_EQ(h.shell.ops(), (std::vector<std::string>{"center pick", "show pick", "focus pick"}));
  EXPECT_TRUE(h.shell.window("pick").visible);
  EXPECT_TRUE(h.shell.window("pick").focused);
  EXPECT_EQ(h.state.previous_app.get(), kEditor);
  ASSERT_EQ(h.shell.emitted().size(), 1u);
  EXPECT_EQ(h.shell.emitted()[0].event, "lorvi://pick-open");
  EXPECT_EQ(h.shell.emitted()[0].payload, "null");
  EXPECT_EQ(h.shell.emitted()[0].target, "pick");

  // Held down: auto-repeat presses change nothing.
  handle_hotkey(h.app, Key::Pressed);
  handle_hotkey(h.app, Key::Pressed);
  // The release re-arms the hotkey, so the next press acts. The presses before it were ignored.
  handle_hotkey(h.app, Key::Released);
  EXPECT_TRUE(h.shell.window("pick").visible);
  EXPECT_EQ(h.shell.ops().size(), 3u);

  // Pressed again while visible: only hides; the remembered app stays.
  h.desktop.front = FrontApp{1, 2};
  // A different front app while pick is visible is not recorded, because this press only hides.
  handle_hotkey(h.app, Key::Pressed);
  handle_hotkey(h.app, Key::Released);
  EXPECT_FALSE(h.shell.window("pick").visible);
  EXPECT_EQ(h.shell.ops().back(), "hide pick");
  EXPECT_EQ(h.state.previous_app.get(), kEditor);
  EXPECT_EQ(h.shell.emitted().size(), 1u);

  // And again: reopens and the page hears pick-open again.
  handle_hotkey(h.app, Key::Pressed);
  // Reopening stores whatever app is in front now.
  EXPECT_TRUE(h.shell.window("pick").visible);
  EXPECT_EQ(h.state.previous_app.get(), (FrontApp{1, 2}));
  EXPECT_EQ(h.shell.emitted().size(), 2u);
}

TEST(QuickPickToggle, NothingInFrontStoresNoneAndMissingWindowDoesNothing) {
  Harness h;
  // With nothing in front, the stale remembered app is replaced by nullopt and pick still opens.
  h.state.previous_app.set(kEditor);
  toggle_quick_pick(h.app);
  EXPECT_EQ(h.state.previous_app.get(), std::nullopt);
  EXPECT_TRUE(h.shell.window("pick").visible);

  Harness gone;
  gone.shell.remove_window("pick");
  gone.desktop.front = kEditor;
  toggle_quick_pick(gone.app);
  EXPECT_TRUE(gone.shell.ops().empty());
  EXPECT_TRUE(gone.shell.emitted().empty());
  // Not even the front app is asked for, so the window's presence is checked before anything else.
  EXPECT_TRUE(gone.desktop.calls().empty());
}

TEST(QuickPickToggle, HidesOnlyWhenFocusIsLost) {
  Harness h;
  h.desktop.front = kEditor;
  WindowEvent focused{WindowEvent::Kind::Focused};
  WindowEvent other{WindowEvent::Kind::Other};
  WindowEvent lost{WindowEvent::Kind::FocusLost};
  toggle_quick_pick(h.app);
  // Focused and Other events never hide pick.
  hide_pick_on_blur(h.app, focused);
  hide_pick_on_blur(h.app, other);
  EXPECT_TRUE(h.shell.window("pick").visible);
  // A keyboard grab (the hotkey held down) reports a lost focus while the
  // focus stays on pick: pick stays, so the hotkey's toggle can hide it.
  h.desktop.focused_window = h.shell.native_window_id("pick");
  hide_pick_on_blur(h.app, lost);
  EXPECT_TRUE(h.shell.window("pick").visible);
  handle_hotkey(h.app, Key::Pressed);
  EXPECT_FALSE(h.shell.window("pick").visible);
  handle_hotkey(h.app, Key::Released);

  // Once focus really sits on another window, the lost focus hides pick.
  toggle_quick_pick(h.app);
  h.desktop.focused_window = kEditor.window;
  hide_pick_on_blur(h.app, lost);
  EXPECT_FALSE(h.shell.window("pick").visible);
}

TEST(PickPaste, TextRunsInOrderAndAnswersTrueFromTheMainThread) {
  Harness h;
  h.shell.show("pick");
  h.state.previous_app.set(kEditor);
  h.pasteboard.set_text("older");
  std::vector<std::string> seen;
  h.desktop.on_call = [&](const std::string& call) {
    // At activation: pick already hidden, the text on the clipboard and its
    // change recorded as our own; at the keystroke the same still holds.
    seen.push_back(call + (h.shell.window("pick").visible ? " pick-visible" : " pick-hidden") + " clip=" +
                   h.clipboard_text() +
                   (h.state.own_change_count.load() == h.pasteboard.change_count() ? " own" : " foreign"));
  };
  // "{name}" reaches the clipboard exactly as given.
  auto a = h.paste(R"({"text":"Thanks, {name}!"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "true");
  EXPECT_TRUE(a.from_main);
  EXPECT_EQ(seen, (std::vector<std::string>{"activate pick-hidden clip=Thanks, {name}! own",
                                            "paste pick-hidden clip=Thanks, {name}! own"}));
  // The keystroke follows the activation, and the activation names the remembered process id.
  EXPECT_EQ(h.desktop.calls(), (std::vector<std::string>{"activate 4242", "paste"}));
  EXPECT_EQ(h.state.previous_app.get(), kEditor);  // a paste does not forget the app
}

TEST(PickPaste, AnswersAndSideEffects) {
  struct Case {
    const char* name;
    std::string args;
    bool remembered = true;
    bool app_quit = false;
    bool write_fails = false;
    bool keystroke_fails = false;
    // expected
    bool ok;
    std::string answer;
    std::string clip;  // "<none>" when no text was written
    std::vector<std::string> desktop_calls;
  };
  const std::string clip_error = "Lorvi couldn't use the clipboard";
  // Each row runs in a fresh harness with pick shown. Clipboard failures and missing content
  // answer ok=false with clip_error and make no desktop calls. When text is written but cannot be
  // typed, ok stays true and the answer is "false". With nothing remembered, the text is still
  // written but no desktop call is made.
  std::vector<Case> cases = {
      {"text wins over base64", R"({"text":"hi","base64":"!!!!","name":"a.png"})", true, false, false, false, true,
       "true", "hi", {"activate 4242", "paste"}},
      {"empty text is still written and typed", R"({"text":""})", true, false, false, false, true, "true", "",
       {"activate 4242", "paste"}},
      {"null text counts as not given", R"({"text":null})", true, false, false, false, false, clip_error, "<none>", {}},
      {"neither given", R"({})", true, false, false, false, false, clip_error, "<none>", {}},
      {"nothing remembered: written, nothing typed", R"({"text":"hi"})", false, false, false, false, true, "false",
       "hi", {}},
      {"app quit: no activation, still typed", R"({"text":"hi"})", true, true, false, false, true, "true", "hi",
       {"activate 4242", "paste"}},
      {"keystroke cannot be made", R"({"text":"hi"})", true, false, false, true, true, "false", "hi",
       {"activate 4242", "paste"}},
      {"clipboard refuses the write", R"({"text":"hi"})", true, false, true, false, false, clip_error, "<none>", {}},
      {"webp is refused", R"({"base64":"UklGRiIAAABXRUJQVlA4IBYAAAAwAQCdASoBAAEAAUAmJaQAA3AA/v02aAA="})", true,
       false, false, false, false, clip_error, "<none>", {}},
      {"bytes that are no picture", R"({"base64":"aGVsbG8="})", true, false, false, false, false, clip_error,
       "<none>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.shell.show("pick");
    if (c.remembered) h.state.previous_app.set(kEditor);
    // A gone window is still asked to activate, and the call is recorded. The fake leaves
    // activated empty, yet the keystroke is sent.
    if (c.app_quit) h.desktop.gone.push_back(kEditor.window);
    h.pasteboard.fail_writes = c.write_fails;
    h.desktop.fail_paste = c.keystroke_fails;
    int64_t before = h.pasteboard.change_count();
    auto a = h.paste(c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.answer);
    EXPECT_TRUE(a.from_main);
    EXPECT_FALSE(h.shell.window("pick").visible) << "pick is hidden whatever follows";
    EXPECT_EQ(h.clipboard_text(), c.clip);
    EXPECT_EQ(h.desktop.calls(), c.desktop_calls);
    // On success the pasteboard's new change count is stored as the app's own. On failure the
    // count must not move.
    if (c.ok) EXPECT_EQ(h.state.own_change_count.load(), h.pasteboard.change_count());
    else EXPECT_EQ(h.pasteboard.change_count(), before);
    EXPECT_TRUE(h.desktop.activated.empty() || !c.app_quit);
  }
}

TEST(PickPaste, PictureIsDecodedAndWrittenAsRgba) {
  Harness h;
  h.state.previous_app.set(kEditor);
  // With text null, the base64 picture is used. The pasteboard receives raw RGBA with width and
  // height, not the PNG bytes.
  auto a = h.paste(R"({"text":null,"base64":")" + png_base64(3, 2) + R"(","name":"shot.png"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "true");
  EXPECT_EQ(h.pasteboard.last_w, 3);
  EXPECT_EQ(h.pasteboard.last_h, 2);
  EXPECT_EQ(h.pasteboard.last_image, std::vector<uint8_t>(3 * 2 * 4, 0x7f));
  EXPECT_EQ(h.state.own_change_count.load(), h.pasteboard.change_count());
  EXPECT_EQ(h.desktop.calls(), (std::vector<std::string>{"activate 4242", "paste"}));
}

TEST(PickPaste, BadBase64SaysWhatIsWrong) {
  struct Case {
    std::string base64, error;
  };
  // Each message names the first rejected byte's value and its offset, the bad input length, or a
  // padding fault.
  std::vector<Case> cases = {
      {"QUJD!A==", "Invalid symbol 33, offset 4."},
      {"QUJD\\nQQ==", "Invalid symbol 10, offset 4."},  // a JSON-escaped line feed
      {"QQ==QQ==", "Invalid symbol 81, offset 4."},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJDR===", "Invalid input length: 8"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI==", "Invalid padding"},
      {"QUJD=", "Invalid symbol 61, offset 4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base64);
    Harness h;
    h.state.previous_app.set(kEditor);
    auto a = h.paste("{\"base64\":\"" + c.base64 + "\"}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error);
    // A decode failure stops pick_paste before any activation or keystroke.
    EXPECT_TRUE(h.desktop.calls().empty());
  }
}

TEST(PickPaste, ArgumentOfWrongTypeFailsBeforeAnything) {
  Harness h;
  h.shell.show("pick");
  h.state.previous_app.set(kEditor);
  // Wrong types anywhere, including an array in place of the object, fail in parsing. The message
  // starts "invalid args " and names the command.
  for (std::string args : {R"({"text":5})", R"({"text":"hi","name":["x"]})", R"({"base64":true})", "[1]"}) {
    SCOPED_TRACE(args);
    auto a = h.paste(args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text.rfind("invalid args ", 0), 0u) << a.text;
    EXPECT_NE(a.text.find("`pick_paste`"), std::string::npos) << a.text;
  }
  // The full format names the field, the command, the type that was found and the type that was
  // expected.
  EXPECT_EQ(h.paste(R"({"text":5})").text,
            "invalid args `text` for command `pick_paste`: invalid type: number, expected a string");
  // Unlike the other failures, pick stays visible, so argument checking comes before hiding.
  EXPECT_TRUE(h.shell.window("pick").visible);
  EXPECT_EQ(h.clipboard_text(), "<none>");
  EXPECT_TRUE(h.desktop.calls().empty());
}

TEST(PickPaste, RunsAsATaskAndWaitsBeforeTheKeystroke) {
  // Four pool threads run pick_paste's work away from the test thread, and the answer still has to
  // come through run_on_main.
  PoolRuntime runtime(4);
  Harness h(&runtime);
  h.state.previous_app.set(kEditor);
  std::chrono::steady_clock::time_point activated, typed;
  std::thread::id caller = std::this_thread::get_id(), task_thread;
  h.desktop.on_call = [&](const std::string& call) {
    (call == "activate" ? activated : typed) = std::chrono::steady_clock::now();
    task_thread = std::this_thread::get_id();
  };
  auto a = h.paste(R"({"text":"later"})");
  EXPECT_EQ(a.text, "true");
  EXPECT_TRUE(a.from_main);
  EXPECT_NE(task_thread, caller);
  // The keystroke must come at least 150 ms after the activation.
  EXPECT_GE(typed - activated, std::chrono::milliseconds(150));
}
