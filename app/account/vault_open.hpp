#pragma once
// The vault's opening after a sign-in, with the password just accepted. The
// password is held only until it is handed over, then wiped.

#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kVaultNotOpenedLog = "account: the password vault did not open";

// Overwrites every byte the text holds (its whole capacity) and empties it.
void wipe_text(std::string& text);

// Hands the password to the vault's opening, which runs in the background
// and reports nothing here; `password` is wiped either way.
void spawn_vault_open(const shell::AppHandle& app, std::string& password);

}  // namespace kestrune::app::account
