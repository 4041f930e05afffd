// The page's command channel: the bridge script placed in every page, the
// script messages that carry its commands and their replies, the shell's own
// operations (event listen and unlisten, window and app queries), and events
// sent to the pages listening for them.
#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/linux/shell_impl.h"

using json = nlohmann::json;

namespace lorvi {

// Returns 32 lowercase hex characters built from 16 random bytes. on_message refuses any message
// whose "key" field differs from impl->key.
std::string random_key() {
  unsigned char b[16];
  FILE* f = fopen("/dev/urandom", "rb");
  size_t n = f ? fread(b, 1, sizeof b, f) : 0;
  if (f) fclose(f);
  if (n != sizeof b) {
    // The fallback applies when /dev/urandom cannot be opened or gives fewer than 16 bytes. It
    // refills all 16 bytes, and each cast keeps the low 8 bits of g_random_int().
    for (auto& c : b) c = static_cast<unsigned char>(g_random_int());
  }
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    // Each byte becomes two characters, high nibble first. For example, 0xA3 gives "a3".
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

// The script placed in every page at document start: the command channel object.
std::string bridge_script(const std::string& label, const std::string& key) {
  // label and key go in through json::dump, so they land as quoted, escaped string literals.
  // invoke posts {key, cmd, args} and expects the {ok, value | error} envelope that on_message
  // sends back. listen keeps its handler locally and resolves to a function that unlistens once.
  return R"JS((() => {
  const label = )JS" + json(label).dump() + R"JS(;
  const key = )JS" + json(key).dump() + R"JS(;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lorvi;
  if (!channel) return;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) =>
    channel.postMessage(JSON.stringify({ key, cmd: String(cmd), args: args === undefined ? {} : args }))
      .then((reply) => {
        const r = JSON.parse(reply);
        if (r.ok) return r.value;
        throw r.error;
      });
  const api = {
    label,
    metadata: { currentWindow: { label }, currentWebview: { label, windowLabel: label } },
    invoke,
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event: String(event), handler });
      return invoke('plugin:event|listen', { event: String(event), id }).then(() => () => {
        if (!listeners.delete(id)) return;
        invoke('plugin:event|unlisten', { event: String(event), id }).catch(() => {});
      });
    },
    __emit(event, payloadJson) {
      const payload = JSON.parse(payloadJson);
      for (const l of [...listeners.values()]) {
        if (l.event !== event) continue;
        try { l.handler(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__LORVI__', { value: Object.freeze(api), enumerable: false });
})();)JS";
}

