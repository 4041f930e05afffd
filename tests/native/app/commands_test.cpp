// The command handler against the fake shell and services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "clip/watcher.h"
#include "app/commands.h"
#include "app/config.h"
#include "media/image.h"
#include "app/prefs.h"
#include "platform/desktop.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fake_shell.h"

using namespace lorvi;
namespace fs = std::filesystem;

namespace {

// A Desktop whose paste ability and computer name the tests can set; it reports no front app, and
// its other calls do nothing and succeed.
class StubDesktop : public Desktop {
 public:
  std::optional<FrontApp> frontmost() override { return std::nullopt; }
  Status activate(const FrontApp&) override { return {}; }
  Status send_paste() override { return {}; }
  bool focus_within(uint64_t) override { return false; }
  bool can_paste() override { return paste; }
  std::string computer_name() override { return name; }
  bool paste = true;
  std::string name = "desk-7";
};

// Records what the command's reply callback received and how many times it ran.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string text;
};

// Wires the fake services, a built config with fixed site and support addresses, and an empty
// State into an App. The config directory is a per-process temporary path that the destructor
// removes.
struct Harness {
  FakeShell shell;
  InlineRuntime runtime;
  FakeShortcut shortcut;
  FakeLoginItem login;
  FakeOpener opener;
  Config config = build_config();
  State state;
  App app;
  // The process id in the name keeps test processes running at once from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("lorvi-commands-" + std::to_string(::getpid()));

  Harness() {
    // Clears whatever an interrupted earlier run left at the same path.
    fs::remove_all(dir);
    config.site_origin = "https://lorvi.app";
    config.support_address = "support@lorvi.app";
    app.services.shell = &shell;
    app.services.runtime = &runtime;
    app.services.shortcut = &shortcut;
    app.services.login_item = &login;
    app.services.opener = &opener;
    app.config = &config;
    app.state = &state;
    app.config_dir = dir;
  }
  ~Harness() { fs::remove_all(dir); }

  // Runs one command as if the window `label` sent it. The callback holds a shared_ptr, so the
  // Answer lives as long as any copy of the callback the dispatcher keeps.
  Answer call(std::string_view name, std::string_view args = "{}", std::string_view label = "main") {
    auto answer = std::make_shared<Answer>();
    dispatch_command(app, label, name, args, [answer](bool ok, std::string text) {
      answer->count++;
      answer->ok = ok;
      answer->text = std::move(text);
    });
    // The count is checked as soon as dispatch_command returns, so with the inline runtime each
    // command must have replied by then, exactly once.
    EXPECT_EQ(answer->count, 1) << name << " must answer exactly once";
    return *answer;
  }
};

// Reads a file as raw bytes; an absent file gives an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Names match exactly: a case change, a trailing space or an empty name is unknown, and the name
// is echoed back in the message.
TEST(Commands, UnknownNamesAreNotFound) {
  Harness h;
  for (const char* name : {"Desktop_info", "OPEN_URL", "nope", "", "desktop_info "}) {
    auto a = h.call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + std::string(name) + " not found");
  }
}

