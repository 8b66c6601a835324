#pragma once
// The setup steps the shell runs once on the main thread before its event
// loop, and the tray they end with.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/deep_link.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "platform/instance.hpp"

namespace kestrune::app::shell {

inline constexpr std::string_view kSetupTarget = "kestrune_app";
inline constexpr std::string_view kPlayReadyEvent = "play-ready";
inline constexpr std::string_view kPlayReadyLogged = "viewer drew its first video frame";
inline constexpr std::string_view kSafetyNetShows = "the page did not show the main window in 4 s; the safety net shows it";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";
inline constexpr std::string_view kConfigLoaded = "config loaded";
inline constexpr std::string_view kConfigFieldDefaulted = "config.json: a setting could not be read and keeps its default";
inline constexpr std::string_view kNoTrayHost = "no tray host is running; the tray is left out";
inline constexpr std::string_view kTrayTooltip = "Kestrune";
inline constexpr std::string_view kSkipAutoConnectMarker = ".skip-autoconnect";
inline constexpr std::chrono::seconds kSafetyNetDelay{4};
// How often the net looks at the main window during its delay.
inline constexpr std::chrono::milliseconds kSafetyNetLook{20};

// Set once by the setup when the command line asked for an auto-connect
// and the marker does not stop it.
std::atomic<bool>& auto_connect_launch_flag();

struct SetupHooks {
  // Each answers false when its thread could not be started (fatal).
  std::function<bool(const AppHandle&)> start_capability_probe;
  std::function<bool(const AppHandle&)> start_gamepad;
  std::function<void(const AppHandle&)> load_account;
  std::function<void(const AppHandle&)> listen_audit_events;
  // Turns the journals of recordings whose recorder died into their files;
  // hands its work to the blocking pool.
  std::function<void(const AppHandle&)> recover_recordings;
  deep_link::ProgramRunner run_program;
  std::chrono::milliseconds safety_net_delay = kSafetyNetDelay;
};

// Steps 1 to 11. `show` is the first instance's show socket (moved to the
// second-launch watcher); an error is the setup's error (fatal for the start).
Result<void, std::string> run_setup_steps(const AppHandle& app, const SetupHooks& hooks,
                                          platform::instance::ShowListener show);

// The second-launch watcher's body: each show request shows "main" and hands
// the inbox's links to the deep links.
void watch_second_launch(const AppHandle& app, platform::instance::ShowListener& show);

Result<void, std::string> create_tray(const AppHandle& app);

}  // namespace kestrune::app::shell
