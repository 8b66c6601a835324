/*
 * Wraps the render library's decoder behind open, name and decode, and converts decoded pictures
 * to BGRX. open creates the decoder and stores it in State; decode hands it one unit with its
 * timestamp and returns the resulting pictures, with errors turned into text. to_bgrx uses no
 * decoder state: it works from the picture alone and builds a new converter on each call.
 */
#include "tools/e2e/codec/viewer_decoder.hpp"

#include <optional>

#include "kestrune-render/decode/mf_decoder.hpp"
#include "kestrune-render/win/unit_handling.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kestrune::tools::e2e {
namespace {

namespace decode = render::decode;

// The 10-bit formats map to the little-endian variants. A value outside the listed ones gives
// AV_PIX_FMT_NONE.
AVPixelFormat av_format(platform::PixelFormat f) {
  switch (f) {
    case platform::PixelFormat::Yuv420p: return AV_PIX_FMT_YUV420P;
    case platform::PixelFormat::Nv12: return AV_PIX_FMT_NV12;
    case platform::PixelFormat::Yuv420p10: return AV_PIX_FMT_YUV420P10LE;
    case platform::PixelFormat::P010: return AV_PIX_FMT_P010LE;
  }
  return AV_PIX_FMT_NONE;
}

}  // namespace

// The decoder is optional only because State is made before the decoder is moved in. open fills it
// before handing it to the private constructor, and name and decode rely on that, as they do not
// check.
struct ViewerDecoder::State {
  std::optional<decode::MfDecoder> decoder;
};

Result<std::unique_ptr<ViewerDecoder>, std::string> ViewerDecoder::open() {
  // As the viewer makes its first decoder: asynchronous candidates allowed.
  auto made = decode::MfDecoder::create(decode::process_device(), decode::VideoCodec::H264,
                                        render::win::kDecoderWidth, render::win::kDecoderHeight,
                                        render::win::kDecoderFps, true);
  if (!made) return err("the viewer's decoder: " + made.error().to_string());
  auto s = std::make_unique<State>();
  s->decoder.emplace(std::move(*made));
  return std::unique_ptr<ViewerDecoder>(new ViewerDecoder(std::move(s)));
}

ViewerDecoder::ViewerDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
ViewerDecoder::~ViewerDecoder() = default;

const std::string& ViewerDecoder::name() const { return state_->decoder->decoder_name(); }

Result<std::vector<platform::DecodedPicture>, std::string> ViewerDecoder::decode(ByteView unit,
                                                                                std::uint32_t rtp_timestamp) {
  auto got = state_->decoder->decode(unit, rtp_timestamp);
  if (!got) return err(got.error().to_string());
  return std::move(*got);
}

Result<Picture, std::string> to_bgrx(const platform::DecodedPicture& p) {
  const AVPixelFormat from = av_format(p.format);
  SwsContext* sws = sws_getContext(p.width, p.height, from, p.width, p.height, AV_PIX_FMT_BGR0, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
  if (!sws) return err(std::string("no colour conversion from ") + platform::pixel_format_name(p.format));
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  // The source range follows the picture: without full_range, luma 16 becomes black and 235 white;
  // with it, 0 and 255 do. The output is full range. The last three values are neutral: brightness
  // 0, and contrast and saturation 1.0 in 16.16 fixed point, which is 65536. This has to come
  // before sws_scale to take effect.
  sws_setColorspaceDetails(sws, bt601, p.full_range ? 1 : 0, bt601, 1, 0, 1 << 16, 1 << 16);
  Picture out(p.width, p.height);
  const std::uint8_t* planes[3] = {};
  int strides[3] = {};
  // Planes the picture lacks stay null with stride 0: Nv12 has two, so the third entry is left
  // unused. The bound of 3 is the size of the arrays.
  for (int i = 0; i < p.plane_count && i < 3; ++i) {
    planes[i] = p.planes[static_cast<std::size_t>(i)].data;
    strides[i] = static_cast<int>(p.planes[static_cast<std::size_t>(i)].stride);
  }
  // The converter writes straight into out's own memory through this span, so out must stay in
  // place until sws_scale is done.
  PixelSpan span = out.span();
  std::uint8_t* dst[1] = {span.data};
  const int dst_strides[1] = {static_cast<int>(span.stride)};
  sws_scale(sws, planes, strides, 0, p.height, dst, dst_strides);
  // Freed by hand. There is no return between the null check and this line, and one added there
  // would have to free it too.
  sws_freeContext(sws);
  return out;
}

}  // namespace kestrune::tools::e2e
