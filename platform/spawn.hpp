#pragma once
// Starting other programs by argument vector (never through a shell).

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::spawn {

// Runs the program and waits for it; answers its exit code (-1 when a signal
// ended it). The error says why it could not start.
Result<int, std::string> run_and_wait(const std::vector<std::string>& argv);

// Starts the program and leaves it running on its own (it is never a zombie
// of ours).
Result<void, std::string> start_detached(const std::vector<std::string>& argv);

// The running program's own file; nothing when it cannot be read.
std::optional<std::string> own_executable();

// Replaces this process with the program at /proc/self/exe and `args`
// (args[0] included). Answers only on failure.
std::string exec_self(const std::vector<std::string>& args);

}  // namespace kestrune::platform::spawn
