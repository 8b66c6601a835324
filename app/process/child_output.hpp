#pragma once
// A short-lived child whose output is the answer (an encoder listing, a
// device listing, the viewer program's probe report, a test encode's error
// lines): started in the media job, its one piped stream read while it runs,
// and everything bounded by one deadline. Once the child has exited its
// process group is ended too, so a grandchild that keeps the pipe open
// cannot hold the read; at the deadline the child is ended and the pipe
// closed. What it writes beyond a cap ends it: nothing it prints can grow
// this process without bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/process/media_job.hpp"
#include "platform/process.hpp"

namespace kestrune::app::process {

inline constexpr std::size_t kMaxListingBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kOutputPoll{50};

enum class OutputStream : std::uint8_t { Output, Error };

struct ChildOutput {
  enum class End : std::uint8_t {
    Exited,    // by itself; `status` holds how
    Cut,       // it wrote more than the cap and was ended
    TimedOut,  // still running at the deadline, then ended
    Error,     // its state could not be asked; it was ended
  };
  End end = End::Error;
  platform::ExitStatus status;
  std::string text;  // the bytes read, at most the cap
};

// Starts the command with `stream` a pipe (the other streams as `spec` sets
// them) and reads that pipe until it ends or the deadline passes; nothing
// when the command cannot start. No child outlives the call.
std::optional<ChildOutput> run_for_output(platform::SpawnSpec spec, OutputStream stream,
                                          std::chrono::milliseconds deadline, std::size_t cap = kMaxListingBytes,
                                          MediaJob& job = media_job());

}  // namespace kestrune::app::process
