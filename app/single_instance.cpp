/*
 * Settles at start-up whether this process may run on, by trying a lock in the runtime folder, and
 * lets a later launch pass on its deep link. The role from decide_instance tells the caller which
 * path to take, and its socket path is what the hand-over signals.
 */
#include "app/single_instance.hpp"

#include "app/deep_link_inbox.hpp"
#include "app/startup_target.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app {

namespace log = core::log;
namespace instance = platform::instance;

SingleInstance decide_instance(const core::fs::EnvLookup& env) {
  SingleInstance out;
  auto dir = core::fs::runtime_dir(env);
  // Without a runtime folder there is no place for the lock: the role stays Unprotected and
  // show_socket stays empty.
  if (!dir) return out;
  auto attempt = instance::try_lock_instance(*dir / kInstanceLockName);
  const auto socket = *dir / kShowSocketName;
  switch (attempt.outcome) {
    case instance::LockOutcome::Failed:
      return out;
    case instance::LockOutcome::HeldElsewhere:
      out.role = InstanceRole::Second;
      out.show_socket = socket;
      return out;
    case instance::LockOutcome::Acquired:
      break;
  }
  out.role = InstanceRole::First;
  out.lock = std::move(attempt.lock);
  out.show_socket = socket;
  // Without the socket later launches cannot surface this instance; it still
  // keeps them from starting a second copy.
  if (auto listener = instance::ShowListener::listen(socket)) out.show = std::move(listener).value();
  return out;
}

void remove_show_socket(const std::filesystem::path& show_socket) {
  std::error_code ec;
  std::filesystem::remove(show_socket, ec);
}

int hand_over_to_running_instance(std::span<const std::string> args, const std::filesystem::path& show_socket,
                                  const core::fs::EnvLookup& env) {
  log::info(kStartupTarget, kAlreadyRunning);
  // The link is written before signal_show, so it is already in the inbox when the running
  // instance is asked to show itself. A failed write is logged, but the signal still goes out and
  // the exit code is still 0.
  if (auto link = deep_link_arg(args)) {
    if (auto dir = deep_link_inbox_dir(env); !dir) {
      log::warn(kStartupTarget, kNoLocalAppData);
    } else if (auto written = deep_link_inbox_write(*dir, *link); !written) {
      log::warn(kStartupTarget, kInboxWriteFailed, {{"error", written.error()}});
    } else {
      log::info(kStartupTarget, kGivenToRunning);
    }
  }
  // Any process may raise its own window here, so no foreground grant is needed.
  instance::signal_show(show_socket);
  return 0;
}

}  // namespace kestrune::app
