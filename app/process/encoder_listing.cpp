/*
 * Runs ffmpeg for its encoder listing and searches that text for known encoder names. A family
 * counts as listed as soon as the encoder of one of its codecs is found, so listed_encoders builds
 * on listed_codecs. A failed run yields an empty text and therefore no families, which callers
 * cannot tell from an ffmpeg without known encoders.
 */
#include "app/process/encoder_listing.hpp"

#include "app/process/child_output.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::handlers {

namespace pipeline = core::pipeline;
using pipeline::EncoderBackend;
using pipeline::VideoCodec;

std::string ffmpeg_encoders(std::string_view ffmpeg, std::chrono::milliseconds deadline) {
  platform::SpawnSpec spec;
  spec.program = std::string(ffmpeg);
  spec.args = {"-hide_banner", "-encoders"};
  spec.input = platform::Stdio::Null;
  spec.error = platform::Stdio::Null;
  spec.no_window = true;
  // Read while the child runs: the listing is larger than a pipe holds.
  const auto out = process::run_for_output(std::move(spec), process::OutputStream::Output, deadline);
  // No output object means the run itself failed; the check below also discards partial text,
  // except where the size cap cut it.
  if (!out) return {};
  // A listing past the cap is used as far as it was read.
  if (out->end != process::ChildOutput::End::Exited && out->end != process::ChildOutput::End::Cut) return {};
  return core::text::to_valid_utf8(out->text);
}

namespace {

constexpr EncoderBackend kListingOrder[] = {
    EncoderBackend::Nvenc,        EncoderBackend::Amf,   EncoderBackend::Vaapi,
    EncoderBackend::Qsv,          EncoderBackend::Vulkan, EncoderBackend::VideoToolbox,
    EncoderBackend::MediaFoundation, EncoderBackend::Rkmpp, EncoderBackend::Software};

}  // namespace

std::vector<VideoCodec> listed_codecs(EncoderBackend backend, std::string_view listing) {
  std::vector<VideoCodec> out;
  for (VideoCodec c : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
    // There is no name when the family has no encoder for the codec; otherwise the name may stand
    // anywhere in the text.
    const auto name = pipeline::encoder_name(backend, c);
    if (name && listing.find(*name) != std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::vector<EncoderBackend> listed_encoders(std::string_view listing) {
  std::vector<EncoderBackend> out;
  for (EncoderBackend b : kListingOrder) {
    if (!listed_codecs(b, listing).empty()) out.push_back(b);
  }
  return out;
}

}  // namespace kestrune::app::handlers
