// Starts the process's pad hub, says so on standard output and waits to be
// ended by a signal (the signal test of the pad subsystem).

#include <unistd.h>

#include <cstdio>

#include "app/controllers/controllers.hpp"

int main() {
  const bool up = kestrune::app::controllers::hub() != nullptr;
  std::printf("%s\n", up ? "hub up" : "the SDL game-controller subsystem did not start");
  std::fflush(stdout);
  for (;;) pause();
}
