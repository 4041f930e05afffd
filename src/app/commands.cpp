#include "app/commands.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "clip/watcher.h"
#include "app/config.h"
#include "quickpick/hotkey.h"
#include "identity/identity.h"
#include "app/prefs.h"
#include "quickpick/quick_pick.h"
#include "app/tray.h"
#include "update/check.h"
#include "platform/desktop.h"

namespace lorvi {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 14> kCommands = {
    "open_url",      "open_main",     "hide_pick",      "set_hotkey",        "pick_paste",
    "desktop_info",  "identity_load", "identity_save",  "identity_clear",    "restart_to_update",
    "set_capture_paused", "set_start_at_login", "ask_paste_permission", "read_clipboard",
};

// Commands that hand out private keys or the clipboard, or replace the
// program: only the main window's page may call them, never the Quick Pick page.
bool main_window_only(std::string_view name) {
  return name == "identity_load" || name == "identity_save" || name == "identity_clear" ||
         name == "restart_to_update" || name == "read_clipboard";
}

const char* kUnreadableClipboard = "Lorvi couldn't read the clipboard";

const char* kRefusedUrl = "Lorvi only opens its own pages";

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// How a JSON value is named in an argument error.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + dump(v) + "`";
    case json::value_t::number_float:
      return "floating point `" + dump(v) + "`";
    case json::value_t::string:
      return "string " + dump(v);
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string args_error(std::string_view command, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + cause;
}

std::string missing_key(std::string_view command, std::string_view key) {
  return args_error(command, key,
                    "command " + std::string(command) + " missing required key " + std::string(key));
}

// The call's arguments, read by key before a body runs.
class Args {
 public:
  Args(std::string_view command, std::string_view text) : command_(command) {
    json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_object()) obj_ = std::move(parsed);
  }

  Result<std::string> string(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    if (it == obj_.end()) return Error{missing_key(command_, key)};
    if (!it->is_string()) return Error{args_error(command_, key, "invalid type: " + describe(*it) + ", expected a string")};
    return it->get<std::string>();
  }

  Result<bool> boolean(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    if (it == obj_.end()) return Error{missing_key(command_, key)};
    if (!it->is_boolean())
      return Error{args_error(command_, key, "invalid type: " + describe(*it) + ", expected a boolean")};
    return it->get<bool>();
  }

  // An optional string: absent or null counts as not given.
  Status optional_string(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    if (it == obj_.end() || it->is_null() || it->is_string()) return {};
    return Error{args_error(command_, key, "invalid type: " + describe(*it) + ", expected a string")};
  }

 private:
  std::string_view command_;
  json obj_ = json::object();
};

