/*
 * Decides what a request to the served pages gets, working on strings alone. decide() checks the
 * Host, then the token from the query or the cookie, and only then maps path and method to a
 * route; its Decision starts as Forbidden, so an early return refuses. The query and cookie
 * parsers feed it, and same_secret does the token comparison for both.
 */
#include "app/served/access.hpp"

#include <array>

#include "common/bytes.hpp"
#include "platform/random.hpp"

namespace kestrune::app::served {

namespace {

constexpr std::size_t kMaxLabel = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%2Fb+c" gives "a/b c", while a malformed escape such as "%zz" stays as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
      continue;
    }
    // Both digits must lie inside the string, so a cut escape such as "%4" at the end is copied
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The path stays undecoded, so the route comparisons in decide() see the raw bytes:
// "/__shell%2Frole" is not kRolePath.
std::string_view path_of(std::string_view target) {
  auto cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

// A pair with the right name but a wrong value does not end the search, so a later cookie of the
// same name can still match.
bool cookie_has(std::string_view header, std::string_view name, std::string_view token) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    if (same_secret(pair.substr(eq + 1), token)) return true;
  }
  return false;
}

}  // namespace

std::string new_token() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  platform::os_random().fill(bytes);
  return to_hex(bytes);
}

// Differences are gathered over the whole length instead of stopping at the first, so the time
// does not tell how many leading bytes were right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The first match wins: "?label=a&label=b" gives "a". A name without "=" gives an empty string,
// which differs from the nullopt of an absent name.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = percent_decoded(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string cookie_name(std::uint16_t port) { return "kestrune-ui-" + std::to_string(port); }

// Without an expiry the browser keeps it for its session; HttpOnly hides it from page scripts.
std::string set_cookie_header(std::uint16_t port, std::string_view token) {
  return cookie_name(port) + "=" + std::string(token) + "; HttpOnly; SameSite=Strict; Path=/";
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

Decision decide(const RequestFacts& r, std::uint16_t port, std::string_view token) {
  Decision d;
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  if (!r.host || *r.host != authority) return d;
  const std::string_view path = path_of(r.target);
  const auto query_token = query_value(r.target, "token");
  const bool by_query = query_token && same_secret(*query_token, token);
  // An absent label means the default one, but a label that is given and invalid, an empty one
  // included, refuses the request.
  auto label_of = [&]() -> std::optional<std::string> {
    auto l = query_value(r.target, "label");
    std::string label = l ? *l : std::string(kDefaultLabel);
    if (!valid_label(label)) return std::nullopt;
    return label;
  };

  if (r.upgrade) {
    // The bridge's socket takes its token from the query only, and only from our own pages.
    if (path != kIpcPath || !by_query || !r.origin || *r.origin != "http://" + authority) return d;
    if (r.method != "GET") return d;
    auto label = label_of();
    if (!label) return d;
    d.route = Route::Socket;
    d.label = std::move(*label);
    return d;
  }
  const bool by_cookie = r.cookie && cookie_has(*r.cookie, cookie_name(port), token);
  if (!by_query && !by_cookie) return d;
  // Checked after the token, so a caller without it gets 403 whatever the method.
  if (r.method != "GET" && r.method != "HEAD") {
    d.route = Route::BadMethod;
    return d;
  }
  if (path == kIpcPath) return d;  // only as an upgrade
  if (path == kWindowsPath) {
    d.route = Route::Windows;
    return d;
  }
  if (path == kRolePath) {
    auto label = label_of();
    if (!label) return d;
    d.route = Route::Role;
    d.label = std::move(*label);
    return d;
  }
  d.route = Route::Asset;
  // A request that came by cookie alone needs no new one.
  d.set_cookie = by_query;
  return d;
}

}  // namespace kestrune::app::served
