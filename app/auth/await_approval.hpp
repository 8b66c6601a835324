#pragma once
// Asking the host's user about a peer that no password admitted: an
// approval window, while the peer may still prove a password, until the
// answer, a lock-out, the peer leaving, 60 s without an attempt or 120 s in all.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::core::connection {
class Session;
}
namespace kestrune::app::shell {
struct AppHandle;
}

namespace kestrune::app::auth {

inline constexpr std::string_view kPopupCapLog =
    "auth: concurrent popup cap reached — denying without opening a new window";
inline constexpr std::string_view kIdleTimeoutLog = "auth: idle timeout — auto-denying";
inline constexpr std::string_view kAbsoluteTimeoutLog = "auth: absolute time budget exhausted — denying";
inline constexpr std::string_view kRequestKind = "request";
inline constexpr std::string_view kWaitState = "wait";
inline constexpr std::chrono::seconds kApprovalIdleTimeout{60};
inline constexpr std::chrono::seconds kApprovalAbsoluteTimeout{120};

struct ApprovalOutcome {
  bool allowed = false;
  bool view_only = false;  // only with allowed
  bool operator==(const ApprovalOutcome&) const = default;
};

// `candidates` are the one-time and the permanent connect password as text;
// a permanent candidate is any non-empty one that differs from `otp`.
boost::asio::awaitable<ApprovalOutcome> await_approval(std::string peer_label, std::vector<std::string> candidates,
                                                       std::string otp, core::connection::Session& session,
                                                       const shell::AppHandle& app, core::runtime::Clock& clock);

}  // namespace kestrune::app::auth
