/*
 * Runs the client on the command line's arguments, with SIGPIPE ignored so that a closed pipe
 * gives a write error.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "platform/signals.hpp"
#include "tools/helper_client/helper_client.hpp"

int main(int argc, char** argv) {
  kestrune::platform::ignore_sigpipe();
  std::vector<std::string> requests(argv + 1, argv + argc);
  return kestrune::tools::helper_client::run(requests, stdout);
}
