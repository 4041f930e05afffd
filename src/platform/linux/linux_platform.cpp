// The Linux shell: GTK windows holding WebKitGTK webviews that load the embedded
// page from the lorvi: scheme, the page's command channel, events, the tray,
// the main-thread queue and exit.
#include "platform/linux/linux_platform.h"

#include "platform/linux/x11.h"  // first: it undoes Xlib's Status macro
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/linux/factories.h"
#include "platform/linux/single_instance.h"

using json = nlohmann::json;

namespace lorvi {

namespace {

constexpr const char* kScheme = "lorvi";
constexpr const char* kOrigin = "lorvi://localhost";

std::string random_key() {
  unsigned char b[16];
  FILE* f = fopen("/dev/urandom", "rb");
  size_t n = f ? fread(b, 1, sizeof b, f) : 0;
  if (f) fclose(f);
  if (n != sizeof b) {
    for (auto& c : b) c = static_cast<unsigned char>(g_random_int());
  }
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

// "en_GB.UTF-8" -> "en-GB"; C, POSIX or nothing -> "en-US".
std::string page_language() {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (auto* v : vars) {
    const char* val = getenv(v);
    if (!val || !*val) continue;
    std::string s = val;
    if (s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0) return "en-US";
    s = s.substr(0, s.find_first_of(".@"));
    for (auto& c : s)
      if (c == '_') c = '-';
    if (s.size() >= 2) return s;
  }
  return "en-US";
}

std::string xdg_dir(const char* var, const char* fallback_under_home) {
  const char* v = getenv(var);
  if (v && v[0] == '/') return v;
  const char* home = getenv("HOME");
  return std::string(home ? home : "/tmp") + "/" + fallback_under_home;
}

// The user's download folder: $XDG_DOWNLOAD_DIR, else the XDG user directory, else ~/Downloads.
std::string download_dir() {
  const char* v = getenv("XDG_DOWNLOAD_DIR");
  if (v && v[0] == '/') return v;
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d) return d;
  return xdg_dir("HOME", "Downloads") + "/Downloads";
}

// A download's name reduced to a safe base name.
std::string safe_base_name(const std::string& suggested) {
  std::string name = suggested;
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string out;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  while (!out.empty() && (out[0] == '.' || out[0] == ' ')) out.erase(0, 1);
  if (out.empty()) out = "download";
  return out;
}

// First free path for name in dir: "name.ext", then "name (1).ext", ...
std::string unique_path(const std::string& dir, const std::string& name) {
  std::string stem = name, ext;
  auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  struct stat st {};
  std::string p = dir + "/" + name;
  for (int i = 1; lstat(p.c_str(), &st) == 0; ++i) p = dir + "/" + stem + " (" + std::to_string(i) + ")" + ext;
  return p;
}

// The script placed in every page at document start: the command channel object.
std::string bridge_script(const std::string& label, const std::string& key) {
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

struct Win {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowEventHandler handler;
  std::multiset<std::string> listened;  // events a listener is registered for (by listen id)
  std::map<long long, std::string> listen_ids;
};

class LinuxTrayItem : public TrayItem {
 public:
  // activated: the id of the item's "activate" handler, blocked while the
  // program sets the mark.
  LinuxTrayItem(Shell* shell, GtkWidget* widget, std::string id, gulong activated)
      : shell_(shell), widget_(widget), id_(std::move(id)), activated_(activated) {}
  Status set_text(const std::string& text) override {
    shell_->run_on_main_sync([&] { gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text.c_str()); });
    return {};
  }
  Status set_checked(bool checked) override {
    shell_->run_on_main_sync([&] {
      if (!GTK_IS_CHECK_MENU_ITEM(widget_)) return;
      // Setting the mark must not look like the user's choice: GTK activates
      // a check item whose mark changes. (Blocking by signal id alone matches
      // no handler in GLib, so the handler is blocked by its own id.)
      if (activated_) g_signal_handler_block(widget_, activated_);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
      if (activated_) g_signal_handler_unblock(widget_, activated_);
    });
    return {};
  }
  std::string id() const override { return id_; }

 private:
  Shell* shell_;
  GtkWidget* widget_;
  std::string id_;
  gulong activated_;
};

}  // namespace

struct LinuxPlatform::Impl : public Shell {
  const Config* config = nullptr;
  CommandHandler commands;
  std::string key = random_key();
  WebKitWebContext* context = nullptr;
  // Filled on the main thread at the first turn; other threads only ask
  // whether a label exists, under this lock (a second launch can arrive early).
  std::map<std::string, Win, std::less<>> windows;
  std::mutex windows_mutex;
  std::thread::id main_thread;
  int exit_status = 0;
  bool exiting = false;
  bool closed_for_exit = false;

