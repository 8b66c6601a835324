// kestrune-glass: reads the test pattern back from a window of the X display
// named by DISPLAY (a test tool, never shipped).
//
//   kestrune-glass [--window XID | --name NAME] [--samples N] [--duration S] [--reference]
//
//   --window XID   the window to read (0x... or decimal)
//   --name NAME    else: of the mapped windows named NAME (WM_NAME or
//                  _NET_WM_NAME; default "Kestrune"), the largest mapped
//                  descendant (the viewer draws into a child), or the window
//                  itself when it has none; waited for until the time limit
//   --samples N    stop once N new timestamps were seen
//   --duration S   the time limit in seconds (default 10)
//   --reference    also compare the reference area once
//
// Standard output, one flushed line each:
//   ts <µs> seen <µs> latency_us <n>   the first sighting of each timestamp
//                                      newer than the last one printed: the
//                                      pattern's CLOCK_MONOTONIC time in the
//                                      strip, the same clock when the grab
//                                      completed, and their difference (the
//                                      first line may count time from before
//                                      the glass started)
//   match <d>                          the mean absolute difference per channel
//                                      (0 to 255, one decimal) between the
//                                      reference area's interior and its
//                                      definition scaled to the picture found
//                                      in the window; printed once, for the
//                                      first grab whose strips read
//
// It grabs as fast as it can. Without --samples or --reference it runs for
// the whole time limit. Exit status 0 when it saw what was asked (N
// timestamps, else at least one; and the match when asked); 1 with a message
// on standard error when the display, the window or a readable strip is
// missing or too few timestamps came within the time limit; 2 for a wrong
// command line.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/e2e/glass/glass_run.hpp"

int main(int argc, char** argv) {
  using namespace kestrune::tools::e2e;
  const auto options = parse_glass_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr,
                 "kestrune-glass: %s\n"
                 "usage: kestrune-glass [--window XID | --name NAME] [--samples N] [--duration S] [--reference]\n",
                 options.error().c_str());
    return 2;
  }
  return run_glass(*options, stdout, stderr);
}
