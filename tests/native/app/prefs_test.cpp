// prefs.json: its exact bytes, the two shapes it is read in, and set_paused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/config.h"
#include "app/app.h"
#include "app/prefs.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fake_shell.h"

using namespace lorvi;
namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("lorvi-prefs-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(Prefs, ExactBytes) {
  EXPECT_EQ(prefs_json(default_prefs()), "{\n  \"paused\": false,\n  \"hotkey\": \"CommandOrControl+Shift+V\"\n}");
  EXPECT_EQ(prefs_json(default_prefs()).size(), 61u);
  EXPECT_EQ(prefs_json({true, kDefaultHotkey}).size(), 60u);
  // Standard escapes in the accelerator text.
  EXPECT_EQ(prefs_json({false, "a\"b\\c\n"}), "{\n  \"paused\": false,\n  \"hotkey\": \"a\\\"b\\\\c\\n\"\n}");
  EXPECT_EQ(prefs_event_json({true, kDefaultHotkey}), R"({"paused":true,"hotkey":"CommandOrControl+Shift+V"})");
}

TEST(Prefs, ParseAcceptsExactlyTwoShapes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Prefs> want;
  };
  const Prefs alt{true, "Control+Alt+K"};
  const std::vector<Case> cases = {
      {"saved form", prefs_json(alt), alt},
      {"compact object", R"({"hotkey":"Control+Alt+K","paused":true})", alt},
      {"white space around", " \t\r\n" + prefs_json(alt) + "\n\n", alt},
      {"extra key skipped", R"({"paused":true,"hotkey":"Control+Alt+K","x":[1,{"y":null}]})", alt},
      {"pair array", R"([true,"Control+Alt+K"])", alt},
      {"empty hotkey kept", R"({"paused":false,"hotkey":""})", Prefs{false, ""}},
      {"paused alone", R"({"paused": true})", std::nullopt},
      {"hotkey alone", R"({"hotkey":"A"})", std::nullopt},
      {"null paused", R"({"paused":null,"hotkey":"A"})", std::nullopt},
      {"string paused", R"({"paused":"true","hotkey":"A"})", std::nullopt},
      {"number hotkey", R"({"paused":true,"hotkey":5})", std::nullopt},
      {"duplicate key", R"({"paused":true,"hotkey":"A","hotkey":"B"})", std::nullopt},
      {"duplicate extra key", R"({"paused":true,"hotkey":"A","x":1,"x":2})", std::nullopt},
      {"second value", R"({"paused":true,"hotkey":"A"} {})", std::nullopt},
      {"trailing text", R"({"paused":true,"hotkey":"A"}x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + prefs_json(alt), std::nullopt},
      {"comment", "// hi\n" + prefs_json(alt), std::nullopt},
      {"short array", R"([true])", std::nullopt},
      {"long array", R"([true,"A",1])", std::nullopt},
      {"swapped array", R"(["A",true])", std::nullopt},
      {"other value", "true", std::nullopt},
      {"empty", "", std::nullopt},
      {"not utf-8", "{\"paused\":true,\"hotkey\":\"\xff\"}", std::nullopt},
      {"lone surrogate", R"({"paused":true,"hotkey":"\ud800"})", std::nullopt},
      {"truncated", "{\n  \"paused\": true,\n  \"hot", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prefs(c.text), c.want) << c.name;
}

TEST(Prefs, LoadFallsBackAndSaveRoundTrips) {
  fs::path dir = fresh_dir("roundtrip");
  EXPECT_EQ(load_prefs(dir), default_prefs());  // no file
  EXPECT_FALSE(fs::exists(dir));                // and none written
  EXPECT_EQ(load_prefs({}), default_prefs());   // no configuration directory

  Prefs p{true, "Alt+Space"};
  ASSERT_TRUE(save_prefs(dir, p).ok());
  EXPECT_EQ(read_all(dir / "prefs.json"), prefs_json(p));
  EXPECT_EQ(load_prefs(dir), p);
  // Nothing but prefs.json is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  write_all(dir / "prefs.json", R"({"paused": true})");
  EXPECT_EQ(load_prefs(dir), default_prefs());
  EXPECT_EQ(read_all(dir / "prefs.json"), R"({"paused": true})");  // loading writes nothing
  fs::remove_all(dir);
}

TEST(Prefs, FailedSaveIsReportedAndKeepsTheOldFile) {
  fs::path dir = fresh_dir("blocked");
  ASSERT_TRUE(save_prefs(dir, {true, "Alt+K"}).ok());
  // prefs.json turned into a directory: the rename fails and is reported.
  fs::path other = dir / "other";
  fs::create_directories(other / "prefs.json" / "x");
  EXPECT_FALSE(save_prefs(other, {false, "Alt+J"}).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);  // no temporary left
  // A plain file in place of the configuration directory.
  fs::path file_dir = dir / "not-a-dir";
  std::ofstream(file_dir) << "x";
  EXPECT_FALSE(save_prefs(file_dir, {false, "Alt+J"}).ok());
  EXPECT_EQ(load_prefs(dir), (Prefs{true, "Alt+K"}));
  fs::remove_all(dir);
}

// Something other than a regular file named prefs.json: start-up reads the
// defaults (no exception, no wait) and a save fails, leaving it in place.
TEST(Prefs, NotARegularFileGivesTheDefaultsAndRefusesSaves) {
  fs::path dir = fresh_dir("odd");
  fs::path file = dir / "prefs.json";

  // A directory (it used to end the program with an uncaught stream exception).
  fs::create_directories(file / "inner");
  EXPECT_EQ(load_prefs(dir), default_prefs());
  EXPECT_FALSE(save_prefs(dir, {true, "Alt+K"}).ok());
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
  fs::remove_all(file);

  // A link to a device.
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(load_prefs(dir), default_prefs());
  EXPECT_FALSE(save_prefs(dir, {true, "Alt+K"}).ok());
  EXPECT_TRUE(fs::is_symlink(file));
  fs::remove(file);

  // A FIFO nobody writes to (it used to hang start-up). Bounded: should the
  // read wait after all, a writer comes along to end it and the test fails.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto loaded = std::async(std::launch::async, [&] { return load_prefs(dir); });
  if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "load_prefs waits on a FIFO";
    int fd = ::open(file.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(loaded.get(), default_prefs());
  EXPECT_FALSE(save_prefs(dir, {true, "Alt+K"}).ok());
  EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);

  // A link to a regular file is still read.
  fs::remove(file);
  write_all(dir / "real.json", prefs_json({true, "Alt+L"}));
  fs::create_symlink(dir / "real.json", file);
  EXPECT_EQ(load_prefs(dir), (Prefs{true, "Alt+L"}));
  fs::remove_all(dir);
}

TEST(Prefs, SetPausedUpdatesEverythingInOrder) {
  FakeShell shell;
  State state;
  App app;
  app.services.shell = &shell;
  app.state = &state;
  app.config_dir = fresh_dir("paused");
  auto item = std::make_shared<FakeTrayItem>(TrayItemSpec{TrayItemSpec::Kind::Check, "pause", "Pause Saving Clips"});
  state.pause_item.set(item);
  state.prefs.set({false, "Control+K"});

  set_paused(app, true);
  EXPECT_TRUE(state.capture_paused);
  EXPECT_EQ(state.prefs.get(), (Prefs{true, "Control+K"}));
  EXPECT_EQ(read_all(app.config_dir / "prefs.json"), prefs_json({true, "Control+K"}));
  EXPECT_TRUE(item->checked());
  auto events = shell.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "lorvi://prefs");
  EXPECT_EQ(events[0].payload, R"({"paused":true,"hotkey":"Control+K"})");
  EXPECT_EQ(events[0].target, "");

  // No configuration directory and no tray item: the flag and the event still go out.
  app.config_dir.clear();
  state.pause_item.set(nullptr);
  set_paused(app, false);
  EXPECT_FALSE(state.capture_paused);
  EXPECT_EQ(shell.emitted().back().payload, R"({"paused":false,"hotkey":"Control+K"})");
  fs::remove_all(fresh_dir("paused"));
}
