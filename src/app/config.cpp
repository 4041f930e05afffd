/*
 * Assembles the fixed Config record from build-time settings: identity strings, the two windows, a
 * content security policy, the per-operation permission map, the update endpoint, the icon and the
 * embedded asset table. The lookups on Config scan their vectors or map in place. asset_bytes
 * turns an embedded Brotli stream back into bytes, and content_type_for names its type from the
 * key's extension.
 */
#include "app/config.h"

#include <brotli/decode.h>

#include "build_settings.h"
#include "media/icon.h"

namespace lorvi {

namespace {

// Besides the page's own origin, connect-src admits the sync host over both https and wss, the ipc
// scheme, and fixed localhost ports 5363 and 8787.
std::string security_policy() {
  std::string sync = build::kSyncHost;
  return std::string("default-src 'self'; ") + "img-src 'self' blob: data:; " + "media-src 'self' blob: data:; " +
         "style-src 'self' 'unsafe-inline'; " + "font-src 'self' data:; " +
         "connect-src 'self' ipc: http://ipc.localhost ws://localhost:5363 https://" + sync + " wss://" + sync +
         " http://localhost:8787 ws://localhost:8787";
}

// The shell operations a page may ask for: the default grant of each group plus
// showing, hiding and focusing a window. Granted to both windows.
std::map<std::string, std::vector<std::string>> permission_set() {
  // Each operation is keyed as "group:op"; for example, "window" with "show" becomes
  // "window:show".
  static const std::pair<const char*, std::vector<const char*>> groups[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
        "resolve_external_bin"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
        "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
        "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible", "show_menu"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "hide",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus", "show", "theme", "title"}},
  };
  std::map<std::string, std::vector<std::string>> set;
  for (auto& [group, ops] : groups)
    for (auto* op : ops) set[std::string(group) + ":" + op] = {"main", "pick"};
  return set;
}

}  // namespace

Config build_config() {
  Config c;
  c.product_name = build::kProductName;
  c.version = build::kVersion;
  c.identifier = build::kIdentifier;
  c.company_name = build::kCompanyName;
  c.site_origin = build::kSiteOrigin;
  c.support_address = build::kSupportAddress;
  c.sync_host = build::kSyncHost;

  WindowConfig main_w;
  main_w.label = "main";
  main_w.title = "Lorvi";
  main_w.url = "index.html";
  main_w.width = 460;
  main_w.height = 820;
  main_w.min_width = 380;
  main_w.min_height = 560;
  c.windows.push_back(main_w);

  WindowConfig pick_w;
  pick_w.label = "pick";
  pick_w.title = "Lorvi Quick Pick";
  pick_w.url = "index.html";
  pick_w.width = 520;
  pick_w.height = 560;
  // The pick window differs from main: fixed size, no frame, above other windows and kept off the
  // taskbar; both start with visible left false.
  pick_w.resizable = false;
  pick_w.decorations = false;
  pick_w.always_on_top = true;
  pick_w.skip_taskbar = true;
  c.windows.push_back(pick_w);

  c.security_policy = security_policy();
  c.permissions = permission_set();
  // Exactly one update endpoint, built from the build-time update host.
  c.update_endpoints = {std::string("https://") + build::kUpdateHost + "/desktop/latest.json"};
  c.update_public_key = build::kUpdatePublicKey;
  c.icon_rgba = app_icon_rgba();
  c.package = {"lorvi-desktop", build::kVersion, "Lorvi for Windows and Mac", {build::kCompanyName}};
  c.assets = embedded_assets();
  return c;
}

// Returns the first window whose label matches, or nullptr; the pointer stays valid only while
// windows is not changed.
const WindowConfig* Config::window(std::string_view label) const {
  for (auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

const AssetEntry* Config::asset(std::string_view key) const {
  for (auto& a : assets)
    if (a.key == key) return &a;
  return nullptr;
}

// An operation missing from the map is refused for every label, as is a label not listed under it.
bool Config::permitted(std::string_view operation, std::string_view label) const {
  auto it = permissions.find(std::string(operation));
  if (it == permissions.end()) return false;
  for (auto& l : it->second)
    if (l == label) return true;
  return false;
}

// An unknown key returns false before out is touched; once the key is found, out is cleared, so
// any later failure leaves out empty or partly filled.
bool asset_bytes(const Config& config, std::string_view key, std::string& out) {
  const AssetEntry* e = config.asset(key);
  if (!e) return false;
  out.clear();
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return false;
  size_t avail_in = e->size;
  const uint8_t* next_in = e->data;
  uint8_t buf[65536];
  BrotliDecoderResult r;
  // Each pass decodes into the 64 KiB buffer and appends what was produced, repeating while the
  // decoder reports it needs more room; a 150 KiB asset takes three passes of 64, 64 and 22 KiB.
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  // A cut-off stream stops with NEEDS_MORE_INPUT rather than SUCCESS, so it returns false even
  // though out holds the bytes decoded so far.
  return r == BROTLI_DECODER_RESULT_SUCCESS;
}

// The suffix match is case-sensitive, so "page.HTML" falls through to application/octet-stream;
// the size check keeps a key shorter than the extension from being sliced.
std::string_view content_type_for(std::string_view key) {
  auto ends = [&](std::string_view ext) {
    return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".wav")) return "audio/wav";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace lorvi
