#pragma once
// The start-up sequence of the desktop application, from logging to the
// point where the web-view shell takes over the main thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/start.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app {

inline constexpr std::string_view kStarting = "Kestrune starting";
inline constexpr std::string_view kAutoConnectFromCli = "auto-connect target set from CLI";

struct RunInputs {
  // The whole command line, the program path first.
  std::vector<std::string> args;
  core::fs::EnvLookup env = core::fs::process_env;
  // Installs the process-wide log recorder (once per process).
  std::function<void()> init_logging;
  // The web-view shell and the hooks of later features; defaults: the
  // system's shell, nothing hooked.
  shell::StartInputs shell;
};

// Answers the process's exit code. Called once.
int run(const RunInputs& inputs);

}  // namespace kestrune::app
