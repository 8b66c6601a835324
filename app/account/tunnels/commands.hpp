#pragma once
// The tunnel page's commands: list, add, edit, enable or disable, remove, the
// access log, and the service switch this system does not offer. Each change
// is one account request and a local store step, answered by a fresh sync.

#include <optional>
#include <string>
#include <string_view>

#include "app/account/request.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::account::tunnels {

inline constexpr std::string_view kBadTargetCode = "bad_target";
inline constexpr std::uint16_t kBadTargetStatus = 422;
inline constexpr std::string_view kNoTunnelText = "The account server sent no tunnel.";
inline constexpr std::string_view kBadTunnelIdText = "the tunnel id is not valid";
inline constexpr std::string_view kNoServiceKey = "tunnel.noService";
inline constexpr std::size_t kLongestLabel = 80;
inline constexpr std::size_t kLongestTunnelId = 64;

// Control characters (below 32, 127 to 159) removed, trimmed, the first 80 scalars.
std::string clean_label(std::string_view label);
// Trimmed, ASCII capitals lowered; none when nothing is left.
std::optional<std::string> normalize_name(const std::optional<std::string>& name);
// "host:port" (the host in brackets when it holds ":"), or null without rewriteHost.
core::json::Value host_header(const Target& target, bool rewrite_host);
// The error of a target that does not parse: 422 "bad_target".
AccountError bad_target_error();
// An id of the server's form: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool is_tunnel_id(std::string_view id);

void register_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::account::tunnels
