#include "kestrune-render/decode/mf_decoder.hpp"

#include <algorithm>

#include "common/overloaded.hpp"
#include "kestrune-render/decode/transform_search.hpp"

namespace kestrune::render::decode {

std::int64_t sample_time(std::uint32_t rtp_timestamp) {
  return static_cast<std::int64_t>(std::uint64_t{rtp_timestamp} * kSampleTicksPerSecond / kRtpClockHz);
}

platform::VideoSubtype input_subtype(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return platform::VideoSubtype::H264;
    case VideoCodec::Hevc: return platform::VideoSubtype::Hevc;
    case VideoCodec::Av1: return platform::VideoSubtype::Av1;
  }
  return platform::VideoSubtype::H264;
}

Result<MfDecoder, DecoderError> MfDecoder::create(DecodeDevice& device, VideoCodec codec, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t fps, bool allow_async) {
  KR_TRY_VOID(mf_startup_once(device));
  KR_TRY(FoundDecoder found, find_decoder_transform(device, input_subtype(codec), allow_async));
  KR_TRY_VOID(found.decoder->start({width, height, std::max<std::uint32_t>(fps, 1)}));
  MfDecoder d;
  d.decoder_ = std::move(found.decoder);
  d.codec_ = codec;
  d.width_ = width;
  d.height_ = height;
  d.fps_ = fps;
  d.name_ = std::move(found.name);
  d.hardware_ = found.hardware;
  return d;
}

Result<std::vector<DecodedPicture>, DecoderError> MfDecoder::decode(const stream::AccessUnit& unit) {
  return decode(unit.data, unit.rtp_timestamp);
}

Result<std::vector<DecodedPicture>, DecoderError> MfDecoder::decode(ByteView data, std::uint32_t rtp_timestamp) {
  if (data.size() >= kUnitLimitBytes) {
    return err(DecoderError{platform::kDecoderInvalidArgCode, std::string(kUnitTooLarge)});
  }
  // The key flag is not passed on: the decoder finds key pictures itself.
  KR_TRY_VOID(decoder_->send(data, sample_time(rtp_timestamp)));

  std::vector<DecodedPicture> pictures;
  for (;;) {
    auto step = decoder_->receive();
    if (!step) return err(std::move(step).error());  // pictures so far are released with the vector
    bool more = true;
    std::visit(overloaded{
                   [&](platform::NeedMoreInput) { more = false; },
                   [&](platform::NoPicture) {},
                   [&](DecodedPicture& p) { pictures.push_back(std::move(p)); },
               },
               *step);
    if (!more) return pictures;
  }
}

}  // namespace kestrune::render::decode
