#pragma once
// Deep links handed from a later launch to the running instance: the launch
// argument, and the inbox folder a later launch writes into and the running
// instance drains.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/clock.hpp"

namespace kestrune::app {

inline constexpr std::string_view kLaunchLinkPrefix = "kestrune:";
inline constexpr std::string_view kInboxFolderName = "deep-links";
inline constexpr std::size_t kMaxLinkBytes = 256;
inline constexpr std::chrono::seconds kInboxMaxAge{120};
inline constexpr std::string_view kInboxTempSuffix = ".tmp";
inline constexpr std::string_view kInboxLinkSuffix = ".url";
inline constexpr std::string_view kLinkTooLong = "the link is too long";

// The link when the command line is the program path and one argument that
// begins with "kestrune:" (ASCII case ignored); otherwise nothing.
std::optional<std::string> deep_link_arg(std::span<const std::string> args);

// "deep-links" in the local data folder; nothing without that folder.
std::optional<std::filesystem::path> deep_link_inbox_dir(const core::fs::EnvLookup& env = core::fs::process_env);

// The file name a link written at `now` by process `pid` gets, without its
// suffix: nanoseconds since 1970 in 32 digits (0 before 1970), "-", the pid.
std::string inbox_entry_name(platform::WallTime now, long pid);

// Stores one link: written as "<name>.tmp", then renamed to "<name>.url" (a
// failed rename leaves the .tmp for the drain). The error is its text.
Result<void, std::string> deep_link_inbox_write(const std::filesystem::path& dir, std::string_view link,
                                                platform::WallTime now);
Result<void, std::string> deep_link_inbox_write(const std::filesystem::path& dir, std::string_view link);

// Empties the inbox and answers the fresh links in file-name order (oldest
// first). ".tmp" files are left while fresh and removed once stale; every
// other entry is removed, and read before that only when fresh, a regular
// file and at most 256 bytes. An unlistable folder gives no links.
std::vector<std::string> drain_deep_link_inbox(const std::filesystem::path& dir, std::chrono::seconds max_age,
                                               platform::WallTime now);

}  // namespace kestrune::app
