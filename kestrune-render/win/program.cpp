#include "kestrune-render/win/program.hpp"

#include <cstdio>
#include <cstdlib>

#include "kestrune-render/decode/mf_decoder.hpp"
#include "kestrune-render/decode/probe_report.hpp"
#include "kestrune-render/decode/transform_search.hpp"
#include "kestrune-render/win/viewer_args.hpp"
#include "kestrune-render/win/viewer_main.hpp"
#include "platform/signals.hpp"

namespace kestrune::render::win {

namespace {

std::string_view codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return decode::kProbeCodecH264;
    case VideoCodec::Hevc: return decode::kProbeCodecH265;
    case VideoCodec::Av1: return decode::kProbeCodecAv1;
  }
  return decode::kProbeCodecH264;
}

}  // namespace

int program_main(std::span<const std::string> argv, const stream::DiagnosticSink& diag,
                 decode::DecodeDevice& decoders) {
  auto say = [&](std::string_view text) { diag(stream::diag_line(text)); };

  if (wants_probe(argv)) {
    // Nothing else is opened in this mode: no window, socket or device.
    const std::string line = decode::probe_report(decoders) + "\n";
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
  // A stream that cannot play is said at once, not as a silent window.
  if (sdp->unknown_encoding) {
    say(std::string(kCannotDecode) + *sdp->unknown_encoding);
    return kExitUsage;
  }
  if (!decode::test_open_decoder(decoders, decode::input_subtype(sdp->codec))) {
    say(std::string(kCannotDecode) + std::string(codec_name(sdp->codec)));
    return kExitUsage;
  }
  // A status line to an application that has gone is an ordinary error.
  platform::ignore_sigpipe();
  const int code = viewer_main(*sdp, args.parent_window, {.decoders = &decoders, .diag = diag});
  // The receive and command threads still run: no destructors behind them.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace kestrune::render::win
