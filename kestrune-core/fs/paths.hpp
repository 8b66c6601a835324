#pragma once
// Where the application keeps its files for the user.
//
//   config folder   $XDG_CONFIG_HOME/<app-id>   (default ~/.config/<app-id>): settings, account, keys
//   local data      $XDG_DATA_HOME/<app-id>     (default ~/.local/share/<app-id>): logs, inbox
//   runtime folder  $XDG_RUNTIME_DIR/kestrune   (0700; else <local data>/run, 0700): markers, private temporaries
//
// KESTRUNE_HOME, when set, stands in for the three bases: $KESTRUNE_HOME/config,
// $KESTRUNE_HOME/data and $KESTRUNE_HOME/runtime (tests, side-by-side instances).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace kestrune::core::fs {

inline constexpr std::string_view kAppIdentifier = "com.kestrune.app";
inline constexpr std::string_view kHomeRootEnv = "KESTRUNE_HOME";
inline constexpr std::string_view kRuntimeFolderName = "kestrune";
inline constexpr std::string_view kLogFolderName = "logs";
inline constexpr std::string_view kRuntimeFallbackName = "run";
inline constexpr const char* kHomeEnv = "HOME";
inline constexpr const char* kUserProfileEnv = "USERPROFILE";

// Looks an environment variable up; replaceable so tests need not touch the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// The user's home folder: $HOME, or $USERPROFILE when HOME is unset; absolute
// or nothing. A set but empty or relative HOME does not fall back.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env);
std::optional<std::filesystem::path> config_dir(const EnvLookup& env = process_env);
std::optional<std::filesystem::path> local_data_dir(const EnvLookup& env = process_env);
// <local data>/logs; nothing when there is no local data folder.
std::optional<std::filesystem::path> log_dir(const EnvLookup& env = process_env);
std::optional<std::filesystem::path> downloads_dir(const EnvLookup& env = process_env);
// The user's Videos folder: $XDG_VIDEOS_DIR, else its line in
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else ~/Videos.
std::optional<std::filesystem::path> videos_dir(const EnvLookup& env = process_env);

// Resolves and creates (0700, owner only) the runtime folder, falling back to
// one under the local data folder when the preferred one is unusable.
Result<std::filesystem::path, std::error_code> runtime_dir(const EnvLookup& env = process_env);

// A stored file's path in the application's folder; "." when that folder is
// unknown. Creates nothing and never fails.
std::filesystem::path data_file_path(const std::optional<std::filesystem::path>& folder, std::string_view name);
// The stored files (config.json, account.json, identity.key, ...) live in the config folder.
inline std::filesystem::path data_file_path(std::string_view name) { return data_file_path(config_dir(), name); }

// Creates `dir` (and missing ancestors) for the owner only, or tightens it to
// 0700; refuses a symbolic link or a folder of another user.
Result<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kestrune::core::fs
