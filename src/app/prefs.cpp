#include "app/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <vector>

#include "app/app.h"
#include "app/tray.h"

namespace lorvi {
namespace {

using json = nlohmann::json;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned long cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Prefs default_prefs() { return Prefs{}; }

std::optional<std::filesystem::path> prefs_path(const std::filesystem::path& config_dir) {
  if (config_dir.empty()) return std::nullopt;
  return config_dir / "prefs.json";
}

std::optional<Prefs> parse_prefs(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  // The JSON reader skips a byte-order mark on its own; the file format has none.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;

  // Keys of the outermost object, to refuse one given twice (the reader
  // itself would keep the last one silently).
  bool duplicate = false;
  std::vector<std::set<std::string>> keys;
  json::parser_callback_t track = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == json::parse_event_t::key && depth == 1 && keys.size() == 1) {
      if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;

  Prefs prefs;
  if (value.is_object()) {
    auto paused = value.find("paused");
    auto hotkey = value.find("hotkey");
    if (paused == value.end() || hotkey == value.end()) return std::nullopt;
    if (!paused->is_boolean() || !hotkey->is_string()) return std::nullopt;
    prefs.paused = paused->get<bool>();
    prefs.hotkey = hotkey->get<std::string>();
    return prefs;
  }
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_boolean() || !value[1].is_string()) return std::nullopt;
    prefs.paused = value[0].get<bool>();
    prefs.hotkey = value[1].get<std::string>();
    return prefs;
  }
  return std::nullopt;
}

namespace {

// The whole content of a regular file (after following links), or nothing. A
// directory, FIFO, socket or device in its place is never read: it is looked
// at before it is opened, opened without waiting, and looked at again once
// open (it could have been swapped in between).
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace

Prefs load_prefs(const std::filesystem::path& config_dir) {
  auto path = prefs_path(config_dir);
  if (!path) return default_prefs();
  auto text = read_regular_file(*path);
  if (!text) return default_prefs();
  auto prefs = parse_prefs(*text);
  return prefs ? *prefs : default_prefs();
}

std::string prefs_json(const Prefs& p) {
  json hotkey = p.hotkey;
  return std::string("{\n  \"paused\": ") + (p.paused ? "true" : "false") + ",\n  \"hotkey\": " +
         hotkey.dump(-1, ' ', false, json::error_handler_t::replace) + "\n}";
}

std::string prefs_event_json(const Prefs& p) {
  nlohmann::ordered_json j;
  j["paused"] = p.paused;
  j["hotkey"] = p.hotkey;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Status save_prefs(const std::filesystem::path& config_dir, const Prefs& prefs) {
  auto path = prefs_path(config_dir);
  if (!path) return Error{"no configuration directory"};
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);  // 0777 before the umask
  // Something that is not a regular file in its place (a directory, a FIFO, a
  // device, or a link to one) is left alone: the save fails as a write does.
  struct stat st;
  if (::stat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Error{"couldn't replace prefs.json: it is not a regular file"};

  std::string text = prefs_json(prefs);
  std::random_device rd;
  std::filesystem::path tmp = *path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Error{errno_text("couldn't write prefs.json")};
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e{errno_text("couldn't write prefs.json")};
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e{errno_text("couldn't write prefs.json")};
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    Error e{errno_text("couldn't replace prefs.json")};
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

void set_paused(App& app, bool paused) {
  State& s = state_lookup(app);
  // The flag first, which the watcher reads at its next poll.
  s.capture_paused = paused;
  // The record, copied out under its lock.
  Prefs copy = s.prefs.with([&](Prefs& p) {
    p.paused = paused;
    return p;
  });
  // The file, from the copy; State already holds the value if this fails,
  // and the flag lasts until the program ends.
  (void)save_prefs(app.config_dir, copy);
  // The tray's check mark, with no lock held: setting it runs the item's
  // handler in GTK, which must find every lock free (it ignores that run).
  set_tray_mark(app, s.pause_item.get(), paused);
  // Every page hears of it.
  if (app.services.shell) app.shell().emit("lorvi://prefs", prefs_event_json(copy), "");
}

}  // namespace lorvi
