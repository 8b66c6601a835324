#pragma once
// The constant record the web-view shell is built from: the application's
// identity, its one configured window, the page's security policy, the
// plug-ins' configuration, the package information, the default window
// icon, the command authority and the embedded assets.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/asset_table.hpp"
#include "app/shell/capability.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::shell {

inline constexpr std::string_view kProductName = "Kestrune";
inline constexpr std::string_view kPackageName = "kestrune-app";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kIpcScheme = "kestrune-app:";
// The origin the shell's command channel answers on over loopback.
inline constexpr std::string_view kIpcLoopbackOrigin = "http://ipc.localhost";
inline constexpr std::string_view kDeepLinkScheme = "kestrune";
inline constexpr std::string_view kUpdateEndpoint = "https://download.kestrune.net/updates/latest.json";
// Made from the project's update test key.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IGtlc3RydW5lIHB1YmxpYyBrZXk6IDRCM0U1QTdDMTlEMkYwODYKUldTRzhOSVpmRm8rU3krRmNMRSt0SjRxNFZh"
    "azB2UEMyUy8zVDlqaGZyUXZ6dzk5cVpBWjI4RkwK";
inline constexpr std::string_view kDevServer = "http://127.0.0.1:5173";
inline constexpr int kIconSize = 32;

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Nothing when `text` is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecurityConfig {
  std::string csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  SecurityConfig security;
  std::string dev_server;
  std::vector<std::string> bundle_icons;
  // Plug-in name → its configuration, keys in order.
  core::json::Value plugins;
};

struct AppContext {
  AppConfig config;
  const AssetTable* assets = nullptr;
  // kIconSize x kIconSize, RGBA, rows top to bottom.
  const std::array<std::uint8_t, kIconSize * kIconSize * 4>* default_icon = nullptr;
  PackageInfo package;
  const CommandAuthority* authority = nullptr;
};

// The eleven directives in order, joined by "; ".
std::string content_security_policy();

// Builds the record; a constant that does not parse throws (fatal on the
// context thread).
AppContext generate_context(const AssetTable& assets);

}  // namespace kestrune::app::shell
