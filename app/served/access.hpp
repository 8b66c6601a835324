#pragma once
// Who may reach the served pages: the per-run token (in the document's
// query, then in a cookie; in the query of the bridge's WebSocket), the exact
// Host (against DNS rebinding) and, for the WebSocket, the exact Origin
// (against cross-site use). Pure decisions, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::app::served {

inline constexpr std::string_view kIpcPath = "/__shell/ipc";
inline constexpr std::string_view kWindowsPath = "/__shell/windows";
inline constexpr std::string_view kRolePath = "/__shell/role";
inline constexpr std::string_view kDefaultLabel = "main";
inline constexpr std::size_t kTokenBytes = 16;

// 128 random bits of the platform random source, in lower-case hex.
std::string new_token();

// Compares in time that depends only on the lengths.
bool same_secret(std::string_view a, std::string_view b);

// The value of `name` in the target's query, percent escapes decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// Cookies are not told apart by port, so each instance names its own.
std::string cookie_name(std::uint16_t port);
std::string set_cookie_header(std::uint16_t port, std::string_view token);

struct RequestFacts {
  std::string method;  // "GET"
  std::string target;  // "/index.html?token=..."
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> cookie;
  bool upgrade = false;  // a WebSocket upgrade
};

enum class Route : std::uint8_t {
  Forbidden,   // 403
  BadMethod,   // 405
  Asset,       // a file of the embedded table (any path)
  Windows,     // the list of windows opened natively
  Role,        // the role script of a window
  Socket,      // the bridge's WebSocket
};

struct Decision {
  Route route = Route::Forbidden;
  std::string label;        // Socket, Role
  bool set_cookie = false;  // the token came in the query
};

Decision decide(const RequestFacts& request, std::uint16_t port, std::string_view token);

// Letters, digits, '-', '_', ':' and '/', 1 to 64 of them.
bool valid_label(std::string_view label);

}  // namespace kestrune::app::served
