#pragma once
// The gamepad rumble self-test that KESTRUNE_RUMBLE_TEST runs in place of
// the application.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/controllers/controllers.hpp"
#include "app/startup_target.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace kestrune::app {

inline constexpr std::string_view kRumbleTestEnv = "KESTRUNE_RUMBLE_TEST";
inline constexpr std::string_view kRumbleDefaultFilter = "debug";
inline constexpr std::string_view kRumbleLoggingFailed = "Unable to install global subscriber";
inline constexpr std::string_view kRumbleBringingUp = "rumble self-test: bringing up SDL3 controller subsystem";
inline constexpr std::string_view kRumbleStartFailed = "rumble self-test: SDL gamepad subsystem failed to start";
inline constexpr std::string_view kRumbleFull = "rumble self-test: FULL rumble → slot 0 for 1.2 s (feel the pad now)";
inline constexpr std::string_view kRumbleStop = "rumble self-test: stop";
inline constexpr std::string_view kRumbleDone = "rumble self-test: done";

inline constexpr std::chrono::milliseconds kRumbleFindWait{1500};
inline constexpr std::chrono::milliseconds kRumbleFullWait{1200};
inline constexpr std::chrono::milliseconds kRumbleStopWait{400};
inline constexpr std::uint8_t kRumbleFullStrength = 255;

// How the self-test reaches the gamepad subsystem.
struct GamepadEntry {
  std::function<bool()> start_thread;
  std::function<void(controllers::RumbleCommand)> send;
};
// The process's hub: started is "the hub exists"; commands go on its channel.
GamepadEntry gamepad_subsystem();

// Console logging for the test alone: KESTRUNE_LOG, else "debug" (also when
// it does not parse). Fatal when a recorder is already installed.
void install_rumble_test_logging(const core::fs::EnvLookup& env = core::fs::process_env);

// The test itself; answers the process's exit code.
int run_rumble_self_test(const GamepadEntry& gamepad, platform::Clock& clock, platform::Sleeper& sleeper);

}  // namespace kestrune::app
