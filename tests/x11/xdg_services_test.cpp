// The XDG autostart login item and the xdg-open opener, against the real file
// system and real child processes.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "build_settings.h"
#include "platform/linux/factories.h"
#include "platform/linux/login_item_xdg.h"
#include "support/xserver.h"

using namespace lorvi;
using lorvi::test::EnvVar;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An unopened stream reads as an empty range, so a missing file gives an empty string rather than
// an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process id keeps concurrent runs apart, and leftovers from an earlier run with the same id
// are removed so each test starts with an empty folder.
fs::path temp_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("lorvi-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// What a desktop session runs for an Exec line: the string value unescaped,
// "%%" back to "%", then split by the quoting rules.
std::vector<std::string> session_argv(const std::string& exec_value) {
  // Wrapping the value in a one-key desktop file lets GKeyFile apply the key file's own string
  // unescaping, as a session would.
  std::string file = "[Desktop Entry]\nExec=" + exec_value + "\n";
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(kf, file.c_str(), file.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::string line = exec ? exec : "";
    g_free(exec);
    std::string unpercent;
    // Only a pair collapses: "/100%%/lorvi" becomes "/100%/lorvi", while a lone "%" is kept as it
    // is.
    for (size_t i = 0; i < line.size(); ++i) {
      unpercent += line[i];
      if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    }
    gchar** argv = nullptr;
    // If the quoting cannot be parsed, out stays empty and the caller's comparison fails.
    if (g_shell_parse_argv(unpercent.c_str(), nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
      g_strfreev(argv);
    }
  }
  g_key_file_free(kf);
  return out;
}

}  // namespace

// Each path carries something the Exec escaping must survive: spaces, quotes, a backslash, "$" and
// backticks, a percent sign, or shell operators.
TEST(XdgLoginItem, ExecArgumentSurvivesTheSessionsParsing) {
  for (std::string path : {"/usr/bin/lorvi", "/opt/My Apps/lorvi", "/a\"b", "/a\\b", "/a$HOME`x`", "/100%/lorvi",
                           "/it's;here&|<>~*?#()"}) {
    auto arg = desktop_exec_argument(path);
    ASSERT_TRUE(arg.ok()) << path;
    EXPECT_EQ(session_argv(arg.value() + " --hidden"), (std::vector<std::string>{path, "--hidden"})) << arg.value();
  }
  // The backslash is doubled twice: the key-file unescape turns four into two, then the
  // double-quoted shell parse turns two into one.
  EXPECT_EQ(desktop_exec_argument("/a\\b").value(), "\"/a\\\\\\\\b\"");
  // A newline or tab has no form that survives both layers, so such paths are refused.
  EXPECT_FALSE(desktop_exec_argument("/a\nb").ok());
  EXPECT_FALSE(desktop_exec_argument("/a\tb").ok());
}

TEST(XdgLoginItem, EnableWritesAValidEntryAndDisableRemovesIt) {
  fs::path home = temp_dir("autostart");
  EnvVar xdg("XDG_CONFIG_HOME", home.c_str());
  auto item = make_xdg_login_item();
  fs::path entry = home / "autostart" / (std::string(build::kIdentifier) + ".desktop");

  EXPECT_FALSE(item->is_enabled().value());
  ASSERT_TRUE(item->enable().ok());
  EXPECT_TRUE(item->is_enabled().value());

  std::string text = read_all(entry);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The Exec line names the running binary as /proc/self/exe resolves it, followed by " --hidden".
  EXPECT_NE(text.find("\nExec=" + desktop_exec_argument(exe).value() + " --hidden\n"), std::string::npos) << text;
  // The validator is optional; without it only the Exec line is checked.
  if (test::on_path("desktop-file-validate")) {
    std::string cmd = "desktop-file-validate '" + entry.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
  }
  // The autostart folder holds nothing but the entry after enable.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  // Turned off by the session's own switch.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(item->is_enabled().value());
  // Appending "Hidden=true" turns the entry off; enable must write the whole file again so that
  // line is gone.
  ASSERT_TRUE(item->enable().ok());  // rewritten whole
  EXPECT_TRUE(item->is_enabled().value());

  ASSERT_TRUE(item->disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(item->is_enabled().value());
  // A second disable, with no entry left, still succeeds.
  EXPECT_TRUE(item->disable().ok());

  // A file of that name that someone else wrote is not ours to report or remove.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n";
  // The file carries the expected name but a foreign Exec, so it is neither reported as enabled
  // nor deleted.
  EXPECT_FALSE(item->is_enabled().value());
  EXPECT_TRUE(item->disable().ok());
  EXPECT_TRUE(fs::exists(entry));
  fs::remove_all(home);
}

TEST(XdgLoginItem, FailuresHaveText) {
  {
    // With both variables unset there is no place for the autostart folder, so every call must
    // fail with a message.
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    auto item = make_xdg_login_item();
    EXPECT_FALSE(item->is_enabled().ok());
    auto s = item->enable();
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.error().empty());
  }
  // A plain file where the autostart folder should be.
  fs::path home = temp_dir("autostart-blocked");
  // A regular file named "autostart" makes creating the folder fail.
  std::ofstream(home / "autostart") << "x";
  EnvVar xdg("XDG_CONFIG_HOME", home.c_str());
  auto s = make_xdg_login_item()->enable();
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
  fs::remove_all(home);
}

namespace {

// Children of this process that have ended and not been waited for.
int zombie_children() {
  int count = 0;
  for (auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself contain ")" or spaces, so parsing starts
    // after the last ")", where the state and parent pid follow.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') ++count;
  }
  return count;
}

}  // namespace

TEST(XdgOpener, OneArgumentNoShellNoZombie) {
  fs::path bin = temp_dir("opener");
  fs::path log = bin / "args";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << log.string() << ".tmp'\nmv '" << log.string()
           << ".tmp' '" << log.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  EnvVar path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

  // Split on its space, or run through a shell, this URL would yield several arguments or create
  // "pwned".
  const std::string url = "https://lorvi.app/a b;touch '" + (bin / "pwned").string() + "'$(id)&x=`id`";
  ASSERT_TRUE(make_xdg_opener()->open(url).ok());
  for (int i = 0; i < 300 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
  // Exactly one argument must arrive, byte for byte.
  EXPECT_EQ(read_all(log), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(bin / "pwned"));

  // Starting at 1 makes the loop check at least once. It allows about two seconds for the child to
  // be reaped.
  int zombies = 1;
  for (int i = 0; i < 200 && (zombies = zombie_children()) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombies, 0);
  fs::remove_all(bin);
}

TEST(XdgOpener, MissingProgramIsAnError) {
  fs::path empty = temp_dir("opener-none");
  // With only an empty folder on PATH no xdg-open can be found, and the error must name the
  // program.
  EnvVar path("PATH", empty.c_str());
  auto s = make_xdg_opener()->open("https://lorvi.app/");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error().find("xdg-open"), std::string::npos) << s.error();
  fs::remove_all(empty);
}