  // tray
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  TraySpec tray;

  // services
  std::unique_ptr<GlobalShortcut> shortcut;
  std::unique_ptr<LoginItem> login_item;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Pasteboard> pasteboard;
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<Keychain> keychain;
  std::unique_ptr<Updater> updater;

  // ---------------------------------------------------------------- threads
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread; }

  static gboolean run_fn(gpointer p) {
    auto* fn = static_cast<std::function<void()>*>(p);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
  }

  void run_on_main(std::function<void()> fn) override {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_fn, new std::function<void()>(std::move(fn)), nullptr);
  }

  void run_on_main_sync(std::function<void()> fn) override {
    if (on_main_thread()) {
      fn();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    run_on_main([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    f.wait();
  }

  // A window operation runs at once on the main thread, else is queued in order.
  Status window_op(std::string_view label, std::function<void(Win&)> op) {
    std::string l(label);
    if (!has_window(l)) return Error{"window not found"};
    auto body = [this, l, op = std::move(op)] {
      auto it = windows.find(l);
      if (it != windows.end()) op(it->second);
    };
    if (on_main_thread())
      body();
    else
      run_on_main(std::move(body));
    return {};
  }

  // ---------------------------------------------------------------- windows
  bool has_window(std::string_view label) override {
    std::lock_guard g(windows_mutex);
    return windows.find(label) != windows.end();
  }

  Status show(std::string_view label) override {
    return window_op(label, [](Win& w) {
      gtk_widget_show(w.window);
      gtk_window_present(GTK_WINDOW(w.window));
    });
  }
  Status hide(std::string_view label) override {
    return window_op(label, [](Win& w) { gtk_widget_hide(w.window); });
  }
  Status focus(std::string_view label) override {
    return window_op(label, [](Win& w) {
      gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
      GdkWindow* gw = gtk_widget_get_window(w.window);
      if (gw && gtk_widget_get_visible(w.window)) gdk_window_focus(gw, GDK_CURRENT_TIME);
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  Status unminimize(std::string_view label) override {
    return window_op(label, [](Win& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  Status center(std::string_view label) override {
    return window_op(label, [](Win& w) {
      GdkDisplay* d = gdk_display_get_default();
      GdkMonitor* m = gdk_display_get_primary_monitor(d);
      if (!m) m = gdk_display_get_monitor(d, 0);
      if (!m) return;
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      int width, height;
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
      gtk_window_move(GTK_WINDOW(w.window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    });
  }
  Result<bool> is_visible(std::string_view label) override {
    if (!has_window(label)) return Error{"window not found"};
    bool visible = false;
    std::string l(label);
    bool found = false;
    run_on_main_sync([&] {
      auto it = windows.find(l);
      found = it != windows.end();
      if (found) visible = gtk_widget_get_visible(it->second.window);
    });
    if (!found) return Error{"window not found"};
    return visible;
  }
  void on_window_event(std::string_view label, WindowEventHandler handler) override {
    auto it = windows.find(label);
    if (it != windows.end()) it->second.handler = std::move(handler);
  }
  uint64_t native_window_id(std::string_view label) override {
    uint64_t id = 0;
    std::string l(label);
    run_on_main_sync([&] {
      auto it = windows.find(l);
      if (it == windows.end()) return;
      GdkWindow* gw = gtk_widget_get_window(it->second.window);
      if (gw && GDK_IS_X11_WINDOW(gw)) id = gdk_x11_window_get_xid(gw);
    });
    return id;
  }

  // ---------------------------------------------------------------- events
  void emit(std::string_view event, std::string payload_json, std::string_view target) override {
    std::string e(event), t(target);
    auto body = [this, e, t, payload = std::move(payload_json)] {
      for (auto& [label, w] : windows) {
        if (!t.empty() && label != t) continue;
        if (w.listened.count(e) == 0) continue;  // only pages listening right now
        // The payload travels as an argument, never as script text.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(e.c_str()));
        g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(payload.c_str()));
        webkit_web_view_call_async_javascript_function(w.view, "window.__LORVI__ && window.__LORVI__.__emit(e, p);",
                                                       -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
      }
    };
    if (on_main_thread())
      body();
    else
      run_on_main(std::move(body));
  }

  // ---------------------------------------------------------------- tray
  static void on_menu_activate(GtkMenuItem* item, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lorvi-id"));
    if (id && impl->tray.on_menu) impl->tray.on_menu(id);
  }
  static gboolean on_status_release(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    TrayClickEvent e;
    e.kind = TrayClickEvent::Kind::Click;
    e.state = TrayClickEvent::State::Up;
    e.button = ev->button == 1 ? TrayClickEvent::Button::Left
                               : ev->button == 3 ? TrayClickEvent::Button::Right : TrayClickEvent::Button::Middle;
    if (impl->tray.on_click) impl->tray.on_click(e);
    return FALSE;
  }
  static void on_status_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    gtk_menu_popup_at_pointer(GTK_MENU(impl->menu), nullptr);
  }

  static bool tray_host_present() {
    // An XEmbed tray (the system tray selection is owned): icon clicks can be told apart.
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen || !GDK_IS_X11_SCREEN(screen)) return false;
    Display* dpy = GDK_SCREEN_XDISPLAY(screen);
    std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    Atom a = XInternAtom(dpy, sel.c_str(), False);
    return XGetSelectionOwner(dpy, a) != None;
  }

  std::string icon_file() {
    // The indicator service takes the icon by file; write the built-in icon as PNG once.
    std::string dir = xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + config->identifier;
    g_mkdir_with_parents(dir.c_str(), 0700);
    std::string path = dir + "/tray-icon.png";
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(tray.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, tray.icon_width,
                                             tray.icon_height, tray.icon_width * 4, nullptr, nullptr);
    gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return path;
  }

  Result<std::vector<TrayItemHandle>> create_tray(const TraySpec& desc, const std::vector<TrayItemSpec>& items) override {
    tray = desc;
    if (desc.icon_rgba.size() != size_t(desc.icon_width * desc.icon_height * 4)) return Error{"app icon"};
    menu = gtk_menu_new();
    std::vector<TrayItemHandle> handles;
    for (auto& s : items) {
      GtkWidget* w = nullptr;
      switch (s.kind) {
        case TrayItemSpec::Kind::Separator:
          w = gtk_separator_menu_item_new();
          break;
        case TrayItemSpec::Kind::Check:
          w = gtk_check_menu_item_new_with_label(s.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), s.checked);
          break;
        case TrayItemSpec::Kind::Item:
          w = gtk_menu_item_new_with_label(s.text.c_str());
          break;
      }
      if (!w) return Error{"cannot create the menu item " + s.id};
      if (s.kind != TrayItemSpec::Kind::Separator) {
        g_object_set_data_full(G_OBJECT(w), "lorvi-id", g_strdup(s.id.c_str()), g_free);
        gulong activated = g_signal_connect(w, "activate", G_CALLBACK(on_menu_activate), this);
        handles.push_back(std::make_shared<LinuxTrayItem>(this, w, s.id, activated));
      } else {
        handles.push_back(nullptr);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);

    std::string icon = icon_file();
    if (tray_host_present()) {
      status_icon = gtk_status_icon_new_from_file(icon.c_str());
      gtk_status_icon_set_tooltip_text(status_icon, desc.tooltip.c_str());
      gtk_status_icon_set_title(status_icon, desc.tooltip.c_str());
      gtk_status_icon_set_name(status_icon, desc.id.c_str());
      g_signal_connect(status_icon, "button-release-event", G_CALLBACK(on_status_release), this);
      g_signal_connect(status_icon, "popup-menu", G_CALLBACK(on_status_popup), this);
    } else {
      indicator = app_indicator_new(desc.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_title(indicator, desc.tooltip.c_str());
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      app_indicator_set_menu(indicator, GTK_MENU(menu));
    }
    // Drop the null handles of separators: callers look items up by id.
    std::vector<TrayItemHandle> out;
    for (auto& h : handles)
      if (h) out.push_back(h);
    return out;
  }

  // ---------------------------------------------------------------- application
  void set_accessory_policy() override {
    // No dock on X11; the windows' taskbar hints are set when they are made.
  }

  void exit(int status) override {
    auto body = [this, status] {
      exit_status = status;
      exiting = true;
      gtk_main_quit();
    };
    if (on_main_thread())
      body();
    else
      run_on_main(body);
  }

  // Let the web processes write out what they hold. The windows leave the
  // table before they are destroyed, so a queued window operation, an event
  // or a late message finds no window rather than a destroyed widget.
  void close_windows_for_exit() override {
    if (closed_for_exit) return;
    closed_for_exit = true;
    exiting = true;
    std::map<std::string, Win, std::less<>> closing;
    {
      std::lock_guard g(windows_mutex);
      closing.swap(windows);
    }
    for (auto& [label, w] : closing) gtk_widget_hide(w.window);
    for (auto& [label, w] : closing) gtk_widget_destroy(w.window);
    gint64 until = g_get_monotonic_time() + 300 * 1000;
    while (g_get_monotonic_time() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
    }
  }

  // ---------------------------------------------------------------- page serving
  static void serve(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = path && *path ? path : "/";
    // Only the page's own host is served.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string u = uri ? uri : "";
    std::string body;
    if (u.rfind(std::string(kOrigin) + "/", 0) != 0 || !asset_bytes(*impl->config, key, body)) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", key.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    gsize len = body.size();
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), len), len, g_free);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, len);
    std::string type(content_type_for(key));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (key.size() >= 5 && key.substr(key.size() - 5) == ".html")
      soup_message_headers_append(headers, "Content-Security-Policy", impl->config->security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  // Nothing but the embedded page may load in our webviews; nothing opens new windows.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
      std::string uri = webkit_uri_request_get_uri(req);
      // The page's own blob: URLs are how it hands over downloads.
      bool own_blob = uri.rfind(std::string("blob:") + kOrigin + "/", 0) == 0;
      if (uri.rfind(std::string(kOrigin) + "/", 0) != 0 && !own_blob) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
      // A link with a download attribute is saved, not shown; so is any blob the
      // page opens in the main frame, which must never replace the page.
      std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
      if (uri.rfind("blob:", 0) == 0 || !webkit_response_policy_decision_is_mime_type_supported(rd)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    std::string dir = download_dir();
    g_mkdir_with_parents(dir.c_str(), 0700);
    std::string path = unique_path(dir, safe_base_name(suggested ? suggested : ""));
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, path.c_str());
    return TRUE;
  }

  // Downloads are the user's own data (the recovery kit, backups, exports):
  // readable by the user alone, from the moment the file exists.
  static void keep_private(WebKitDownload* download) {
    const gchar* dest = webkit_download_get_destination(download);
    if (!dest || !*dest) return;
    gchar* path = g_str_has_prefix(dest, "file://") ? g_filename_from_uri(dest, nullptr, nullptr) : g_strdup(dest);
    if (path) {
      chmod(path, S_IRUSR | S_IWUSR);
      g_free(path);
    }
  }

  static void on_created_destination(WebKitDownload* download, gchar*, gpointer) { keep_private(download); }
  static void on_download_finished(WebKitDownload* download, gpointer) { keep_private(download); }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
    g_signal_connect(download, "created-destination", G_CALLBACK(on_created_destination), self);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
  }

  // ---------------------------------------------------------------- command channel
  struct MessageTarget {
    Impl* impl;
    std::string label;
  };

  static void reply_envelope(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& envelope) {
    JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* t = static_cast<MessageTarget*>(data);
    Impl* impl = t->impl;
    JSCContext* ctx = jsc_value_get_context(value);
    auto fail_now = [&](const std::string& text) {
      reply_envelope(reply, ctx, json{{"ok", false}, {"error", text}}.dump());
      return TRUE;
    };
    if (!jsc_value_is_string(value)) return fail_now("bad message");
    gchar* raw = jsc_value_to_string(value);
    json msg = json::parse(raw, nullptr, false);
    g_free(raw);
    if (!msg.is_object() || !msg.contains("key") || msg["key"] != impl->key || !msg.contains("cmd") ||
        !msg["cmd"].is_string())
      return fail_now("bad message");
    std::string cmd = msg["cmd"];
    json args = msg.value("args", json::object());

    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto once = std::make_shared<std::atomic<bool>>(false);
    CommandReply send = [impl, reply, ctx, once](bool ok, std::string text) {
      if (once->exchange(true)) return;
      auto body = [reply, ctx, ok, text = std::move(text)] {
        json env = {{"ok", ok}};
        if (ok) {
          json v = json::parse(text, nullptr, false);
          env["value"] = v.is_discarded() ? json(nullptr) : v;
        } else {
          env["error"] = text;
        }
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
      impl->shell_operation(t->label, cmd.substr(7), args, send);
    } else if (impl->commands) {
      impl->commands(t->label, cmd, args.dump(-1, ' ', false, json::error_handler_t::replace), send);
    } else {
      send(false, "Command " + cmd + " not found");
    }
    return TRUE;
  }

  // The shell's own operations ("event|listen"), checked against the permission set.
  void shell_operation(const std::string& label, const std::string& op, const json& args, const CommandReply& reply) {
    auto bar = op.find('|');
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
        w.listen_ids[id] = event;
        w.listened.insert(event);
      } else {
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
    reply(false, group + "." + name + " is not available");
  }

  // ---------------------------------------------------------------- window creation
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* t = static_cast<MessageTarget*>(data);
    auto it = t->impl->windows.find(t->label);
    if (it == t->impl->windows.end()) return FALSE;
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    if (it->second.handler) it->second.handler(e);
    if (e.prevent_close) return TRUE;
    // Windows live for the whole process: a close nobody stopped only hides.
    gtk_widget_hide(it->second.window);
    return TRUE;
  }
  static gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
    auto* t = static_cast<MessageTarget*>(data);
    auto it = t->impl->windows.find(t->label);
    if (it == t->impl->windows.end()) return FALSE;
    WindowEvent e;
    e.kind = ev->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::FocusLost;
    if (it->second.handler) it->second.handler(e);
    return FALSE;
  }

  void create_window(const WindowConfig& wc) {
    Win w;
    w.label = wc.label;
    auto* target = new MessageTarget{this, wc.label};  // lives for the process

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script = bridge_script(wc.label, key);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "lorvi", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::lorvi", G_CALLBACK(on_message), target);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, getenv("LORVI_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (getenv("LORVI_PAGE_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                          "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(w.view, "create", G_CALLBACK(on_create), this);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w.window);
    gtk_window_set_title(win, wc.title.c_str());
    gtk_window_set_role(win, wc.label.c_str());
    gtk_window_set_default_size(win, wc.width, wc.height);
    if (wc.min_width > 0 || wc.min_height > 0) {
      GdkGeometry g{};
      g.min_width = wc.min_width;
      g.min_height = wc.min_height;
      gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (!wc.resizable) gtk_widget_set_size_request(w.window, wc.width, wc.height);
    gtk_window_set_resizable(win, wc.resizable);
    gtk_window_set_decorated(win, wc.decorations);
    gtk_window_set_keep_above(win, wc.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, wc.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, wc.skip_taskbar);
    if (wc.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (!config->icon_rgba.empty()) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(config->icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               config->icon_width, config->icon_height, config->icon_width * 4,
                                               nullptr, nullptr);
      GdkPixbuf* copy = gdk_pixbuf_copy(pb);
      gtk_window_set_icon(win, copy);
      g_object_unref(copy);
      g_object_unref(pb);
    }
    if (!wc.decorations) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), target);
    g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus), target);
    g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus), target);
    gtk_widget_realize(w.window);

    std::string url = std::string(kOrigin) + "/" + wc.url;
    webkit_web_view_load_uri(w.view, url.c_str());
    std::lock_guard g(windows_mutex);
    windows[wc.label] = std::move(w);
  }
};

