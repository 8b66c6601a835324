#pragma once
// One instance per user: the decision start-up takes before the state is
// built, and the hand-over a later launch does before it exits.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"
#include "platform/instance.hpp"

namespace kestrune::app {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kShowSocketName = "show.sock";

inline constexpr std::string_view kAlreadyRunning =
    "another Kestrune instance is already running for this user — surfacing it";
inline constexpr std::string_view kNoLocalAppData = "deep link: no local app data folder";
inline constexpr std::string_view kInboxWriteFailed = "deep link: the inbox write failed";
inline constexpr std::string_view kGivenToRunning = "deep link: given to the running instance";

enum class InstanceRole : unsigned char {
  First,        // holds the lock
  Second,       // another process holds it: hand over and exit
  Unprotected,  // no lock could be made: run without the guard
};

struct SingleInstance {
  InstanceRole role = InstanceRole::Unprotected;
  // Held for the life of the process by the first instance.
  platform::instance::InstanceLock lock;
  // The first instance's show socket, for the second-launch watcher; not
  // listening when the socket could not be made.
  platform::instance::ShowListener show;
  // Where the show socket is (First and Second).
  std::optional<std::filesystem::path> show_socket;
};

// Takes "instance.lock" in the runtime folder and, as the first instance,
// listens on "show.sock" beside it.
SingleInstance decide_instance(const core::fs::EnvLookup& env = core::fs::process_env);

// The first instance at its end: its show socket goes, so that nothing is
// left in the runtime folder. Errors are ignored.
void remove_show_socket(const std::filesystem::path& show_socket);

// A later launch: the deep link (if the command line is one) into the
// inbox, then the running instance asked to show itself. Answers the exit code.
int hand_over_to_running_instance(std::span<const std::string> args, const std::filesystem::path& show_socket,
                                  const core::fs::EnvLookup& env = core::fs::process_env);

}  // namespace kestrune::app
