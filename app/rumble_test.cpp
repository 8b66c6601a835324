/*
 * Runs a fixed rumble sequence on the gamepad in slot 0 and logs each step, so a person holding
 * the pad can judge the result. The subsystem, clock and sleeper are passed in, so the sequence
 * can run without hardware or real waiting.
 */
#include "app/rumble_test.hpp"

#include "common/fatal.hpp"
#include "kestrune-core/log/filter.hpp"
#include "kestrune-core/log/init.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app {
namespace {

void pause(platform::Clock& clock, platform::Sleeper& sleeper, std::chrono::milliseconds d) {
  sleeper.sleep_until(clock.now() + d);
}

}  // namespace

GamepadEntry gamepad_subsystem() {
  return GamepadEntry{
      [] { return controllers::hub() != nullptr; },
      [](controllers::RumbleCommand c) {
        // The hub is looked up per command; without one the command is dropped.
        if (const auto* h = controllers::hub()) controllers::send_rumble(*h, std::move(c.guid), c.slot, c.large, c.small);
      },
  };
}

void install_rumble_test_logging(const core::fs::EnvLookup& env) {
  namespace log = core::log;
  std::string filter(kRumbleDefaultFilter);
  if (auto f = env(log::kFilterEnv); f && log::Filter::parse(*f).ok()) filter = *f;
  // A variable that is set but empty counts as unset.
  const auto nc = env(log::kNoColorEnv);
  if (!log::install_console_logging(filter, !(nc && !nc->empty()))) fatal(kRumbleLoggingFailed);
}

int run_rumble_self_test(const GamepadEntry& gamepad, platform::Clock& clock, platform::Sleeper& sleeper) {
  namespace log = core::log;
  log::info(kStartupTarget, kRumbleBringingUp);
  if (!gamepad.start_thread()) {
    log::error(kStartupTarget, kRumbleStartFailed);
    // A failed start also exits with 0; only the log tells.
    return 0;
  }
  pause(clock, sleeper, kRumbleFindWait);
  log::info(kStartupTarget, kRumbleFull);
  gamepad.send(controllers::RumbleCommand{std::nullopt, std::nullopt, 0, kRumbleFullStrength, kRumbleFullStrength});
  pause(clock, sleeper, kRumbleFullWait);
  log::info(kStartupTarget, kRumbleStop);
  gamepad.send(controllers::RumbleCommand{std::nullopt, std::nullopt, 0, 0, 0});
  // Leaves the queued stop command time to reach the pad before the process ends.
  pause(clock, sleeper, kRumbleStopWait);
  log::info(kStartupTarget, kRumbleDone);
  return 0;
}

}  // namespace kestrune::app
