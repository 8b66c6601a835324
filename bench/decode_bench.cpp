// The viewer's decoding against raw libavcodec.
//
// 1080p60 H.264 and HEVC clips (made by ffmpeg at start, 20 Mbit/s, no B
// pictures) are cut into access units; each iteration decodes the whole clip
// once, through MfDecoder::decode and through plain send/receive on a codec
// context opened the same way (low delay, slice threads), in alternating
// rounds, timed by the wall clock (the decoders work on threads of their
// own); nine rounds, since on a busy machine a round of either side moves by
// a tenth while their instruction counts (callgrind) differ by 0.05 %.
// Target: MfDecoder at least 95 % of the raw rate. Also milliseconds
// per 1080p AV1 picture through MfDecoder with libdav1d.
//
// For a profile: "--rounds=N" runs N rounds instead of nine, and
// --benchmark_filter=^MfDecoder/h264 or ^raw/h264 one side under
// valgrind --tool=callgrind.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/raw_libav_decode.hpp"
#include "bench/support/reporters.hpp"
#include "kestrune-render/decode/mf_decoder.hpp"
#include "kestrune-render/decode/picture_split.hpp"
#include "kestrune-render/tests/support/obu_stream.hpp"


namespace {

using namespace kestrune;
namespace decode = kestrune::render::decode;
using render::stream::VideoCodec;

constexpr int kFrames = 60;
constexpr const char* kFolder = "/tmp/kestrune-decode-bench";

struct ClipSpec {
  VideoCodec codec;
  const char* name;
  const char* args;
  const char* format;
  const char* raw_decoder;
};

const ClipSpec kClips[] = {
    {VideoCodec::H264, "h264", "-c:v libx264 -preset veryfast -tune zerolatency -b:v 20M", "h264", "h264"},
    {VideoCodec::Hevc, "hevc", "-c:v libx265 -preset ultrafast -tune zerolatency -b:v 20M -x265-params log-level=error",
     "hevc", "hevc"},
    {VideoCodec::Av1, "av1", "-c:v libsvtav1 -preset 12 -b:v 10M", "obu", "libdav1d"},
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The clip's access units, made once per run.
const std::vector<Bytes>& units_of(const ClipSpec& c) {
  static std::map<std::string, std::vector<Bytes>> made;
  auto [it, fresh] = made.try_emplace(c.name);
  if (!fresh) return it->second;
  const std::string path = std::string(kFolder) + "/clip." + c.format;
  const std::string cmd = std::string("mkdir -p ") + kFolder +
                          " && ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=60"
                          " -frames:v " + std::to_string(kFrames) + " -pix_fmt yuv420p -bf 0 -g 1000 " + c.args +
                          " -f " + c.format + " " + path;
  if (std::system(cmd.c_str()) != 0) return it->second;
  const std::string stream = read_all(path);
  if (c.codec == VideoCodec::Av1) {
    it->second = kestrune::testing::temporal_units(stream);
  } else {
    for (ByteView p : decode::split_pictures(as_bytes(stream), c.codec)) it->second.emplace_back(p.begin(), p.end());
  }
  return it->second;
}

void ours(benchmark::State& state, const ClipSpec& c) {
  const auto& units = units_of(c);
  if (units.empty()) return state.SkipWithError("ffmpeg could not make the clip");
  auto d = decode::MfDecoder::create(decode::process_device(), c.codec, 1920, 1080, 60, true);
  if (!d) return state.SkipWithError(d.error().to_string().c_str());
  for (auto _ : state) {
    std::uint32_t ts = 0;
    for (const Bytes& u : units) {
      auto got = d->decode(u, ts);
      ts += 1500;
      if (!got) return state.SkipWithError(got.error().to_string().c_str());
      benchmark::DoNotOptimize(got->data());
    }
  }
  state.SetLabel(d->decoder_name());
}

void raw(benchmark::State& state, const ClipSpec& c) {
  const auto& units = units_of(c);
  if (units.empty()) return state.SkipWithError("ffmpeg could not make the clip");
  kestrune::bench::RawLibavDecode d;
  if (!d.open(c.raw_decoder)) return state.SkipWithError("the raw decoder could not be opened");
  for (auto _ : state) {
    std::int64_t pts = 0;
    for (const Bytes& u : units) {
      d.decode(u, pts, [](const AVFrame&) {});
      pts += 166'666;
    }
  }
}

void ours_h264(benchmark::State& s) { ours(s, kClips[0]); }
void raw_h264(benchmark::State& s) { raw(s, kClips[0]); }
void ours_hevc(benchmark::State& s) { ours(s, kClips[1]); }
void raw_hevc(benchmark::State& s) { raw(s, kClips[1]); }
void ours_av1(benchmark::State& s) { ours(s, kClips[2]); }
void raw_av1(benchmark::State& s) { raw(s, kClips[2]); }

// Takes "--rounds=N" out of argv.
int take_rounds(int& argc, char** argv) {
  int rounds = 9;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = take_rounds(argc, argv);
  // Clips first, so making them is not timed.
  for (const auto& c : kClips) {
    if (units_of(c).empty()) std::fprintf(stderr, "could not make the %s clip with ffmpeg\n", c.name);
  }
  const auto medians = kestrune::bench::run_alternating(argc, argv,
                                                        {{"MfDecoder/h264", ours_h264},
                                                         {"raw/h264", raw_h264},
                                                         {"MfDecoder/hevc", ours_hevc},
                                                         {"raw/hevc", raw_hevc},
                                                         {"MfDecoder/av1", ours_av1},
                                                         {"raw/av1", raw_av1}},
                                                        rounds, 0.3);
  auto at = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  std::printf("\ndecoding %d-picture 1080p60 clips (median of the rounds):\n", kFrames);
  for (const auto& c : kClips) {
    const double o = at((std::string("MfDecoder/") + c.name).c_str());
    const double r = at((std::string("raw/") + c.name).c_str());
    if (o == 0 || r == 0) continue;
    std::printf("  %-5s MfDecoder %7.1f pictures/s (%.2f ms each), raw %7.1f pictures/s: %.1f %% of raw%s\n", c.name,
                kFrames / o * 1e9, o / 1e6 / kFrames, kFrames / r * 1e9, 100.0 * r / o,
                c.codec == VideoCodec::Av1 ? "" : " (target >= 95 %)");
  }
  kestrune::bench::print_ratios({{"MfDecoder vs raw libavcodec, h264", "raw/h264", "MfDecoder/h264", 0.95},
                                 {"MfDecoder vs raw libavcodec, hevc", "raw/hevc", "MfDecoder/hevc", 0.95},
                                 {"MfDecoder vs raw libavcodec, av1", "raw/av1", "MfDecoder/av1", 0.0}},
                                medians);
  return 0;
}