// Percent-decodes a query key; none for a broken escape.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// A mail link's query may fill in the subject and the body, nothing that adds
// recipients ("to", "cc", "bcc") or anything else.
bool mail_query_allowed(std::string_view query) {
  while (true) {
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    if (!field.empty()) {
      auto name = percent_decode(field.substr(0, field.find('=')));
      if (!name) return false;
      for (auto& c : *name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (*name != "subject" && *name != "body") return false;
    }
    if (amp == std::string_view::npos) return true;
    query.remove_prefix(amp + 1);
  }
}

std::string computer_name(App& app) {
  if (app.services.desktop) {
    std::string name = app.services.desktop->computer_name();
    if (!name.empty()) return name;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// --- bodies ---------------------------------------------------------------

void open_url(App& app, const Args& args, const CommandReply& reply) {
  auto url = args.string("url");
  if (!url.ok()) return reply(false, url.error());
  Status started = open_allowed_url(app, url.value());
  if (!started.ok()) return reply(false, started.error());
  reply(true, "null");
}

void set_hotkey(App& app, const Args& args, const CommandReply& reply) {
  auto hotkey = args.string("hotkey");
  if (!hotkey.ok()) return reply(false, hotkey.error());
  State& state = state_lookup(app);
  std::string old = state.prefs.with([](Prefs& p) { return p.hotkey; });

  Status registered = register_hotkey(app, hotkey.value());
  if (!registered.ok()) {
    // Bring the previous shortcut back; prefs keep the old text either way.
    Status back = register_hotkey(app, old);
    std::string error = registered.error();
    // Every attempt that got past parsing unregistered what was in force; say
    // so when nothing came back, rather than leave the user without a shortcut
    // and no word of it.
    bool nothing_left = !back.ok() && (back.error() == taken_text(old) || registered.error() == taken_text(hotkey.value()));
    if (nothing_left) error += ", and Lorvi couldn't turn " + old + " back on, so no shortcut works right now";
    return reply(false, error);
  }

  Prefs copy = state.prefs.with([&](Prefs& p) {
    p.hotkey = hotkey.value();
    return p;
  });
  Status saved = save_prefs(app.config_dir, copy);
  if (!saved.ok() && !app.config_dir.empty())
    return reply(false, "Lorvi couldn't save " + hotkey.value() + " for next time (" + saved.error() + ")");
  reply(true, "null");
}

void desktop_info(App& app, const CommandReply& reply) {
  Prefs prefs = state_lookup(app).prefs.get();
  bool login = false;
  if (app.services.login_item) {
    auto enabled = app.services.login_item->is_enabled();
    login = enabled.ok() && enabled.value();
  }
  nlohmann::ordered_json info;
  info["os"] = "linux";
  info["paused"] = prefs.paused;
  info["hotkey"] = prefs.hotkey;
  info["startAtLogin"] = login;
  info["computer"] = computer_name(app);
  info["canPaste"] = app.services.desktop ? app.services.desktop->can_paste() : false;
  reply(true, info.dump(-1, ' ', false, json::error_handler_t::replace));
}

void set_start_at_login(App& app, const Args& args, const CommandReply& reply) {
  auto on = args.boolean("on");
  if (!on.ok()) return reply(false, on.error());
  LoginItem* item = app.services.login_item;
  if (!item) return reply(false, "Start at login isn't available on this system");
  Status changed = on.value() ? item->enable() : item->disable();
  // The tray's mark shows what the service reports now, failed change or not,
  // so that the tray item's next choice does what its mark says.
  sync_login_mark(app);
  if (!changed.ok()) return reply(false, changed.error());
  reply(true, "null");
}

// The clipboard for the Clips tab's Paste, read as the watcher reads it (the
// page's own clipboard access misses text offered only as UTF8_STRING). The
// answer is a clip payload, or null when there is nothing to take. Read on a
// worker: the owner of the clipboard may be this program's own main thread,
// which must stay free to answer.
void read_clipboard(App& app, CommandReply reply) {
  App* a = &app;
  app.runtime().spawn([a, reply = std::move(reply)]() mutable {
    bool ok = true;
    std::string answer = "null";
    if (!a->services.pasteboard) {
      ok = false;
      answer = kUnreadableClipboard;
    } else if (auto payload = read_clipboard_for_page(*a->services.pasteboard)) {
      answer = clip_payload_json(*payload);
    }
    a->shell().run_on_main([reply = std::move(reply), ok, answer = std::move(answer)] { reply(ok, answer); });
  });
}

void identity_command(App& app, std::string_view name, const Args& args, const CommandReply& reply) {
  if (name == "identity_load") {
    auto loaded = identity_load(app);
    if (!loaded.ok()) return reply(false, loaded.error());
    if (!loaded.value()) return reply(true, "null");
    return reply(true, dump(json(*loaded.value())));
  }
  if (name == "identity_save") {
    auto text = args.string("json");
    if (!text.ok()) return reply(false, text.error());
    Status saved = identity_save(app, text.value());
    if (!saved.ok()) return reply(false, saved.error());
    return reply(true, "null");
  }
  Status cleared = identity_clear(app);
  if (!cleared.ok()) return reply(false, cleared.error());
  reply(true, "null");
}

}  // namespace

bool url_allowed(const Config& config, std::string_view url) {
  // A URL is printable ASCII: white space or a control character could make the
  // opener or the mail program read it differently from this check.
  for (char c : url) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e) return false;
  }
  if (!config.site_origin.empty()) {
    std::string site = config.site_origin + "/";
    if (url.size() >= site.size() && url.compare(0, site.size(), site) == 0) return true;
  }
  if (!config.support_address.empty()) {
    std::string mail = "mailto:" + config.support_address;
    if (url.size() >= mail.size() && url.compare(0, mail.size(), mail) == 0) {
      std::string_view rest = url.substr(mail.size());
      // The address ends here: "mailto:support@x.appevil.com" is someone else.
      if (rest.empty()) return true;
      if (rest[0] == '?') return mail_query_allowed(rest.substr(1));
    }
  }
  return false;
}

Status open_allowed_url(App& app, const std::string& url) {
  if (!app.config || !url_allowed(*app.config, url)) return Error{kRefusedUrl};
  if (!app.services.opener) return Error{"Lorvi has no way to open links here"};
  return app.services.opener->open(url);
}

void dispatch_command(App& app, std::string_view label, std::string_view name, std::string_view args_json,
                      CommandReply reply) {
  bool known = false;
  for (auto c : kCommands)
    if (c == name) known = true;
  if (!known) return reply(false, "Command " + std::string(name) + " not found");
  if (main_window_only(name) && label != "main")
    return reply(false, "Command " + std::string(name) + " is only available to the main window");

  Args args(name, args_json);
  if (name == "open_url") return open_url(app, args, reply);
  if (name == "open_main") {
    show_main_window(app);
    return reply(true, "null");
  }
  if (name == "hide_pick") {
    if (window_by_label(app, "pick")) app.shell().hide("pick");
    return reply(true, "null");
  }
  if (name == "set_hotkey") return set_hotkey(app, args, reply);
  if (name == "pick_paste") {
    for (auto key : {"text", "base64", "name"}) {
      Status ok = args.optional_string(key);
      if (!ok.ok()) return reply(false, ok.error());
    }
    // Starts its own task on the runtime and answers from there.
    return pick_paste(app, args_json, std::move(reply));
  }
  if (name == "desktop_info") return desktop_info(app, reply);
  if (name == "identity_load" || name == "identity_save" || name == "identity_clear")
    return identity_command(app, name, args, reply);
  if (name == "restart_to_update") {
    // Its failures are dropped there; on success the program does not come back.
    restart_to_update(app);
    return reply(true, "null");
  }
  if (name == "set_capture_paused") {
    auto paused = args.boolean("paused");
    if (!paused.ok()) return reply(false, paused.error());
    set_paused(app, paused.value());
    return reply(true, "null");
  }
  if (name == "set_start_at_login") return set_start_at_login(app, args, reply);
  if (name == "read_clipboard") return read_clipboard(app, std::move(reply));
  // ask_paste_permission: X11 has no permission for synthetic keystrokes and no
  // settings pane to open; the program is as trusted as it will ever be, so the
  // answer is the plain acknowledgement and the page re-reads canPaste.
  reply(true, "null");
}

}  // namespace lorvi
