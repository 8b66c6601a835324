// The loss road (tools/loss_road): a real 720p60 stream at 15 Mbit/s
// encoded by the capture encoder on libx264, replayed from the host's video
// forwarder to the viewer's hold task through an in-process lossy link
// (10 ms each way, a fixed seed), the parity steered by the viewer's reports
// as in a session; the keepalive crosses the same lossy link. One line per
// setting, beside the same stream on a clean link: the loss in, the share of
// lost packets that never reached the viewer program, the key frames asked,
// the resends, the parity share and the time of each rebuild (p50, p99). The
// first 6 s let the parity settle and are not counted. Then the heavy
// settings over several seeds: the key frames of each run, the largest
// unrepaired share, and how many sessions the viewer ended for want of a
// sign of life from the host. No ratio: these are the road's figures, not a
// speed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/loss_road/road.hpp"

namespace {

using namespace kestrune::tools::loss_road;
using namespace std::chrono_literals;

constexpr std::uint32_t kSeeds = 10;

struct Setting {
  const char* name;
  LossShape shape;
};

}  // namespace

int main() {
  const auto t0 = std::chrono::steady_clock::now();
  const StreamShape shape;
  auto stream = encode_stream(shape);
  if (!stream) {
    std::printf("loss road: no stream to replay: %s\n", stream.error().c_str());
    return 0;
  }
  const double encode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stream: %zu frames, %zu datagrams, %ux%u at %u fps and %u kbit/s, encoded in %.1f s\n",
              stream->frames.size(), stream->datagrams(), shape.width, shape.height, shape.fps, shape.kbps, encode_s);
  const Setting settings[] = {
      {"no loss", {0.0, 1}},        {"1 % random", {0.01, 1}},  {"5 % random", {0.05, 1}},
      {"10 % random", {0.10, 1}},   {"20 % random", {0.20, 1}}, {"5 % in bursts of 3", {0.05, 3}},
  };
  int status = 0;
  for (const auto& s : settings) {
    RoadSettings road;
    road.loss = {{0ms, s.shape}};
    road.measure_from = 6s;
    const auto r0 = std::chrono::steady_clock::now();
    auto r = run_road(*stream, road);
    const double run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    if (!r) {
      std::printf("%-20s failed: %s\n", s.name, r.error().c_str());
      status = 1;
      continue;
    }
    std::printf("%-20s %s (%.1f s)\n", s.name, describe(*r).c_str(), run_s);
  }

  std::printf("over %u seeds (key frames asked per run; the largest unrepaired share):\n", kSeeds);
  const Setting heavy[] = {{"10 % random", {0.10, 1}}, {"20 % random", {0.20, 1}}, {"5 % in bursts of 3", {0.05, 3}}};
  for (const auto& s : heavy) {
    unsigned ended = 0;
    unsigned pong_only = 0;
    std::string when;
    std::string pong_only_when;
    std::string key_frames;
    double worst = 0;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
      RoadSettings road;
      road.loss = {{0ms, s.shape}};
      road.measure_from = 6s;
      road.seed = seed;
      auto r = run_road(*stream, road);
      if (!r) {
        std::printf("  %s, seed %u failed: %s\n", s.name, seed, r.error().c_str());
        status = 1;
        continue;
      }
      key_frames += " " + std::to_string(r->keyframe_requests);
      worst = std::max(worst, r->unrepaired_share());
      if (r->ended_at) {
        ++ended;
        when += " " + std::to_string(r->ended_at->count() / 1000) + " s";
      }
      if (r->pong_only_end) {
        ++pong_only;
        pong_only_when += " " + std::to_string(r->pong_only_end->count() / 1000) + " s";
      }
    }
    std::printf("  %-20s key frames%s; unrepaired at most %.3f %%; the viewer ended %u of %u sessions%s%s "
                "(with pongs alone as signs of life %u%s%s)\n",
                s.name, key_frames.c_str(), 100 * worst, ended, kSeeds, ended != 0 ? ", after" : "", when.c_str(),
                pong_only, pong_only != 0 ? ", after" : "", pong_only_when.c_str());
  }
  return status;
}
