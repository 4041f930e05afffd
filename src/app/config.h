#pragma once
// The built-in configuration: fixed when the program is built.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lorvi {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // page of the embedded assets
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;  // 0: none
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = false;
  bool center = true;
};

struct AssetEntry {
  std::string_view key;
  const uint8_t* data;  // Brotli stream
  size_t size;
};

struct PackageInfo {
  std::string name, version, description;
  std::vector<std::string> authors;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string security_policy;
  // shell operation ("window:show", "event:listen", ...) -> window labels it is granted to
  std::map<std::string, std::vector<std::string>> permissions;
  std::vector<std::string> update_endpoints;
  std::string update_public_key;
  std::vector<uint8_t> icon_rgba;  // 32 x 32 RGBA
  int icon_width = 32, icon_height = 32;
  PackageInfo package;
  std::vector<AssetEntry> assets;
  std::string site_origin;
  std::string support_address;
  std::string sync_host;
  std::string company_name;

  const WindowConfig* window(std::string_view label) const;
  const AssetEntry* asset(std::string_view key) const;
  bool permitted(std::string_view operation, std::string_view label) const;
};

// Builds the whole record from the embedded asset table. Pure assembly.
Config build_config();

// The embedded table (generated at build time).
const std::vector<AssetEntry>& embedded_assets();

// Decompressed bytes of an asset, or nothing for an unknown key.
bool asset_bytes(const Config& config, std::string_view key, std::string& out);
// Content type by the key's extension.
std::string_view content_type_for(std::string_view key);

}  // namespace lorvi
