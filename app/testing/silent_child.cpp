// Asks the process's silent-host state for silence on the sound server the
// environment names, then waits to be killed, for the tests of what a host
// that died leaves behind. Prints "redirected <sink>" or "deferred".

#include <unistd.h>

#include <cstdio>

#include "app/host/audio_redirect.hpp"

int main() {
  using namespace kestrune::app::host;
  const bool deferred = audio_redirect::set_host_silent(1, true, 2);
  if (deferred) {
    std::printf("deferred\n");
  } else {
    std::printf("redirected %s\n", audio_redirect::current_sink_id().value_or("").c_str());
  }
  std::fflush(stdout);
  for (;;) ::pause();
}
