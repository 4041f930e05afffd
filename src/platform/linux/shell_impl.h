#pragma once
// Private to the Linux shell: the state its files share. LinuxShell holds it,
// with the parts that live in their own files: the tray (tray_gtk.cpp), the
// lorvi: scheme, navigation policy and downloads (page_scheme.cpp), and the
// page's command channel and events (command_channel.cpp). LinuxPlatform::Impl
// (linux_platform.cpp) completes it with the main-thread queue, the window
// operations, window creation and exit.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "platform/desktop.h"
#include "platform/keychain.h"
#include "platform/pasteboard.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/updater.h"

namespace lorvi {

inline constexpr const char* kScheme = "lorvi";
inline constexpr const char* kOrigin = "lorvi://localhost";

// $var when it is an absolute path, else $HOME/fallback_under_home (linux_platform.cpp).
std::string xdg_dir(const char* var, const char* fallback_under_home);
// 32 random hex digits: the key every message of the page carries (command_channel.cpp).
std::string random_key();
// The script placed in every page at document start: the command channel object (command_channel.cpp).
std::string bridge_script(const std::string& label, const std::string& key);

// One window: its widgets, its close and focus handler, and the events its page listens to.
struct Win {
  std::string label;
  const WindowConfig* config = nullptr;
  GtkWidget* window = nullptr;  // made at its first use, or with the pages
  WebKitWebView* view = nullptr;
  WindowEventHandler handler;
  std::multiset<std::string> listened;  // events a listener is registered for (by listen id)
  std::map<long long, std::string> listen_ids;
  // Events sent to this window by name before its page first listened for
  // them (a copy made while the page still loads), handed over at that listen.
  std::set<std::string> ever_listened;
  std::deque<std::pair<std::string, std::string>> held;
};

struct LinuxShell : public Shell {
  const Config* config = nullptr;
  CommandHandler commands;
  std::string key = random_key();
  WebKitWebContext* context = nullptr;
  bool pages_soon = false;  // the pages are asked for ahead of their time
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

  // ---------------------------------------------------------------- tray (tray_gtk.cpp)
  Result<std::vector<TrayItemHandle>> create_tray(const TraySpec& desc,
                                                  const std::vector<TrayItemSpec>& items) override;

  // ---------------------------------------------------------------- page serving (page_scheme.cpp)
  // The lorvi: scheme handler; self is the LinuxShell.
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  // The navigation policy and the create signal of every webview.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  // Saves each download under a free name in the user's download folder.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

  // ---------------------------------------------------------------- command channel and events (command_channel.cpp)
  // A window's label with its shell: the data of its message handler and window signals.
  struct MessageTarget {
    LinuxShell* impl;
    std::string label;
  };

  void emit(std::string_view event, std::string payload_json, std::string_view target) override;
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  // The shell's own operations ("event|listen"), checked against the permission set.
  void shell_operation(const std::string& label, const std::string& op, const nlohmann::json& args,
                       const CommandReply& reply);
};

}  // namespace lorvi
