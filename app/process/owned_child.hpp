#pragma once
// The owner of a child process: a guard that ends its child when it is
// dropped still holding it, and the starts that every child of the
// application goes through (into the media job at once, its error output
// logged when that is a pipe).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/media_job.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"

namespace kestrune::app::process {

inline constexpr std::string_view kOwnedChildFatal = "owned child";
inline constexpr std::string_view kOwnedChildTransferFatal = "owned child transfer";
inline constexpr std::string_view kThreadSpawnFatal = "failed to spawn thread";

class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(platform::ChildRecord child);
  OwnedChild(OwnedChild&& other) noexcept;
  OwnedChild& operator=(OwnedChild&& other) noexcept;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  // A child still held is killed and reaped, then its handles are closed.
  ~OwnedChild();

  bool holds() const { return child_.has_value(); }
  // The child held (fatal when there is none).
  platform::ChildRecord& get();
  std::uint32_t id();
  // Moves the child out; the guard is empty after (fatal when it was already).
  platform::ChildRecord transfer();

  // Blocks until the child has exited, then lets go of it without killing
  // anything; when the wait fails, the guard ends it as on a drop.
  static void wait(OwnedChild guard);

 private:
  void end();
  std::optional<platform::ChildRecord> child_;
};

// Starts the command in the media job; nothing when it cannot start (not
// logged: callers word the failure themselves).
std::optional<platform::ChildRecord> spawn_owned(platform::SpawnSpec command, MediaJob& job = media_job());

// Puts the child into the media job and, when its standard error is a pipe,
// logs that on a detached thread; then hands the child over.
platform::ChildRecord adopt_child(OwnedChild guard, MediaJob& job = media_job());

struct PipedSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> more_args;  // after `args`; may be empty
  bool hide_window = false;
};

// Starts the program with one pipe: with `feed_input` a standard input pipe
// (output to the null device), else a standard output pipe (input the null
// device: the child leads a process group of its own, and the terminal as
// its input would stop it); errors always to the null device.
Result<OwnedChild, platform::OsError> spawn_piped(const PipedSpec& spec, bool feed_input, MediaJob& job = media_job());

}  // namespace kestrune::app::process
