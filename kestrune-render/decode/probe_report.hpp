#pragma once
// The decoder probe: one JSON array of three records, H.264, HEVC and AV1,
// telling the application which codecs this machine can decode.

#include <string>
#include <string_view>

#include "kestrune-render/decode/decode_device.hpp"

namespace kestrune::render::decode {

// One record; "decoder", "hw", "tier" and "incompatible_with" are fixed,
// because the application's capability records key on them.
inline constexpr std::string_view kProbeRecord =
    R"({{"codec":"{}","ok":{},"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]}})";
inline constexpr std::string_view kProbeCodecH264 = "h264";
inline constexpr std::string_view kProbeCodecH265 = "h265";
inline constexpr std::string_view kProbeCodecAv1 = "av1";

// The report without its line feed. "ok": the library started and a
// software decoder for the codec opens (test_open_decoder); no device is
// opened and nothing is kept.
std::string probe_report(DecodeDevice& device = process_device());

}  // namespace kestrune::render::decode
