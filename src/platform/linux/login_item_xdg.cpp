// The login item as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop,
// which the desktop session starts at login. The entry runs this executable
// with "--hidden". A file of that name that we did not write is left alone.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "build_settings.h"
#include "platform/linux/factories.h"
#include "platform/linux/login_item_xdg.h"

namespace lorvi {
namespace {

namespace fs = std::filesystem;

// The line "X-Lorvi-Login-Item=true" marks an entry as written by enable; is_enabled and disable
// both look for it, so a same-named entry from elsewhere is never reported as on or removed.
constexpr const char* kMarker = "X-Lorvi-Login-Item";

// XDG_CONFIG_HOME counts only when it is an absolute path; with it unset and HOME=/home/u the
// result is /home/u/.config/autostart/<identifier>.desktop, while an unset or empty HOME is an
// error.
Result<fs::path> entry_path() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Error{"Lorvi can't find your configuration folder"};
    base = fs::path(home) / ".config";
  }
  return base / "autostart" / (std::string(build::kIdentifier) + ".desktop");
}

// The /proc/self/exe link names the binary that is running now, whatever path started it.
Result<std::string> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"Lorvi can't find its own program file: " + ec.message()};
  return exe.string();
}

// The end also drops "\r", so a line saved with CRLF compares equal; a blank line gives "".
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

// One argument of an Exec line: quoted, with the characters that stay special
// inside quotes escaped, "%" doubled (field codes), and then the backslashes
// escaped once more for the string value the line is.
Result<std::string> desktop_exec_argument(const std::string& arg) {
  // A trace for the argument a"b%: the first pass gives "a\"b%%", and the second doubles the
  // backslash, giving "a\\"b%%".
  std::string quoted = "\"";
  for (char c : arg) {
    unsigned char b = static_cast<unsigned char>(c);
    // Any byte below 0x20 or DEL fails the whole call, since a newline in it would split the Exec
    // line.
    if (b < 0x20 || b == 0x7f) return Error{"the program path holds a control character"};
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string out;
  // Escapes every backslash, including those just added, because the Exec value is itself read as
  // an escaped string.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

class XdgLoginItem : public LoginItem {
 public:
  // A missing or unreadable file means off, not an error. Keys count only inside the [Desktop
  // Entry] group, and the flags are only ever set, never cleared, so Hidden=true anywhere in that
  // group turns the entry off.
  Result<bool> is_enabled() override {
    auto path = entry_path();
    if (!path.ok()) return Error{path.error()};
    std::ifstream in(path.value());
    if (!in) return false;
    bool in_entry = false, ours = false, hidden = false;
    std::string line;
    while (std::getline(in, line)) {
      line = trim(line);
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[') {
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      if (key == kMarker && value == "true") ours = true;
      if (key == "Hidden" && value == "true") hidden = true;
    }
    return ours && !hidden;
  }

  Status enable() override {
    auto path = entry_path();
    if (!path.ok()) return Error{path.error()};
    auto exe = own_executable();
    if (!exe.ok()) return Error{exe.error()};
    auto exec = desktop_exec_argument(exe.value());
    if (!exec.ok()) return Error{"Lorvi can't start at login: " + exec.error()};

    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=" << build::kProductName << "\n"
         << "Comment=Starts " << build::kProductName << " in the tray when you log in\n"
         << "Exec=" << exec.value() << " --hidden\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n"
         << kMarker << "=true\n";

    std::error_code ec;
    fs::create_directories(path.value().parent_path(), ec);
    if (ec) return Error{"Lorvi couldn't create " + path.value().parent_path().string() + ": " + ec.message()};
    // Written beside the entry and renamed over it, so the session never reads half a file.
    fs::path tmp = path.value();
    // The pid and a random number keep two writers from sharing a temporary file.
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text.str();
      out.flush();
      // The stream is flushed before it is checked, so a failed write is caught here and the
      // temporary is removed.
      if (!out) {
        fs::remove(tmp, ec);
        return Error{"Lorvi couldn't write " + path.value().string()};
      }
    }
    // The temporary sits in the same directory, so the rename replaces the entry in one step.
    fs::rename(tmp, path.value(), ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return Error{"Lorvi couldn't write " + path.value().string() + ": " + ec.message()};
    }
    return {};
  }

  Status disable() override {
    auto path = entry_path();
    if (!path.ok()) return Error{path.error()};
    std::error_code ec;
    // An entry that is missing, or whose existence can't be checked, counts as nothing to remove.
    if (!fs::exists(path.value(), ec)) return {};
    if (!is_ours(path.value())) return {};
    // remove returning false with no error means the file went away in between, which counts as
    // success.
    if (!fs::remove(path.value(), ec) && ec)
      return Error{"Lorvi couldn't remove " + path.value().string() + ": " + ec.message()};
    return {};
  }

 private:
  // Matches the marker line in any group, unlike is_enabled, which reads only [Desktop Entry].
  static bool is_ours(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      if (trim(line) == std::string(kMarker) + "=true") return true;
    return false;
  }
};

}  // namespace

std::unique_ptr<LoginItem> make_xdg_login_item() { return std::make_unique<XdgLoginItem>(); }

}  // namespace lorvi
