#pragma once
// The encoder family and the ffmpeg capture input as the host chooses them:
// their texts, names and the two orders families are walked in.

#include <array>
#include <optional>
#include <string_view>

#include "kestrune-core/pipeline/types.hpp"

namespace kestrune::app::caps {

using EncoderKind = core::pipeline::EncoderBackend;
using CaptureInput = core::pipeline::CaptureKind;
using core::pipeline::VideoCodec;

// "NVIDIA NVENC", ...; "Auto" for 0.
using core::pipeline::display_name;
// The ffmpeg encoder of a family for a codec; none for Auto and for AV1 on
// VideoToolbox and Rkmpp.
using core::pipeline::encoder_name;

// The family a text selects, compared exactly (case included); every other
// text, the empty one too, selects Auto.
EncoderKind parse_kind(std::string_view text);

// The family's own text ("nvenc", ..., "auto").
std::string_view kind_text(EncoderKind kind);

// The order families are listed in.
inline constexpr std::array<EncoderKind, 9> kListingOrder = {
    EncoderKind::Nvenc,  EncoderKind::Amf,          EncoderKind::Vaapi,
    EncoderKind::Qsv,    EncoderKind::Vulkan,       EncoderKind::VideoToolbox,
    EncoderKind::MediaFoundation, EncoderKind::Rkmpp, EncoderKind::Software};

// The order families are preferred in (QuickSync before VA-API).
inline constexpr std::array<EncoderKind, 9> kPreferenceOrder = {
    EncoderKind::Nvenc,  EncoderKind::Amf,          EncoderKind::Qsv,
    EncoderKind::Vaapi,  EncoderKind::Vulkan,       EncoderKind::VideoToolbox,
    EncoderKind::MediaFoundation, EncoderKind::Rkmpp, EncoderKind::Software};

// The capture input a host `capture` text selects. "gdigrab" and
// "avfoundation" select themselves; every other text selects this
// platform's display capture (x11grab here, ddagrab on Windows).
CaptureInput parse_capture(std::string_view text);

// "av1" asks for AV1, "h265" for H.265, anything else for H.264.
VideoCodec parse_codec(std::string_view text);

}  // namespace kestrune::app::caps
