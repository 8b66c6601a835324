#pragma once
// The host side of a port forward: what the forward channel task of a host
// session asks before it opens or keeps a channel.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::app::shell {
struct AppHandle;
}
namespace kestrune::app::host {
class SessionRegistry;
}

namespace kestrune::app::forward {

inline constexpr std::string_view kReasonSession = "session";
inline constexpr std::string_view kReasonRefused = "refused";
inline constexpr std::string_view kReasonUnknown = "unknown";
inline constexpr std::string_view kReasonTarget = "target";

// None when the session may forward, else the reason. The registry lock is
// released before the account lock is taken.
std::optional<std::string_view> session_may_forward(const shell::AppHandle& app, const host::SessionRegistry& registry,
                                                    std::uint64_t sid);

}  // namespace kestrune::app::forward
