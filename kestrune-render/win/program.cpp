#include "kestrune-render/win/program.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "kestrune-render/decode/probe_report.hpp"
#include "kestrune-render/win/viewer_args.hpp"

namespace kestrune::render::win {
namespace {

std::string_view codec_name(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::Hevc: return "H265";
    case VideoCodec::Av1: return "AV1";
  }
  return "H264";
}

}  // namespace

int program_main(std::span<const std::string> argv, const stream::DiagnosticSink& diag) {
  auto say = [&](std::string_view text) { diag(stream::diag_line(text)); };

  if (wants_probe(argv)) {
    // Nothing else is opened in this mode: no window, socket or device.
    const std::string line = decode::probe_report() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return kExitProbe;
  }

  const ViewerArgs args = parse_viewer_args(argv.empty() ? argv : argv.subspan(1));
  if (args.parent_window == 0) {
    say(kWidRequired);
    return kExitUsage;
  }
  if (!args.sdp_path) {
    say(kSdpRequired);
    return kExitUsage;
  }
  auto sdp = parse_sdp_file(*args.sdp_path);
  if (!sdp) {
    say(std::string(kSdpParseFailed) + sdp.error());
    return kExitUsage;
  }
  say(fmt::format(fmt::runtime(kCannotDecode), sdp->port, codec_name(sdp->codec)));
  return kExitFatal;
}

}  // namespace kestrune::render::win
