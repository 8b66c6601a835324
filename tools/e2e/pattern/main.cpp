// kestrune-pattern: paints the end-to-end road's test pattern over the whole
// screen of the X display named by DISPLAY (a test tool, never shipped).
//
//   kestrune-pattern [--fps N]        N frames per second, 1 to 1000 (default 60)
//
// It maps an override-redirect window over the whole screen (named
// "kestrune-pattern"), takes the input focus and paints the picture that
// tools/e2e/pattern_layout.hpp defines: colour bars and a gray ramp (the
// reference area), a sweeping bar, and two timestamp strips carrying the
// CLOCK_MONOTONIC microseconds taken just before each frame is put on the
// screen.
//
// Standard output, one flushed line each:
//   ready                   once the window is mapped, focused and painted
//   key press <keycode>     input events received on its window
//   key release <keycode>
//   button press <n>
//   motion <x> <y>          in the window's coordinates (= the screen's)
//
// Exit status 0 on SIGTERM or SIGINT and when the X connection goes away;
// 1 with a message when it cannot start; 2 for a wrong command line.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/e2e/pattern/pattern_window.hpp"

int main(int argc, char** argv) {
  using namespace kestrune::tools::e2e;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto options = parse_pattern_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "kestrune-pattern: %s\nusage: kestrune-pattern [--fps N]\n", options.error().c_str());
    return 2;
  }
  return run_pattern(*options, stdout, stderr);
}
