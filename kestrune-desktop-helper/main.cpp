/*
 * Runs the service on a copy of the command line, program name included, and turns its result into
 * the exit status: 0 on success, 1 after the error is printed to stderr.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "kestrune-desktop-helper/service/service.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  // The default action of SIGPIPE ends the process; once ignored, a write to a closed peer fails
  // with an error instead.
  kestrune::platform::ignore_sigpipe();
  const std::vector<std::string> args(argv, argv + argc);
  auto done = kestrune::desktop_helper::service::main(args);
  if (done) return 0;
  std::fprintf(stderr, "%s%s\n", std::string(kestrune::desktop_helper::service::kExitPrefix).c_str(),
               done.error().to_string().c_str());
  return 1;
}
