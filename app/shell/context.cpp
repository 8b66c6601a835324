/*
 * Builds the constant record the web-view shell starts from. generate_context copies the header's
 * constants into the config and adds the policy text, then checks the constants that have to parse
 * before it fills in the package data and the pointers. parse_semver splits the version text into
 * its pieces and leaves parse_number and identifiers_ok to judge them, so one bad piece refuses
 * the whole text. The icon is drawn in code rather than loaded.
 */
#include "app/shell/context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "app/version.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::shell {

namespace {

// Takes the whole of s or nothing. from_chars stops at the first character that is no digit, so
// the pointer test is what refuses "1x", and a value beyond 64 bits comes back as an error. "0"
// passes, "01" does not.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Walks the parts between dots and stops at the first bad one. An empty part is bad, so "a..b" and
// a trailing dot are refused. With numeric_rule an all-digit part may not start with a zero:
// "rc.01" fails but "rc.0a" passes.
bool identifiers_ok(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') digits = false;
    }
    if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Our own drawing: a teal rounded square with a white screen on it.
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& icon_pixels() {
  // Drawn on the first call and kept for the life of the program, which lets the context hold a
  // plain pointer to it.
  static const auto pixels = [] {
    std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
    constexpr double kRadius = 7.0;
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        std::uint8_t* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
        // The pixel's centre is clamped to the inner square from 7 to 25, and its distance from
        // that point decides. Along a straight edge that is at most 6.5, so the pixel is painted;
        // pixel (0,0) is 6.5 off both ways, about 9.19, and keeps its zeroed, transparent bytes.
        double cx = std::clamp(x + 0.5, kRadius, kIconSize - kRadius);
        double cy = std::clamp(y + 0.5, kRadius, kIconSize - kRadius);
        if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > kRadius) continue;  // transparent corner
        // Runs along the diagonal from 0 at the top left to 62/62 = 1 at the bottom right,
        // blending each channel between its two end colours.
        double t = (x + y) / (2.0 * (kIconSize - 1));
        p[0] = static_cast<std::uint8_t>(0x17 + (0x08 - 0x17) * t);
        p[1] = static_cast<std::uint8_t>(0xb6 + (0x5b - 0xb6) * t);
        p[2] = static_cast<std::uint8_t>(0xcf + (0x68 - 0xcf) * t);
        p[3] = 0xff;
        bool frame = (x >= 6 && x <= 25 && (y == 8 || y == 9 || y == 21 || y == 22) && y <= 22) ||
                     ((x == 6 || x == 7 || x == 24 || x == 25) && y >= 8 && y <= 22);
        bool stand = (x >= 14 && x <= 17 && y >= 23 && y <= 25) || (x >= 11 && x <= 20 && y == 26);
        if (frame || stand) p[0] = p[1] = p[2] = 0xff;
      }
    }
    return px;
  }();
  return pixels;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build text is cut off before the search for a hyphen because it may hold hyphens itself:
  // "1.2.3+a-b" has no pre-release part.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers_ok(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers_ok(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::string content_security_policy() {
  // Needs a name of its own: the array below holds views, and a view of a temporary string would
  // dangle by the time the loop reads it.
  const std::string connect = "connect-src 'self' " + std::string(kIpcScheme) + " " + std::string(kIpcLoopbackOrigin) +
                              " ws://127.0.0.1:*";
  const std::string_view directives[] = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob:",
      "font-src 'self' data:",
      connect,
      "media-src 'self' blob: data:",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
      "form-action 'none'",
  };
  std::string out;
  for (auto d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

AppContext generate_context(const AssetTable& assets) {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(core::fs::kAppIdentifier);

  WindowSpec main;
  main.label = std::string(kMainLabel);
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 1200;
  main.height = 780;
  main.min_width = 1000;
  main.min_height = 640;
  main.center = true;
  main.visible = false;
  main.decorations = false;
  main.shadow = true;
  main.drag_drop_enabled = true;
  main.zoom_hotkeys_enabled = false;
  c.windows.push_back(std::move(main));

  c.security.csp = content_security_policy();
  c.dev_server = std::string(kDevServer);
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

  core::json::Value deep_link = core::json::Value::object();
  deep_link["desktop"]["schemes"].push_back(std::string(kDeepLinkScheme));
  core::json::Value updater = core::json::Value::object();
  updater["endpoints"].push_back(std::string(kUpdateEndpoint));
  updater.set("pubkey", std::string(kUpdatePublicKey));
  updater["windows"].set("installMode", "quiet");
  c.plugins = core::json::Value::object();
  c.plugins.set("deep-link", std::move(deep_link));
  c.plugins.set("updater", std::move(updater));

  // The constants that are parsed: a failure is a fault of the build.
  if (c.dev_server.rfind("http://", 0) != 0) throw std::runtime_error("the development server address does not parse");
  for (const auto& grant : command_authority().allowed) {
    for (auto pattern : grant.windows) {
      if (pattern.empty()) throw std::runtime_error("a window label pattern does not parse");
    }
  }
  auto version = parse_semver(c.version);
  if (!version) throw std::runtime_error("the package version does not parse: " + c.version);

  ctx.package = PackageInfo{c.product_name, *version, "The Kestrune developers",
                            "Remote desktop and remote play between your devices", std::string(kPackageName)};
  // Only the address is kept, so the caller's table must live as long as the returned context.
  ctx.assets = &assets;
  ctx.default_icon = &icon_pixels();
  ctx.authority = &command_authority();
  return ctx;
}

}  // namespace kestrune::app::shell
