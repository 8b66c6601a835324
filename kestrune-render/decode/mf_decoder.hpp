#pragma once
// The viewer's video decoder: one access unit in, every picture the decoder
// has ready out, in output order. A unit that holds two pictures is given to
// the decoder as two. Each picture is a reference-counted frame
// of its own that outlives the decoder. After an error the decoder takes the
// next unit as usual.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-render/decode/decode_device.hpp"
#include "kestrune-render/stream/access_unit.hpp"
#include "kestrune-render/stream/video_codec.hpp"
#include "platform/decoder.hpp"
#include "platform/picture.hpp"

namespace kestrune::render::decode {

using platform::DecodedPicture;
using stream::VideoCodec;

inline constexpr std::string_view kUnitTooLarge = "access unit of 2^32 bytes or more";

// Units of this many bytes or more are refused.
constexpr std::uint64_t kUnitLimitBytes = 1ull << 32;
constexpr std::uint64_t kRtpClockHz = 90'000;
constexpr std::uint64_t kSampleTicksPerSecond = 10'000'000;  // 100-ns units

// The packet time of a unit: floor(ts * 10^7 / 90000), so it wraps with the RTP timestamp.
std::int64_t sample_time(std::uint32_t rtp_timestamp);

platform::VideoSubtype input_subtype(VideoCodec codec);

class MfDecoder {
 public:
  // `width`, `height` and `fps` are hints; pictures carry their real size.
  static Result<MfDecoder, DecoderError> create(DecodeDevice& device, VideoCodec codec, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t fps, bool allow_async);

  Result<std::vector<DecodedPicture>, DecoderError> decode(const stream::AccessUnit& unit);
  Result<std::vector<DecodedPicture>, DecoderError> decode(ByteView data, std::uint32_t rtp_timestamp);

  VideoCodec codec() const { return codec_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  // The candidate that was chosen.
  const std::string& decoder_name() const { return name_; }
  bool hardware() const { return hardware_; }

 private:
  MfDecoder() = default;
  // One picture's bytes: send, then take pictures until the decoder wants more.
  Result<void, DecoderError> decode_part(ByteView data, std::int64_t time, std::vector<DecodedPicture>& pictures);

  std::unique_ptr<platform::VideoDecoder> decoder_;
  VideoCodec codec_ = VideoCodec::H264;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  std::string name_;
  bool hardware_ = false;
};

}  // namespace kestrune::render::decode
