/*
 * Makes a write to a closed pipe or socket fail with EPIPE instead of ending the process.
 */
#include <signal.h>

#include "platform/signals.hpp"

namespace kestrune::platform {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kestrune::platform