namespace {

// Hands the envelope to the page as a JS string; the page's postMessage promise resolves to it.
// Our reference to the new value is dropped once it is handed over.
void reply_envelope(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& envelope) {
  JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// At most this many events wait for a page that has not listened yet.
constexpr size_t kHeldEventsMax = 100;

// e and p become the parameters of the function body, and __emit runs JSON.parse on p. The call
// does not wait for completion, and any result or failure is ignored.
void deliver(Win& w, const std::string& event, const std::string& payload) {
  // The payload travels as an argument, never as script text.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(w.view, "window.__LORVI__ && window.__LORVI__.__emit(e, p);", -1,
                                                 g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

}  // namespace

// An empty target means every window. event and target are copied into owned strings, since body
// may run later on the main thread.
void LinuxShell::emit(std::string_view event, std::string payload_json, std::string_view target) {
  std::string e(event), t(target);
  auto body = [this, e, t, payload = std::move(payload_json)] {
    for (auto& [label, w] : windows) {
      if (!t.empty() && label != t) continue;
      if (w.listened.count(e) > 0) {
        deliver(w, e, payload);
      } else if (!t.empty() && w.ever_listened.count(e) == 0) {
        // Sent to this page by name before it has listened once: it is still
        // loading, and gets the event when it listens.
        if (w.held.size() == kHeldEventsMax) w.held.pop_front();
        w.held.emplace_back(e, payload);
      }
      // Else the page stopped listening: the event is not for it now.
    }
  };
  // windows is only read or changed on the main thread. Other threads queue the work there.
  if (on_main_thread())
    body();
  else
    run_on_main(std::move(body));
}

// Always returns TRUE, since the reply is sent either now or later through send.
gboolean LinuxShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* t = static_cast<MessageTarget*>(data);
  LinuxShell* impl = t->impl;
  JSCContext* ctx = jsc_value_get_context(value);
  auto fail_now = [&](const std::string& text) {
    reply_envelope(reply, ctx, json{{"ok", false}, {"error", text}}.dump());
    return TRUE;
  };
  if (!jsc_value_is_string(value)) return fail_now("bad message");
  gchar* raw = jsc_value_to_string(value);
  // Parsing runs with exceptions off. Text that is not JSON is discarded, is not an object, and so
  // fails as "bad message".
  json msg = json::parse(raw, nullptr, false);
  g_free(raw);
  if (!msg.is_object() || !msg.contains("key") || msg["key"] != impl->key || !msg.contains("cmd") ||
      !msg["cmd"].is_string())
    return fail_now("bad message");
  std::string cmd = msg["cmd"];
  // A missing args field becomes an empty object.
  json args = msg.value("args", json::object());

  // The reply and context are kept alive until send's body releases them, which may happen after
  // this handler returns.
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  auto once = std::make_shared<std::atomic<bool>>(false);
  CommandReply send = [impl, reply, ctx, once](bool ok, std::string text) {
    // Only the first call to send replies. Later calls return here, so the reply is sent once and
    // both references are released exactly once.
    if (once->exchange(true)) return;
    auto body = [reply, ctx, ok, text = std::move(text)] {
      json env = {{"ok", ok}};
      if (ok) {
        // The success text must be JSON. For example, "true" becomes true, while text that does
        // not parse becomes null.
        json v = json::parse(text, nullptr, false);
        env["value"] = v.is_discarded() ? json(nullptr) : v;
      } else {
        env["error"] = text;
      }
      // With the replace handler, invalid UTF-8 is replaced instead of throwing during dump.
      reply_envelope(reply, ctx, env.dump(-1, ' ', false, json::error_handler_t::replace));
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (impl->on_main_thread())
      body();
    else
      impl->run_on_main(std::move(body));
  };
  if (cmd.rfind("plugin:", 0) == 0) {
    // "plugin:" is 7 characters. For example, "plugin:event|listen" gives op "event|listen".
    impl->shell_operation(t->label, cmd.substr(7), args, send);
  } else if (impl->commands) {
    // Other commands get their args as JSON text, with the caller's window label.
    impl->commands(t->label, cmd, args.dump(-1, ' ', false, json::error_handler_t::replace), send);
  } else {
    send(false, "Command " + cmd + " not found");
  }
  return TRUE;
}

// The shell's own operations ("event|listen"), checked against the permission set.
void LinuxShell::shell_operation(const std::string& label, const std::string& op, const json& args,
                                 const CommandReply& reply) {
  auto bar = op.find('|');
  // op is split at its first '|'. For example, "window|show" gives group "window" and name "show",
  // checked as permission "window:show" for this label.
  if (bar == std::string::npos) return reply(false, "Command plugin:" + op + " not found");
  std::string group = op.substr(0, bar), name = op.substr(bar + 1);
  if (!config->permitted(group + ":" + name, label)) return reply(false, group + "." + name + " not allowed");
  auto it = windows.find(label);
  if (it == windows.end()) return reply(false, "window not found");
  Win& w = it->second;
  if (group == "event" && (name == "listen" || name == "unlisten")) {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string() || !args.contains("id") ||
        !args["id"].is_number_integer())
      return reply(false, "invalid args");
    long long id = args["id"];
    std::string event = args["event"];
    if (name == "listen") {
      // Each listen id is mapped to its event name, so unlisten can find the entry by id alone.
      w.listen_ids[id] = event;
      w.listened.insert(event);
      // Only the first listen ever for this event flushes the events held for it, in arrival
      // order. Held events for other names stay queued.
      if (w.ever_listened.insert(event).second) {
        for (auto h = w.held.begin(); h != w.held.end();) {
          if (h->first != event) {
            ++h;
            continue;
          }
          deliver(w, h->first, h->second);
          h = w.held.erase(h);
        }
      }
    } else {
      // An unknown id changes nothing and still replies success. find then erase removes a single
      // entry from listened.
      auto li = w.listen_ids.find(id);
      if (li != w.listen_ids.end()) {
        auto pos = w.listened.find(li->second);
        if (pos != w.listened.end()) w.listened.erase(pos);
        w.listen_ids.erase(li);
      }
    }
    return reply(true, "null");
  }
  std::string target = label;
  // Window operations act on args.label when it is a string, and otherwise on the calling window.
  if (args.is_object() && args.contains("label") && args["label"].is_string()) target = args["label"];
  if (group == "window") {
    Status s;
    if (name == "show" || name == "hide" || name == "set_focus") {
      s = name == "show" ? show(target) : name == "hide" ? hide(target) : focus(target);
      return s.ok() ? reply(true, "null") : reply(false, s.error());
    }
    if (name == "is_visible") {
      auto v = is_visible(target);
      return v.ok() ? reply(true, v.value() ? "true" : "false") : reply(false, v.error());
    }
    if (name == "title") {
      auto* wc = config->window(target);
      return wc ? reply(true, json(wc->title).dump()) : reply(false, "window not found");
    }
  }
  if (group == "app") {
    if (name == "version") return reply(true, json(config->version).dump());
    if (name == "name") return reply(true, json(config->product_name).dump());
    if (name == "identifier") return reply(true, json(config->identifier).dump());
  }
  // Reached by any group or name not handled above, including permitted ones.
  reply(false, group + "." + name + " is not available");
}

}  // namespace lorvi
