#pragma once
// The password peers must give, as a guest device's default.

#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "common/result.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kGuestPasswordEnv = "KESTRUNE_GUEST_PASSWORD";
inline constexpr std::size_t kMinDefaultPassword = 8;
inline constexpr std::string_view kGuestPasswordShortPrefix = "account: ";
inline constexpr std::string_view kGuestPasswordShortSuffix = " is too short (8 characters or more), not used";
inline constexpr std::string_view kGuestPasswordSetLog = "account: guest default password set from the environment";
inline constexpr std::string_view kGuestPasswordSaveLog = "account: cannot save the guest default password";

// The trimmed text (possibly empty), or the "too short" text.
Result<std::string, std::string> check_default_password(std::string_view text);
// Into the settings and config.json; the save's error text.
Result<void, std::string> set_connect_password(const shell::AppHandle& app, std::string text);
void guest_password_from_env(const shell::AppHandle& app);

}  // namespace kestrune::app::account
