// The lorvi: scheme serving the embedded page, the navigation policy that keeps
// anything else out of the webviews, and downloads into the user's download folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/linux/shell_impl.h"

namespace lorvi {

namespace {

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

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string dir = download_dir();
  g_mkdir_with_parents(dir.c_str(), 0700);
  std::string path = unique_path(dir, safe_base_name(suggested ? suggested : ""));
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, path.c_str());
  return TRUE;
}

// Downloads are the user's own data (the recovery kit, backups, exports):
// readable by the user alone, from the moment the file exists.
void keep_private(WebKitDownload* download) {
  const gchar* dest = webkit_download_get_destination(download);
  if (!dest || !*dest) return;
  gchar* path = g_str_has_prefix(dest, "file://") ? g_filename_from_uri(dest, nullptr, nullptr) : g_strdup(dest);
  if (path) {
    chmod(path, S_IRUSR | S_IWUSR);
    g_free(path);
  }
}

void on_created_destination(WebKitDownload* download, gchar*, gpointer) { keep_private(download); }

constexpr const char* kFailedKey = "lorvi-download-failed";

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
}

// The folder as the user knows it: its own name, or "your home folder".
std::string folder_words(const std::string& dir) {
  const char* home = g_get_home_dir();
  if (home && dir == home) return "your home folder";
  gchar* base = g_filename_display_basename(dir.c_str());
  std::string out = base ? base : "";
  g_free(base);
  return out;
}

// Tells the page what became of a download: the name it was saved under (a
// free one, so not always the name asked for) and the folder it is in.
void on_download_finished(WebKitDownload* download, gpointer self) {
  keep_private(download);
  const gchar* dest = webkit_download_get_destination(download);
  bool failed = g_object_get_data(G_OBJECT(download), kFailedKey) != nullptr;
  nlohmann::json payload = {{"ok", !failed && dest && *dest}, {"name", ""}, {"folder", ""}};
  if (dest && *dest) {
    gchar* path = g_str_has_prefix(dest, "file://") ? g_filename_from_uri(dest, nullptr, nullptr) : g_strdup(dest);
    if (path) {
      gchar* base = g_path_get_basename(path);
      gchar* dir = g_path_get_dirname(path);
      gchar* shown = g_filename_display_name(base);
      payload["name"] = shown ? shown : "";
      payload["folder"] = folder_words(dir);
      g_free(shown);
      g_free(dir);
      g_free(base);
      g_free(path);
    }
  }
  if (!failed && payload["name"].get<std::string>().empty()) payload["ok"] = false;
  static_cast<LinuxShell*>(self)->emit("lorvi://saved", payload.dump(), "main");
}

}  // namespace

void LinuxShell::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* impl = static_cast<LinuxShell*>(self);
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
gboolean LinuxShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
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

GtkWidget* LinuxShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void LinuxShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
  g_signal_connect(download, "created-destination", G_CALLBACK(on_created_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), self);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
}

}  // namespace lorvi
