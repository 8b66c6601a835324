/*
 * Builds the JSON capability report by test-opening a decoder for each codec in turn. If the
 * library does not start, the array still has its three records, each with "ok" false.
 */
#include "kestrune-render/decode/probe_report.hpp"

#include <fmt/format.h>

#include <utility>

#include "kestrune-render/decode/transform_search.hpp"

namespace kestrune::render::decode {

std::string probe_report(DecodeDevice& device) {
  // Nothing is activated: a hardware candidate would open its device.
  const bool started = mf_startup_once(device).ok();
  const std::pair<std::string_view, platform::VideoSubtype> codecs[] = {
      {kProbeCodecH264, platform::VideoSubtype::H264},
      {kProbeCodecH265, platform::VideoSubtype::Hevc},
      {kProbeCodecAv1, platform::VideoSubtype::Av1},
  };
  std::string out = "[";
  for (const auto& [name, subtype] : codecs) {
    const bool ok = started && test_open_decoder(device, subtype).ok();
    // The opening bracket alone has size 1, so the first record gets no comma.
    if (out.size() > 1) out += ',';
    out += fmt::format(fmt::runtime(kProbeRecord), name, ok);
  }
  out += ']';
  return out;
}

}  // namespace kestrune::render::decode
