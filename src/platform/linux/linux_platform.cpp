// The Linux shell: GTK windows holding WebKitGTK webviews, the main-thread
// queue, the window operations, window creation and exit, and the platform's
// build, run and services. The shell's state is declared in shell_impl.h; the
// tray, the lorvi: scheme and the command channel have files of their own.
#include "platform/linux/linux_platform.h"

#include "platform/linux/x11.h"  // first: it undoes Xlib's Status macro
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/factories.h"
#include "platform/linux/shell_impl.h"
#include "platform/linux/single_instance.h"

namespace lorvi {

namespace {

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

// Starting WebKit blocks the loop for a few hundred ms: the tray registers
// and answers its host first.
constexpr guint kPagesAfterTrayMs = 120;

// The page's plate colour (--plate in style.css, light and dark), shown by a
// window and its webview until the page paints, instead of a white sheet.
// Dark as WebKit reads it from GTK: the application's dark preference, a
// theme named "-dark", or GTK_THEME asking for the ":dark" variant.
const char* plate_colour() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
               nullptr);
  const char* env_theme = g_getenv("GTK_THEME");
  bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark")) ||
              (env_theme && g_str_has_suffix(env_theme, ":dark"));
  g_free(theme);
  return dark ? "#171512" : "#d7cfbf";
}

}  // namespace

std::string xdg_dir(const char* var, const char* fallback_under_home) {
  const char* v = getenv(var);
  if (v && v[0] == '/') return v;
  const char* home = getenv("HOME");
  return std::string(home ? home : "/tmp") + "/" + fallback_under_home;
}

struct LinuxPlatform::Impl : public LinuxShell {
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
      if (it == windows.end()) return;
      ensure_window(it->second);
      op(it->second);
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
    return window_op(label, [this](Win& w) {
      gtk_widget_show(w.window);
      gtk_window_present(GTK_WINDOW(w.window));
      // A window shown before the pages came (a start with the window up, a
      // hotkey pressed at once) gets them as soon as the loop is free.
      if (!context && !pages_soon) {
        pages_soon = true;
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer p) -> gboolean {
              static_cast<Impl*>(p)->attach_pages();
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
      }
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
      if (w.view) gtk_widget_grab_focus(GTK_WIDGET(w.view));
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
      if (found) visible = it->second.window && gtk_widget_get_visible(it->second.window);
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
      if (it == windows.end() || !it->second.window) return;
      GdkWindow* gw = gtk_widget_get_window(it->second.window);
      if (gw && GDK_IS_X11_WINDOW(gw)) id = gdk_x11_window_get_xid(gw);
    });
    return id;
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
    for (auto& [label, w] : closing)
      if (w.window) gtk_widget_hide(w.window);
    for (auto& [label, w] : closing)
      if (w.window) gtk_widget_destroy(w.window);
    gint64 until = g_get_monotonic_time() + 300 * 1000;
    while (g_get_monotonic_time() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
    }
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

  // A window by its label. Its GTK window is made at its first use, its page
  // later (attach_pages): the tray is up before GTK loads its theme and before
  // WebKit starts.
  void create_window(const WindowConfig& wc) {
    Win w;
    w.label = wc.label;
    w.config = &wc;
    std::lock_guard g(windows_mutex);
    windows[wc.label] = std::move(w);
  }

  void ensure_window(Win& w) {
    if (w.window) return;
    const WindowConfig& wc = *w.config;
    auto* target = new MessageTarget{this, wc.label};  // lives for the process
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
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = std::string("window { background-color: ") + plate_colour() + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), target);
    g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus), target);
    g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus), target);
    gtk_widget_realize(w.window);
  }

  // The web context, then each window's webview and page, in the order of
  // the configuration.
  void attach_pages() {
    if (exiting || context) return;
    create_context();
    for (auto& wc : config->windows) {
      auto it = windows.find(wc.label);
      if (it == windows.end()) continue;
      ensure_window(it->second);
      attach_page(it->second, wc);
    }
  }

  void create_context() {
    std::string data = xdg_dir("XDG_DATA_HOME", ".local/share") + "/" + config->identifier;
    std::string cache = xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + config->identifier;
    g_mkdir_with_parents(data.c_str(), 0700);
    g_mkdir_with_parents(cache.c_str(), 0700);
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    std::string lang = page_language();
    const char* langs[] = {lang.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context, langs);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
    webkit_web_context_register_uri_scheme(context, kScheme, serve, static_cast<LinuxShell*>(this), nullptr);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), static_cast<LinuxShell*>(this));
  }

  void attach_page(Win& w, const WindowConfig& wc) {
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

    // Every later webview is related to the first, so all of them share one
    // web process; each keeps its own content manager, which is how a
    // command tells which window sent it.
    WebKitWebView* first = nullptr;
    for (auto& [label, other] : windows)
      if (other.view) first = other.view;
    w.view = first ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "user-content-manager",
                                                  ucm, "settings", settings, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(w.view, "create", G_CALLBACK(on_create), this);

    GdkRGBA plate;
    if (gdk_rgba_parse(&plate, plate_colour())) webkit_web_view_set_background_color(w.view, &plate);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    // The window may be up already (started shown): keys go to the page.
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    std::string url = std::string(kOrigin) + "/" + wc.url;
    webkit_web_view_load_uri(w.view, url.c_str());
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
  // First turn of the loop: the windows, hidden, then the setup hook; the
  // pages a little later.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* pair = static_cast<std::pair<Impl*, std::function<Status()>>*>(p);
        Impl* d = pair->first;
        for (auto& wc : d->config->windows) d->create_window(wc);
        pair->second();
        delete pair;
        // The pages once the tray has had a moment to answer its host.
        g_timeout_add_full(
            G_PRIORITY_LOW, kPagesAfterTrayMs,
            [](gpointer p) -> gboolean {
              static_cast<Impl*>(p)->attach_pages();
              return G_SOURCE_REMOVE;
            },
            d, nullptr);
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