// Each bad argument must be reported before the command acts. The untouched opener, shortcut,
// pause state and login item checked after the loop show that it was.
TEST(Commands, ArgumentErrorsComeBeforeTheBody) {
  Harness h;
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Text that is not JSON reports the same missing key as an empty object, and each wrong type
  // names its JSON kind, such as integer `5`, sequence or map.
  const Case cases[] = {
      {"open_url", "{}", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"open_url", "not json", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"open_url", R"({"url":5})", "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"open_url", R"({"url":null})", "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      {"set_hotkey", R"({"hot":"A"})", "invalid args `hotkey` for command `set_hotkey`: command set_hotkey missing required key hotkey"},
      {"set_hotkey", R"({"hotkey":["A"]})", "invalid args `hotkey` for command `set_hotkey`: invalid type: sequence, expected a string"},
      {"set_capture_paused", R"({"paused":1.5})", "invalid args `paused` for command `set_capture_paused`: invalid type: floating point `1.5`, expected a boolean"},
      {"set_start_at_login", R"({"on":"yes"})", "invalid args `on` for command `set_start_at_login`: invalid type: string \"yes\", expected a boolean"},
      {"set_start_at_login", R"({"on":{}})", "invalid args `on` for command `set_start_at_login`: invalid type: map, expected a boolean"},
      {"identity_save", "{}", "invalid args `json` for command `identity_save`: command identity_save missing required key json"},
      {"pick_paste", R"({"text":true})", "invalid args `text` for command `pick_paste`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = h.call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.text, c.error);
  }
  EXPECT_TRUE(h.opener.opened.empty());
  EXPECT_TRUE(h.shortcut.calls.empty());
  EXPECT_FALSE(h.state.capture_paused);
  EXPECT_FALSE(h.login.enabled);
}

// Opens only https pages under the site origin that have a path, and mail to the support address
// with just a subject and body; everything else gets one refusal and opens nothing.
TEST(Commands, OpenUrlOpensOnlyOwnPages) {
  Harness h;
  const std::string mail = "mailto:support@lorvi.app";
  // The refused cases cover look-alike hosts, case changes in host or scheme, plain http, other
  // schemes, and extra recipients by comma, to, cc or an escaped parameter name. They also cover
  // any space, control character or non-ASCII byte.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://lorvi.app/privacy", true},
      {"https://lorvi.app/", true},
      {"https://lorvi.app/terms?x=1#top", true},
      {mail, true},
      {mail + "?subject=Lorvi%20Support%20(0.1.0%2C%20Linux)&body=%0A%0A%0ALorvi%200.1.0%20on%20Linux", true},
      {"https://lorvi.app", false},
      {"https://lorvi.app.evil.com/", false},
      {"https://LORVI.app/privacy", false},
      {"HTTPS://lorvi.app/privacy", false},
      {"http://lorvi.app/privacy", false},
      {"file:///etc/passwd", false},
      {"MAILTO:support@lorvi.app", false},
      {"mailto:support@lorvi.appevil.com", false},
      {mail + ",evil@example.com", false},
      {mail + "?to=evil@example.com", false},
      {mail + "?subject=hi&cc=evil@example.com", false},
      {mail + "?subject=hi&%62cc=evil@example.com", false},
      {"https://lorvi.app/a b", false},
      {"https://lorvi.app/a\nb", false},
      {"https://lorvi.app/\x7f", false},
      {"https://lorvi.app/caf\xc3\xa9", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    // The opener's record is cleared so each case sees only its own call.
    h.opener.opened.clear();
    std::string args = "{\"url\":\"";
    // Newline and DEL are written as JSON escapes so the parsed url holds the raw character; no
    // case contains a quote or backslash, so the rest goes in unchanged.
    for (char c : url) {
      if (c == '\n') args += "\\n";
      else if (c == '\x7f') args += "\\u007f";
      else args += c;
    }
    args += "\"}";
    auto a = h.call("open_url", args);
    if (allowed) {
      EXPECT_TRUE(a.ok) << url;
      EXPECT_EQ(a.text, "null");
      EXPECT_EQ(h.opener.opened, std::vector<std::string>{url});
    } else {
      EXPECT_FALSE(a.ok) << url;
      EXPECT_EQ(a.text, "Lorvi only opens its own pages") << url;
      EXPECT_TRUE(h.opener.opened.empty()) << url;
    }
  }
  // With a failing opener, the opener's own message comes back as the answer.
  h.opener.fail = true;
  auto a = h.call("open_url", R"({"url":"https://lorvi.app/privacy"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "cannot open");
}

TEST(Commands, SetHotkeySavesOrRollsBack) {
  Harness h;
  // Starts from a saved and registered shortcut so rollback has something to return to.
  h.state.prefs.set({false, "Control+Shift+V"});
  h.shortcut.registered = "Control+Shift+V";

  // A usable hotkey is registered, kept in prefs and written to prefs.json in the config
  // directory.
  auto a = h.call("set_hotkey", R"({"hotkey":"Alt+K"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(h.shortcut.registered, "Alt+K");
  EXPECT_EQ(h.state.prefs.get().hotkey, "Alt+K");
  EXPECT_EQ(read_all(h.dir / "prefs.json"), prefs_json({false, "Alt+K"}));

  // The same text again: registered anew and saved unchanged.
  h.shortcut.calls.clear();
  EXPECT_TRUE(h.call("set_hotkey", R"({"hotkey":"Alt+K"})").ok);
  // Each change first drops every shortcut and then registers the new one, even when the text is
  // unchanged.
  EXPECT_EQ(h.shortcut.calls, (std::vector<std::string>{"unregister_all", "register Alt+K"}));

  struct Case {
    std::string hotkey;
    std::string error;
  };
  // A key listed in taken is refused by the fake shortcut as if another app held it.
  h.shortcut.taken = {"Control+Alt+T"};
  const Case failures[] = {
      {"Control+Shift", "Lorvi can't use Control+Shift as a shortcut"},
      {"", "Lorvi can't use  as a shortcut"},
      {"control+alt+nope", "Lorvi can't use control+alt+nope as a shortcut"},
      {"Control+Alt+T", "Control+Alt+T is taken by another app"},
  };
  // After each failure the old shortcut is registered again, and both prefs and the saved file
  // still hold Alt+K. The empty text is echoed as nothing, which leaves two spaces in its message.
  for (const auto& f : failures) {
    auto r = h.call("set_hotkey", R"({"hotkey":")" + f.hotkey + "\"}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, f.error);
    EXPECT_EQ(h.shortcut.registered, "Alt+K") << "the old shortcut works again after " << f.hotkey;
    EXPECT_EQ(h.state.prefs.get().hotkey, "Alt+K");
    EXPECT_EQ(read_all(h.dir / "prefs.json"), prefs_json({false, "Alt+K"}));
  }
  // desktop_info reports the hotkey from prefs, here still Alt+K.
  auto info = h.call("desktop_info");
  EXPECT_NE(info.text.find(R"("hotkey":"Alt+K")"), std::string::npos);

  // When even the old shortcut can't come back, the answer says so.
  h.shortcut.taken = {"Control+Alt+T", "Alt+K"};
  // With Alt+K taken too, rollback fails: the answer starts with the new key's error, adds that
  // Alt+K could not return, and no shortcut stays registered.
  auto r = h.call("set_hotkey", R"({"hotkey":"Control+Alt+T"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Control+Alt+T is taken by another app", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("couldn't turn Alt+K back on"), std::string::npos) << r.text;
  EXPECT_EQ(h.shortcut.registered, "");

  // A saved text that never parsed: a second unusable text changes nothing, so
  // the shortcut in force (the default, from start-up) still works.
  h.state.prefs.set({false, "Nope+X"});
  h.shortcut.taken.clear();
  h.shortcut.registered = kDefaultHotkey;
  r = h.call("set_hotkey", R"({"hotkey":"Control+"})");
  EXPECT_EQ(r.text, "Lorvi can't use Control+ as a shortcut");
  EXPECT_EQ(h.shortcut.registered, kDefaultHotkey);
}

TEST(Commands, SetHotkeyReportsAFailedSave) {
  Harness h;
  // A file where the configuration directory should be: nothing can be saved.
  std::ofstream(h.dir) << "x";
  // Registering succeeds while saving fails, and the answer begins with the save error.
  auto a = h.call("set_hotkey", R"({"hotkey":"Alt+J"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text.rfind("Lorvi couldn't save Alt+J", 0), 0u) << a.text;
  // The new shortcut is in force for this session all the same.
  EXPECT_EQ(h.shortcut.registered, "Alt+J");
  EXPECT_EQ(h.state.prefs.get().hotkey, "Alt+J");
  // The path is a plain file here, so it is removed directly.
  fs::remove(h.dir);
}

TEST(Commands, DesktopInfo) {
  Harness h;
  StubDesktop desk;
  h.app.services.desktop = &desk;
  // The quote in the hotkey checks that desktop_info escapes it in its JSON.
  h.state.prefs.set({true, "Control+Alt+\"K"});
  h.login.enabled = true;
  // Keys come in a fixed order, and computer and canPaste come from the desktop service.
  EXPECT_EQ(h.call("desktop_info").text,
            R"({"os":"linux","paused":true,"hotkey":"Control+Alt+\"K","startAtLogin":true,"computer":"desk-7","canPaste":true})");

  // A failing login-item query counts as off; no desktop service: no paste, the host name.
  h.login.fail_query = true;
  h.app.services.desktop = nullptr;
  // The zeroed buffer, with one byte held back from gethostname, keeps the name terminated even if
  // it is truncated.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  auto a = h.call("desktop_info");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, std::string(R"({"os":"linux","paused":true,"hotkey":"Control+Alt+\"K","startAtLogin":false,"computer":")") +
                        host + R"(","canPaste":false})");
}

TEST(Commands, StartAtLoginMovesTheTrayMark) {
  Harness h;
  // The tray's check item is put in State so the command can tick or clear it.
  auto item = std::make_shared<FakeTrayItem>(TrayItemSpec{TrayItemSpec::Kind::Check, "login", "Start at Login"});
  h.state.login_item.set(item);
  EXPECT_EQ(h.call("set_start_at_login", R"({"on":true})").text, "null");
  EXPECT_TRUE(h.login.enabled);
  EXPECT_NE(h.call("desktop_info").text.find(R"("startAtLogin":true)"), std::string::npos);
  EXPECT_TRUE(item->checked());
  // Changing the login item emits no event to the windows.
  EXPECT_TRUE(h.shell.emitted().empty());
  EXPECT_EQ(h.call("set_start_at_login", R"({"on":false})").text, "null");
  EXPECT_FALSE(h.login.enabled);
  EXPECT_FALSE(item->checked());

  // A change that fails leaves the mark on what the service reports.
  h.login.fail_change = true;
  // With fail_change, the service's error text is the answer, and the mark stays off to match the
  // service.
  auto a = h.call("set_start_at_login", R"({"on":true})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "cannot enable");
  EXPECT_FALSE(h.login.enabled);
  EXPECT_FALSE(item->checked());
}

TEST(Commands, ActingCommandsAnswerNull) {
  Harness h;
  auto item = std::make_shared<FakeTrayItem>(TrayItemSpec{TrayItemSpec::Kind::Check, "pause", "Pause Saving Clips"});
  h.state.pause_item.set(item);

  EXPECT_EQ(h.call("set_capture_paused", R"({"paused":true})").text, "null");
  EXPECT_TRUE(h.state.capture_paused);
  EXPECT_TRUE(h.state.prefs.get().paused);
  EXPECT_TRUE(item->checked());
  EXPECT_EQ(read_all(h.dir / "prefs.json"), prefs_json({true, kDefaultHotkey}));
  ASSERT_EQ(h.shell.emitted().size(), 1u);
  EXPECT_EQ(h.shell.emitted()[0].event, "lorvi://prefs");

  // hide_pick hides the pick window, and still answers null after that window is gone.
  h.shell.show("pick");
  EXPECT_EQ(h.call("hide_pick", "{}", "pick").text, "null");
  EXPECT_FALSE(h.shell.window("pick").visible);
  h.shell.remove_window("pick");
  EXPECT_EQ(h.call("hide_pick", "{}", "pick").text, "null");

  EXPECT_EQ(h.call("open_main").text, "null");
  EXPECT_TRUE(h.shell.window("main").visible);
  EXPECT_TRUE(h.shell.window("main").focused);

  // Asking for paste permission opens no page here.
  EXPECT_EQ(h.call("ask_paste_permission").text, "null");
  EXPECT_TRUE(h.opener.opened.empty());
}

TEST(Commands, KeysAndUpdatesOnlyForTheMainWindow) {
  Harness h;
  // Each restricted command is refused by name when the pick window sends it.
  for (const char* name : {"identity_load", "identity_save", "identity_clear", "restart_to_update"}) {
    auto a = h.call(name, R"({"json":"{}"})", "pick");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + std::string(name) + " is only available to the main window");
  }
  // From main they reach their bodies.
  EXPECT_EQ(h.call("restart_to_update").text, "null");
  // From main, the identity commands are found; their own outcome is not checked here.
  for (const char* name : {"identity_load", "identity_save", "identity_clear"})
    EXPECT_NE(h.call(name, R"({"json":"{}"})").text, "Command " + std::string(name) + " not found");
}

TEST(Commands, PickPasteRunsAsATask) {
  Harness h;
  // Counts spawned tasks and runs each at once, so the answer still arrives inside call.
  struct CountingRuntime : InlineRuntime {
    int spawned = 0;
    void spawn(std::function<void()> task) override {
      ++spawned;
      task();
    }
  } runtime;
  h.app.services.runtime = &runtime;
  // The single spawn shows that pick_paste runs its body as a task.
  auto a = h.call("pick_paste", R"({"text":"hi","base64":null})");
  EXPECT_EQ(runtime.spawned, 1);
  EXPECT_NE(a.text, "Command pick_paste not found");
}

TEST(Commands, ReadClipboardReadsAsTheWatcherDoes) {
  // A one-pixel red PNG gives the picture cases real image bytes.
  auto bytes = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  RgbaImage red{1, 1, {255, 0, 0, 255}};
  auto png = encode_png(red);
  ASSERT_TRUE(png.ok());
  // Each case lists the selection targets the pasteboard offers, with their bytes, and the exact
  // JSON answer expected.
  struct Case {
    const char* what;
    std::map<std::string, std::vector<uint8_t>> offered;
    std::string answer;
  } cases[] = {
      {"text offered only as UTF8_STRING", {{"TARGETS", {}}, {"UTF8_STRING", bytes("Order 7 ships")}},
       R"({"kind":"text","text":"Order 7 ships","base64":null,"name":null})"},
      {"text offered only as text/plain;charset=utf-8",
       {{"TARGETS", {}}, {"text/plain;charset=utf-8", bytes("caf\xc3\xa9")}},
       "{\"kind\":\"text\",\"text\":\"caf\xc3\xa9\",\"base64\":null,\"name\":null}"},
      // What the user asked for is not tested for codes or length.
      {"a one-time code", {{"UTF8_STRING", bytes("123456")}},
       R"({"kind":"text","text":"123456","base64":null,"name":null})"},
      {"a text longer than the watcher takes", {{"UTF8_STRING", bytes(std::string(20001, 'x'))}},
       R"({"kind":"text","text":")" + std::string(20001, 'x') + R"(","base64":null,"name":null})"},
      {"text that is not UTF-8", {{"UTF8_STRING", bytes("\xff\xfe")}}, "null"},
      {"a picture", {{"TARGETS", {}}, {"image/png", *png}},
       R"({"kind":"image","text":null,"base64":")" + base64_encode(png->data(), png->size()) +
           R"(","name":"clip.png"})"},
      {"blank text beside a picture", {{"TARGETS", {}}, {"UTF8_STRING", bytes(" \n")}, {"image/png", *png}},
       R"({"kind":"image","text":null,"base64":")" + base64_encode(png->data(), png->size()) +
           R"(","name":"clip.png"})"},
      {"blank text alone", {{"TARGETS", {}}, {"UTF8_STRING", bytes("\t ")}}, "null"},
      {"nothing", {}, "null"},
      {"only a type the reader does not take", {{"TARGETS", {}}, {"STRING", bytes("latin")}}, "null"},
  };
  for (auto& c : cases) {
    // A fresh harness and pasteboard for each case keep offers and state from carrying over.
    Harness h;
    FakePasteboard pb;
    pb.set_content(c.offered);
    h.app.services.pasteboard = &pb;
    auto a = h.call("read_clipboard");
    EXPECT_TRUE(a.ok) << c.what;
    EXPECT_EQ(a.text, c.answer) << c.what;
  }
}

TEST(Commands, ReadClipboardOnlyForMainAndOffTheMainThread) {
  Harness h;
  FakePasteboard pb;
  pb.set_text("hi");
  h.app.services.pasteboard = &pb;
  // From pick, the command is refused before the clipboard is touched.
  auto a = h.call("read_clipboard", "{}", "pick");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Command read_clipboard is only available to the main window");

  // The clipboard's owner may be this program's own main thread: the read
  // runs as a task and answers from there.
  struct CountingRuntime : InlineRuntime {
    int spawned = 0;
    void spawn(std::function<void()> task) override {
      ++spawned;
      task();
    }
  } runtime;
  // The single spawn shows that the read runs as a task.
  h.app.services.runtime = &runtime;
  EXPECT_TRUE(h.call("read_clipboard").ok);
  EXPECT_EQ(runtime.spawned, 1);

  // Without a pasteboard service the command fails with a fixed message instead of answering null.
  h.app.services.pasteboard = nullptr;
  a = h.call("read_clipboard");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Lorvi couldn't read the clipboard");
}