LinuxPlatform::LinuxPlatform() : impl_(std::make_unique<Impl>()) {}
LinuxPlatform::~LinuxPlatform() = default;

Result<bool> LinuxPlatform::hand_to_running_copy(const std::string& identifier, const std::vector<std::string>& args,
                                                 const std::string& cwd) {
  return hand_over_launch(single_instance_socket_path(identifier), args, cwd);
}

Status LinuxPlatform::listen_for_launches(const std::string& identifier, Runtime& runtime,
                                          std::function<void(std::vector<std::string>, std::string)> on_launch) {
  return listen_single_instance(single_instance_socket_path(identifier), runtime, std::move(on_launch));
}

Status LinuxPlatform::build(const Config& config, CommandHandler commands) {
  Impl& d = *impl_;
  d.config = &config;
  d.commands = std::move(commands);
  d.main_thread = std::this_thread::get_id();

  // Clipboard, hotkey and paste speak X11.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  std::string data = xdg_dir("XDG_DATA_HOME", ".local/share") + "/" + config.identifier;
  std::string cache = xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + config.identifier;
  g_mkdir_with_parents(data.c_str(), 0700);
  g_mkdir_with_parents(cache.c_str(), 0700);
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  d.context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  std::string lang = page_language();
  const char* langs[] = {lang.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(d.context, langs);
  webkit_web_context_set_cache_model(d.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(d.context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  webkit_web_context_register_uri_scheme(d.context, kScheme, Impl::serve, &d, nullptr);
  g_signal_connect(d.context, "download-started", G_CALLBACK(Impl::on_download_started), &d);

  d.shortcut = make_x11_shortcut();
  d.login_item = make_xdg_login_item();
  d.opener = make_xdg_opener();
  d.pasteboard = make_x11_pasteboard(d);
  d.desktop = make_x11_desktop(d);
  d.keychain = make_secret_keychain();
  d.updater = make_curl_updater();
  return {};
}

int LinuxPlatform::run(std::function<Status()> first_turn) {
  Impl& d = *impl_;
  // First turn of the loop: the windows, hidden, then the setup hook.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* pair = static_cast<std::pair<Impl*, std::function<Status()>>*>(p);
        for (auto& wc : pair->first->config->windows) pair->first->create_window(wc);
        pair->second();
        delete pair;
        return G_SOURCE_REMOVE;
      },
      new std::pair<Impl*, std::function<Status()>>(&d, std::move(first_turn)), nullptr);
  gtk_main();
  // End without running static destructors under threads that are still working.
  d.close_windows_for_exit();
  fflush(stdout);
  fflush(stderr);
  _exit(d.exit_status);
}

Services LinuxPlatform::services() {
  Impl& d = *impl_;
  Services s;
  s.shell = &d;
  s.shortcut = d.shortcut.get();
  s.login_item = d.login_item.get();
  s.opener = d.opener.get();
  s.pasteboard = d.pasteboard.get();
  s.desktop = d.desktop.get();
  s.keychain = d.keychain.get();
  s.updater = d.updater.get();
  return s;
}

}  // namespace lorvi
