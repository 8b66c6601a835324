#pragma once
// Installs the process-wide recorder: standard output plus daily rolling
// files in the local data folder's logs/ (kestrune_<date>.log, 7 kept, each
// at most kMaxLogFileBytes).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"

namespace kestrune::core::log {

inline constexpr std::string_view kLoggingTarget = "kestrune_app::logging";
inline constexpr std::string_view kLogFileEnabled = "log file enabled";
inline constexpr std::string_view kLogDirUnavailable = "log directory unavailable — logging to stdout only";
inline constexpr std::string_view kInstallFailed = "failed to set global default subscriber";
inline constexpr std::string_view kFilterEnv = "KESTRUNE_LOG";
inline constexpr std::string_view kNoColorEnv = "NO_COLOR";
inline constexpr std::string_view kDefaultFilter = "info";
inline constexpr std::string_view kLogFilePrefix = "kestrune";
inline constexpr std::string_view kLogFileSuffix = "log";
inline constexpr unsigned kMaxLogFiles = 7;
// Where fatal messages are logged.
inline constexpr std::string_view kFatalTarget = "kestrune_core::fatal";

// What the lines an outside sender triggers may take of a day's log file,
// and how often the count of those left out is written.
struct OutsideLineBudget {
  std::uintmax_t bytes = std::uintmax_t{2} << 20;
  std::chrono::milliseconds summary_every{std::chrono::minutes(1)};
};

struct LoggingOptions {
  std::string filter{kDefaultFilter};
  std::optional<std::filesystem::path> log_dir;
  bool color = true;
  OutsideLineBudget outside{};
};

// Filter from KESTRUNE_LOG ("info" when absent or unparsable), the log
// folder, and colours off when NO_COLOR is non-empty.
LoggingOptions logging_options_from_env(const fs::EnvLookup& env = fs::process_env);

// Once per process; a second call is fatal.
void init_logging();
void init_logging_with(const LoggingOptions& options);

// Standard output alone with `filter` (nothing passes when it does not
// parse), and no report record: for a program mode that replaces the
// application. False when a recorder is already installed.
bool install_console_logging(std::string_view filter, bool color = true);

// The log line pattern of both outputs.
std::string_view log_line_pattern();

}  // namespace kestrune::core::log
