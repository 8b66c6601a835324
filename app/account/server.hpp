#pragma once
// The account server's base URL as stored, given and defaulted.

#include <string>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kAccountServerEnv = "KESTRUNE_ACCOUNT_SERVER";
// The operator's account server; a setting of the build.
inline constexpr std::string_view kDefaultAccountServer = "https://account.kestrune.net";

std::string normalize_server(std::string_view text);
// The stored server; else the environment's, read on each call; else the built-in one.
std::string server_base(std::string_view stored, const core::fs::EnvLookup& env = core::fs::process_env);

// 1 to 64 bytes of lower-case ASCII letters, digits, "-", "." and "_", the
// first a letter or a digit.
bool is_valid_data_key(std::string_view key);

}  // namespace kestrune::app::account
