#pragma once
// The start-up sequence of the desktop application, from logging to the
// point where the web-view shell takes over the main thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app {

inline constexpr std::string_view kStarting = "Kestrune starting";
inline constexpr std::string_view kAutoConnectFromCli = "auto-connect target set from CLI";
inline constexpr std::string_view kShellNotBuilt = "the web-view shell is not part of this build; start-up ends here";

struct RunInputs {
  // The whole command line, the program path first.
  std::vector<std::string> args;
  core::fs::EnvLookup env = core::fs::process_env;
  // Installs the process-wide log recorder (once per process).
  std::function<void()> init_logging;
};

// Answers the process's exit code. Called once.
int run(const RunInputs& inputs);

}  // namespace kestrune::app
