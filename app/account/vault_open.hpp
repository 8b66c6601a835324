#pragma once
// The vault's opening after a sign-in, with the password just accepted. The
// password is held only until it is handed over, then wiped.

#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kVaultNotOpenedLog = "account: the password vault did not open";

using core::crypto::wipe_text;

// Hands the password to the vault's opening, which runs in the background
// and reports nothing here; `password` is wiped either way.
void spawn_vault_open(const shell::AppHandle& app, std::string& password);

}  // namespace kestrune::app::account
