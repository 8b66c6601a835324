#pragma once
// The local sign-out, for a logout, a refused token or leaving guest mode.

#include <string_view>

#include "app/shell/app_handle.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kSessionEndedLog = "account: the session ended on the server";
inline constexpr std::string_view kPeerPasswordsTarget = "kestrune_app::peer_passwords";
inline constexpr std::string_view kPeerPasswordsDeleteLog = "peer passwords: cannot delete the file";

void session_ended(const shell::AppHandle& app);
void sign_out_local(const shell::AppHandle& app);

}  // namespace kestrune::app::account
