/*
 * Turns texts from settings and requests into encoder families, capture inputs and codecs by exact
 * comparison, with a default in place of an error for an unknown text.
 */
#include "app/caps/encoder_kind.hpp"

namespace kestrune::app::caps {

namespace {

struct KindText {
  std::string_view text;
  EncoderKind kind;
};

// Two texts may share a family: "qsv" and "quicksync" both give Qsv. There is no row for "auto";
// it reaches Auto by matching nothing, just as "NVENC" in capitals does.
constexpr KindText kKindTexts[] = {
    {"nvenc", EncoderKind::Nvenc},
    {"amf", EncoderKind::Amf},
    {"vaapi", EncoderKind::Vaapi},
    {"qsv", EncoderKind::Qsv},
    {"quicksync", EncoderKind::Qsv},
    {"videotoolbox", EncoderKind::VideoToolbox},
    {"vulkan", EncoderKind::Vulkan},
    {"mf", EncoderKind::MediaFoundation},
    {"mediafoundation", EncoderKind::MediaFoundation},
    {"rkmpp", EncoderKind::Rkmpp},
    {"software", EncoderKind::Software},
};

}  // namespace

EncoderKind parse_kind(std::string_view text) {
  for (const auto& row : kKindTexts) {
    if (row.text == text) return row.kind;
  }
  return EncoderKind::Auto;
}

std::string_view kind_text(EncoderKind kind) { return core::pipeline::wire_name(kind); }

CaptureInput parse_capture(std::string_view text) {
  if (text == "gdigrab") return CaptureInput::Gdigrab;
  if (text == "avfoundation") return CaptureInput::AvFoundation;
  return CaptureInput::X11grab;
}

VideoCodec parse_codec(std::string_view text) {
  if (text == "av1") return VideoCodec::Av1;
  if (text == "h265") return VideoCodec::Hevc;
  return VideoCodec::H264;
}

}  // namespace kestrune::app::caps
