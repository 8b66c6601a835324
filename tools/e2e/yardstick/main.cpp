// kestrune-e2e-yardstick: the yardstick of the glass-to-glass benchmark (a
// test tool, never shipped).
//
//   kestrune-e2e-yardstick [--frames N] [--width W] [--height H] [--fps F]
//                          [--bitrate-kbps K] [--low-latency]
//
// Paints N frames of the test pattern (default 600) at W×H (1280×720), each
// with the timestamp and moving bar of its place at F frames per second (60),
// encodes each with libavcodec's libx264 using the options of the host's own
// x11grab + libx264 command line for that stream (bitrate K kbit/s, default
// 4000; --low-latency: the request's latency preset, as in game mode), and
// decodes it at once with the viewer's decoder. Only the encode and the
// decode are timed, per frame. Every 30th decoded picture (and the last) is
// read back and must carry its frame's timestamp.
//
// Standard output, one line at the end:
//   yardstick p50_us <n> p95_us <n> p99_us <n>
// Standard error: one line naming the settings and the decoder; messages.
// Exit status 0, 1 when a step failed, 2 for a wrong command line.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/e2e/yardstick/yardstick_run.hpp"

int main(int argc, char** argv) {
  using namespace kestrune::tools::e2e;
  const auto options = parse_yardstick_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr,
                 "kestrune-e2e-yardstick: %s\n"
                 "usage: kestrune-e2e-yardstick [--frames N] [--width W] [--height H] [--fps F] [--bitrate-kbps K] "
                 "[--low-latency]\n",
                 options.error().c_str());
    return 2;
  }
  return run_yardstick(*options, stdout, stderr);
}
