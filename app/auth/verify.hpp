#pragma once
// The host's proof of a peer's password and the booking of a wrong guess.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/service/auth/host.hpp"

namespace kestrune::app::shell {
struct AppHandle;
}

namespace kestrune::app::auth {

inline constexpr std::string_view kAuthLogTarget = "kestrune_app::auth";
inline constexpr std::string_view kSessionEvent = "session";

// True when the peer proved a secret of the kind it claimed: the one-time
// password (consumed on success), the permanent password (unless empty or
// switched off). A link is proven against nothing and answers false. A failed
// or broken proof is false.
boost::asio::awaitable<bool> verify_password(core::connection::Session& session, const shell::AppHandle& app,
                                             core::service::auth::first::PakeStart start,
                                             std::string_view permanent_password, core::runtime::Clock& clock);

// Books one wrong guess; true when the peer is locked out from now on.
bool note_wrong_password(const shell::AppHandle& app, std::string_view peer_label,
                         core::service::wire::SecretKind kind);

}  // namespace kestrune::app::auth

namespace kestrune::app::host {
// Counts a wrong permanent password; tells the pages ("session", "pw-locked")
// when this one switched it off.
void note_permanent_password_failure(const shell::AppHandle& app);
}  // namespace kestrune::app::host
