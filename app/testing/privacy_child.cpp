// Turns privacy mode on for one session on the display DISPLAY names, then
// waits to be killed, for the tests of what a host that died leaves behind.
// Prints "on" or "failed <error>".

#include <unistd.h>

#include <cstdio>

#include "app/host/privacy/privacy.hpp"

int main() {
  using namespace kestrune::app::host;
  privacy::set_privacy_mode(1, true);
  if (privacy::is_on(1)) {
    std::printf("on\n");
  } else {
    std::printf("failed\n");
  }
  std::fflush(stdout);
  for (;;) ::pause();
}
