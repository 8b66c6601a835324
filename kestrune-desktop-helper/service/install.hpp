#pragma once
// The service as the systemd unit KestruneDesktop.service: written, enabled
// and started by --install, stopped and removed by --uninstall, driven with
// systemctl through argument vectors.

#include <chrono>
#include <filesystem>
#include <string>

#include "kestrune-core/fs/paths.hpp"
#include "kestrune-desktop-helper/error.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"

namespace kestrune::desktop_helper::service {

inline constexpr std::string_view kUnitFile = "KestruneDesktop.service";
inline constexpr std::string_view kSystemdDirEnv = "KESTRUNE_SYSTEMD_DIR";
inline constexpr std::string_view kDefaultSystemdDir = "/etc/systemd/system";
inline constexpr std::string_view kSystemctlEnv = "KESTRUNE_SYSTEMCTL";
inline constexpr std::string_view kDefaultSystemctl = "/usr/bin/systemctl";
inline constexpr auto kStartWait = std::chrono::seconds(10);
inline constexpr auto kStatePoll = std::chrono::milliseconds(50);
inline constexpr int kStopRounds = 200;

// The unit's whole text.
std::string unit_text(const std::filesystem::path& executable, std::string_view description);

struct Manager {
  std::filesystem::path unit_dir;
  std::filesystem::path systemctl;
  static Manager from_env(const core::fs::EnvLookup& env);
  std::filesystem::path unit_path() const { return unit_dir / std::string(kUnitFile); }
};

// The service's state as the manager reports it, and the code it ended with.
struct UnitState {
  bool running = false;
  bool stopped = false;
  std::uint32_t exit_code = 0;
};
Result<UnitState> query_state(const Manager& manager);

Result<void> stop_and_wait(const Manager& manager);
Result<void> install(const security::System& system, const core::fs::EnvLookup& env);
Result<void> uninstall(const core::fs::EnvLookup& env);

}  // namespace kestrune::desktop_helper::service
