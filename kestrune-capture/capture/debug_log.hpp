#pragma once
// The capture library's debug log: plain lines of the encoder and device
// set-up. Each principal writes its own private file: a user's process in
// its log folder, a process running as root (service, worker) in a root-only
// folder, never a file another user could plant or link.

#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"

namespace kestrune::capture {

inline constexpr std::string_view kDebugLogName = "kestrune-capture-dbg.txt";
// Root's folder; under KESTRUNE_HOME when that is set.
inline constexpr std::string_view kRootDebugLogDir = "/var/log/kestrune";

// Where the log of this process goes; nothing when no folder is known.
std::optional<std::filesystem::path> capture_debug_log_path(const core::fs::EnvLookup& env, bool as_root);

// Appends one line to the log of this process (its place is worked out once).
// Every failure is ignored.
void capture_debug_log(std::string_view text);

// The same into a given file whose folder is made when missing (0700).
void append_debug_line(const std::filesystem::path& file, std::string_view text);

}  // namespace kestrune::capture
