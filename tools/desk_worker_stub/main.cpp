/*
 * Passes the arguments after the program name to run and returns its result, with SIGPIPE ignored
 * first so that a write to a closed pipe comes back as an error instead of killing the process.
 */
#include <string>
#include <vector>

#include "platform/signals.hpp"
#include "tools/desk_worker_stub/desk_worker_stub.hpp"

int main(int argc, char** argv) {
  kestrune::platform::ignore_sigpipe();
  return kestrune::tools::desk_worker_stub::run(std::vector<std::string>(argv + 1, argv + argc), stdout);
}
