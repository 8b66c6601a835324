// The codecs the encoder offers on this machine, probed once per process.

#include <mutex>

#include "kestrune-capture/capture/debug_log.hpp"
#include "kestrune-capture/capture/pipeline.hpp"

namespace kestrune::capture {
namespace {

std::string_view codec_name(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::Hevc: return "H265";
    case VideoCodec::Av1: return "Av1";
  }
  return "H264";
}

}  // namespace

std::string codecs_log_line(const Result<std::vector<VideoCodec>, std::string>& probed) {
  if (!probed) return std::string(kCodecsUnsupportedLog) + probed.error() + ")";
  std::string line(kCodecsLog);
  line += "[";
  bool first = true;
  for (VideoCodec c : *probed) {
    if (!first) line += ", ";
    first = false;
    line += codec_name(c);
  }
  line += "]";
  return line;
}

std::vector<VideoCodec> nvenc_codecs(const encode::nvenc::ProbeDeps& deps) {
  static std::once_flag once;
  // Never destroyed: the capability probe's thread may still be here while
  // the program exits.
  static auto* codecs = new std::vector<VideoCodec>;
  std::call_once(once, [&] {
    auto probed = encode::nvenc::probe_codecs(deps);
    const std::string line = codecs_log_line(probed);
    if (deps.debug_log) {
      deps.debug_log(line);
    } else {
      capture_debug_log(line);
    }
    if (probed) *codecs = std::move(probed).value();
  });
  return *codecs;
}

}  // namespace kestrune::capture
