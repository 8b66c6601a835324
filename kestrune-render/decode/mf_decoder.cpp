/*
 * Turns access units into decoded pictures. create starts the library, searches for a decoder and
 * starts it; decode then cuts each unit into its pictures and gives them one by one to
 * decode_part, which sends the bytes and drains the decoder. All parts of a unit carry the same
 * sample time.
 */
#include "kestrune-render/decode/mf_decoder.hpp"

#include <algorithm>
#include <optional>

#include "common/overloaded.hpp"
#include "kestrune-render/decode/picture_split.hpp"
#include "kestrune-render/decode/transform_search.hpp"

namespace kestrune::render::decode {

std::int64_t sample_time(std::uint32_t rtp_timestamp) {
  // The product is formed in 64 bits before dividing: at most about 2^32 * 10^7, or 4.3 * 10^16,
  // so it cannot overflow. A timestamp of 3000 gives 333333 ticks.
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
  // Must come first, because find_decoder_transform does not start the library itself.
  KR_TRY_VOID(mf_startup_once(device));
  KR_TRY(FoundDecoder found, find_decoder_transform(device, input_subtype(codec), allow_async));
  // The decoder is told at least 1 frame per second, while fps_ keeps the caller's value, so fps()
  // can still return 0.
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
  const std::int64_t time = sample_time(rtp_timestamp);
  const std::vector<ByteView> parts = split_pictures(data, codec_);
  if (parts.size() == 1) {
    std::vector<DecodedPicture> pictures;
    KR_TRY_VOID(decode_part(parts[0], time, pictures));
    return pictures;
  }
  // Two pictures joined into one unit: a part that fails costs only itself.
  std::vector<DecodedPicture> pictures;
  // Only the first failure is kept, and it is returned only when no part gave a picture. If the
  // first part fails and the second yields one picture, the caller gets that picture and no error.
  std::optional<DecoderError> failure;
  for (ByteView part : parts) {
    std::vector<DecodedPicture> got;
    auto done = decode_part(part, time, got);
    if (!done) {
      if (!failure) failure = std::move(done).error();
      continue;
    }
    for (auto& p : got) pictures.push_back(std::move(p));
  }
  if (pictures.empty() && failure) return err(std::move(*failure));
  return pictures;
}

Result<void, DecoderError> MfDecoder::decode_part(ByteView data, std::int64_t time,
                                                  std::vector<DecodedPicture>& pictures) {
  // The key flag is not passed on: the decoder finds key pictures itself.
  KR_TRY_VOID(decoder_->send(data, time));
  // Runs until the decoder asks for input, as one send may release several pictures or none;
  // NoPicture just means ask again.
  for (;;) {
    auto step = decoder_->receive();
    if (!step) {
      // Pictures already taken from this part are dropped, so a failed part leaves the list empty.
      pictures.clear();
      return err(std::move(step).error());
    }
    // A return inside the visitor would leave only the lambda, so the flag carries the decision
    // out to the loop.
    bool more = true;
    std::visit(overloaded{
                   [&](platform::NeedMoreInput) { more = false; },
                   [&](platform::NoPicture) {},
                   [&](DecodedPicture& p) { pictures.push_back(std::move(p)); },
               },
               *step);
    if (!more) return {};
  }
}

}  // namespace kestrune::render::decode
