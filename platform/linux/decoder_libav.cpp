// The machine's decoders through libavcodec: VAAPI where a render node can
// decode the format (pictures copied back to system memory), then the
// software decoders. All of them are synchronous and have no attribute store.

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/decoder.hpp"
#include "platform/render_nodes.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
#include <va/va.h>
}

namespace kestrune::platform {
namespace {

// dav1d holds back no picture for later ones with this.
constexpr std::int64_t kDav1dMaxFrameDelay = 1;
// Looked up by name before it is set, so a libavcodec whose wrapper lacks this option still opens.
constexpr const char* kDav1dFrameDelayOption = "max_frame_delay";
// The largest picture the highest levels of H.264, HEVC and AV1 allow; a
// bitstream that claims more is refused instead of allocated for.
constexpr std::int64_t kMaxPicturePixels = 35'651'584;
// Packet times are in 100-ns units.
constexpr AVRational kTimeBase{1, 10'000'000};

// The error codes are negative and the cast keeps their bits: AVERROR(ENOMEM), -12 on Linux, is
// carried as 4294967284.
DecoderError av_error(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return {static_cast<std::uint32_t>(err), text};
}

DecoderError own_error(std::uint32_t code, std::string message) { return {code, std::move(message)}; }

const char* software_name(VideoSubtype s) {
  switch (s) {
    case VideoSubtype::H264: return "h264";
    case VideoSubtype::Hevc: return "hevc";
    // The native AV1 decoder decodes only through a hardware accelerator.
    case VideoSubtype::Av1: return "libdav1d";
  }
  // Reached just for a value outside the enumerators. With no default case, the compiler can warn
  // when a subtype is added but not named here.
  return "h264";
}

// Names for the decoders that can take a hardware accelerator. They differ from software_name() in
// AV1 alone, where "av1" stands in place of "libdav1d".
const char* native_name(VideoSubtype s) {
  switch (s) {
    case VideoSubtype::H264: return "h264";
    case VideoSubtype::Hevc: return "hevc";
    case VideoSubtype::Av1: return "av1";
  }
  return "h264";
}

// One match is enough for device_decodes(), so a device with HEVC Main but not Main10 still
// passes. Whether it can take the actual stream is settled later, in pick_vaapi().
std::vector<VAProfile> va_profiles(VideoSubtype s) {
  switch (s) {
    case VideoSubtype::H264:
      return {VAProfileH264ConstrainedBaseline, VAProfileH264Main, VAProfileH264High};
    case VideoSubtype::Hevc: return {VAProfileHEVCMain, VAProfileHEVCMain10};
    case VideoSubtype::Av1: return {VAProfileAV1Profile0};
  }
  return {};
}

// The configurations are walked until libavcodec returns null. The device-context method is
// required because start() supplies a device and no frames context.
bool supports_vaapi(const AVCodec* codec) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* c = avcodec_get_hw_config(codec, i);
    if (!c) return false;
    if (c->device_type == AV_HWDEVICE_TYPE_VAAPI && (c->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) return true;
  }
}

// Whether the device has a bitstream decoder for one of the format's profiles.
bool device_decodes(AVBufferRef* device, VideoSubtype subtype) {
  // The cast holds only for a device created as VAAPI, which is the type activate() asks for.
  auto* hw = static_cast<AVVAAPIDeviceContext*>(reinterpret_cast<AVHWDeviceContext*>(device->data)->hwctx);
  const int max_profiles = vaMaxNumProfiles(hw->display);
  if (max_profiles <= 0) return false;
  // libva fills the array without being told its length, so it must have room for the maximum the
  // driver states. The count that comes back then cuts it to the real entries.
  std::vector<VAProfile> have(static_cast<std::size_t>(max_profiles));
  int count = 0;
  if (vaQueryConfigProfiles(hw->display, have.data(), &count) != VA_STATUS_SUCCESS) return false;
  have.resize(static_cast<std::size_t>(std::max(count, 0)));
  const int max_entry = vaMaxNumEntrypoints(hw->display);
  if (max_entry <= 0) return false;
  for (VAProfile want : va_profiles(subtype)) {
    if (std::find(have.begin(), have.end(), want) == have.end()) continue;
    std::vector<VAEntrypoint> entries(static_cast<std::size_t>(max_entry));
    int n = 0;
    if (vaQueryConfigEntrypoints(hw->display, want, entries.data(), &n) != VA_STATUS_SUCCESS) continue;
    // A driver may list a profile for encoding alone. VLD is the entry point that takes the
    // compressed bitstream, so without it the profile does not count.
    if (std::find(entries.begin(), entries.begin() + std::max(n, 0), VAEntrypointVLD) != entries.begin() + std::max(n, 0))
      return true;
  }
  return false;
}

// libavcodec calls this once it knows the stream's parameters, with a list ended by
// AV_PIX_FMT_NONE. If setting up the accelerator fails, it calls again without that format, and
// the second loop then answers. One decoder can therefore deliver VAAPI or system-memory frames,
// and receive() handles both.
AVPixelFormat pick_vaapi(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  }
  // The accelerator refused this stream: decode it in software instead.
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    // Other hardware formats are passed over, since the context was given no device for them.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
    if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
  }
  return AV_PIX_FMT_NONE;
}

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// YUVJ420P has the same layout as YUV420P and differs in range, which is_full_range() reports
// separately. No value sends the picture through convert().
std::optional<PixelFormat> own_format(int format) {
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return PixelFormat::Yuv420p;
    case AV_PIX_FMT_NV12: return PixelFormat::Nv12;
    case AV_PIX_FMT_YUV420P10LE: return PixelFormat::Yuv420p10;
    case AV_PIX_FMT_P010LE: return PixelFormat::P010;
    default: return std::nullopt;
  }
}

// The YUVJ formats imply full range even when color_range was left unset. An unspecified range in
// any other format counts as limited.
bool is_full_range(const AVFrame& f) {
  return f.color_range == AVCOL_RANGE_JPEG || f.format == AV_PIX_FMT_YUVJ420P || f.format == AV_PIX_FMT_YUVJ422P ||
         f.format == AV_PIX_FMT_YUVJ444P || f.format == AV_PIX_FMT_YUVJ440P || f.format == AV_PIX_FMT_YUVJ411P;
}

// Wraps one codec context: start() opens it, send() feeds one unit, and receive() is called until
// it answers NeedMoreInput. frame_ is a reused landing place, while each picture handed out has an
// AVFrame of its own.
class LibavDecoder final : public VideoDecoder {
 public:
  // Takes ownership of ctx and of the device reference. A failed allocation leaves a null member,
  // so usable() has to be checked before anything else is called.
  LibavDecoder(VideoSubtype subtype, const AVCodec* codec, AVCodecContext* ctx, AVBufferRef* device)
      : subtype_(subtype), codec_(codec), ctx_(ctx), device_(device), packet_(av_packet_alloc()),
        frame_(av_frame_alloc()) {}

  // These calls accept null, so a decoder that failed usable() is torn down the same way.
  ~LibavDecoder() override {
    // No flush and no drain: pictures already handed out keep their own references.
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    sws_freeContext(sws_);
    av_buffer_unref(&device_);
  }

  bool usable() const { return ctx_ && packet_ && frame_; }

  DecoderAttributes* attributes() override { return nullptr; }

  // Everything set here has to be in place before avcodec_open2, which reads it.
  Result<void, DecoderError> start(const DecoderInput& input) override {
    // The size is a hint that the stream's own headers replace, so one too large for an int is
    // left out and not treated as an error.
    if (input.width <= INT_MAX && input.height <= INT_MAX) {
      ctx_->width = static_cast<int>(input.width);
      ctx_->height = static_cast<int>(input.height);
    }
    // An fps of 0 becomes 1/1 and 60 becomes 60/1. The upper bound keeps the cast to int from
    // going negative.
    ctx_->framerate = AVRational{static_cast<int>(std::min<std::uint32_t>(std::max<std::uint32_t>(input.fps, 1), INT_MAX)), 1};
    ctx_->pkt_timebase = kTimeBase;
    // 8192 by 4352 is exactly the limit and still passes; 8192 by 8192 fails.
    ctx_->max_pixels = kMaxPicturePixels;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Frame threads hold every picture back by one per thread; slices cost no delay.
    ctx_->thread_type = FF_THREAD_SLICE;
    // Zero lets libavcodec choose the number of threads.
    ctx_->thread_count = 0;
    if (device_) {
      // The context gets a reference of its own and drops it when freed, so device_ remains this
      // object's to release.
      ctx_->hw_device_ctx = av_buffer_ref(device_);
      if (!ctx_->hw_device_ctx) return err(av_error(AVERROR(ENOMEM)));
      ctx_->get_format = pick_vaapi;
    }
    // Where the wrapper has no option of its own for it, the low-delay flag
    // is what asks dav1d for a frame delay of 1.
    if (subtype_ == VideoSubtype::Av1 && !device_ &&
        av_opt_find(ctx_->priv_data, kDav1dFrameDelayOption, nullptr, 0, 0) != nullptr) {
      const int rc = av_opt_set_int(ctx_->priv_data, kDav1dFrameDelayOption, kDav1dMaxFrameDelay, 0);
      if (rc < 0) return err(av_error(rc));
    }
    const int rc = avcodec_open2(ctx_, codec_, nullptr);
    if (rc < 0) return err(av_error(rc));
    return {};
  }

  // Copies the unit, so the caller may reuse its bytes at once. A decoder that is full reports
  // EAGAIN, which comes back here as an error, so pending pictures should be received first.
  Result<void, DecoderError> send(ByteView unit, std::int64_t time) override {
    // An empty packet would put the decoder into draining for good.
    if (unit.empty()) return {};
    // av_new_packet takes an int and adds padding behind the data. With 64 bytes of padding the
    // largest accepted unit is 2147483583 bytes.
    if (unit.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      return err(av_error(AVERROR(EINVAL)));
    }
    int rc = av_new_packet(packet_, static_cast<int>(unit.size()));
    if (rc < 0) return err(av_error(rc));
    std::memcpy(packet_->data, unit.data(), unit.size());
    packet_->pts = time;
    packet_->dts = AV_NOPTS_VALUE;
    rc = avcodec_send_packet(ctx_, packet_);
    // The decoder took its own reference if it accepted the packet. Dropping ours before looking
    // at rc leaves packet_ empty for the next call on failure too.
    av_packet_unref(packet_);
    if (rc < 0) return err(av_error(rc));
    return {};
  }

  // An error means the decoder itself failed. NoPicture means a frame came out but could not be
  // delivered, so it is lost and the caller can go on receiving.
  Result<DecoderOutput, DecoderError> receive() override {
    const int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN)) return DecoderOutput{NeedMoreInput{}};
    if (rc < 0) return err(av_error(rc));
    FramePtr got(av_frame_alloc());
    if (!got) {
      av_frame_unref(frame_);
      return DecoderOutput{NoPicture{}};
    }
    if (frame_->format == AV_PIX_FMT_VAAPI) {
      // The destination is empty, so libavutil picks a system-memory format and allocates the
      // buffers itself.
      const int t = av_hwframe_transfer_data(got.get(), frame_, 0);
      // The transfer copies pixels alone; without this the colour range would be missing when
      // to_picture() reads it.
      if (t >= 0) av_frame_copy_props(got.get(), frame_);
      av_frame_unref(frame_);
      if (t < 0) return DecoderOutput{NoPicture{}};
    } else {
      // Hands over the buffer references without copying pixels and leaves frame_ blank for the
      // next receive.
      av_frame_move_ref(got.get(), frame_);
    }
    auto picture = to_picture(std::move(got));
    if (!picture) return DecoderOutput{NoPicture{}};
    return DecoderOutput{std::move(*picture)};
  }

 private:
  // Formats outside our four become 4:2:0 of the same depth class, range kept.
  FramePtr convert(const AVFrame& src, bool full) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(src.format));
    if (!d || (d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return nullptr;
    // 8-bit 4:4:4 becomes YUV420P, while 10-bit 4:2:2 and 12-bit 4:2:0 both become YUV420P10LE.
    const AVPixelFormat dst_format = d->comp[0].depth > 8 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    // Returns the same context while size and formats stay equal, otherwise frees it and builds
    // another. The result must therefore replace sws_, even when it is null.
    sws_ = sws_getCachedContext(sws_, src.width, src.height, static_cast<AVPixelFormat>(src.format), src.width,
                                src.height, dst_format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return nullptr;
    const int* table = sws_getCoefficients(SWS_CS_ITU601);
    // For a YUV source, the same matrix and range on both sides mean that just the chroma layout
    // and depth change. Brightness 0 with contrast and saturation 1 << 16, which is 1.0 in 16.16
    // fixed point, is neutral.
    sws_setColorspaceDetails(sws_, table, full ? 1 : 0, table, full ? 1 : 0, 0, 1 << 16, 1 << 16);
    FramePtr dst(av_frame_alloc());
    if (!dst) return nullptr;
    dst->format = dst_format;
    dst->width = src.width;
    dst->height = src.height;
    if (av_frame_get_buffer(dst.get(), 0) < 0) return nullptr;
    if (sws_scale(sws_, src.data, src.linesize, 0, src.height, dst->data, dst->linesize) != src.height) return nullptr;
    dst->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    return dst;
  }

  // Owns the frame throughout, so an early return frees it. The range is read before convert(),
  // whose output formats no longer imply it.
  std::optional<DecodedPicture> to_picture(FramePtr frame) {
    if (frame->width <= 0 || frame->height <= 0) return std::nullopt;
    const bool full = is_full_range(*frame);
    std::optional<PixelFormat> format = own_format(frame->format);
    if (!format) {
      frame = convert(*frame, full);
      if (!frame) return std::nullopt;
      format = own_format(frame->format);
      if (!format) return std::nullopt;
    }
    DecodedPicture p;
    p.width = frame->width;
    p.height = frame->height;
    p.format = *format;
    p.full_range = full;
    p.plane_count = plane_count(*format);
    for (int i = 0; i < p.plane_count; ++i) {
      // libav uses a negative line size for pictures stored bottom-up, which the unsigned stride
      // cannot express.
      if (!frame->data[i] || frame->linesize[i] <= 0) return std::nullopt;
      PicturePlane plane = plane_shape(*format, i, p.width, p.height);
      // Points into the frame's buffer and copies nothing, so the plane is valid as long as
      // p.storage is held.
      plane.data = frame->data[i];
      plane.stride = static_cast<std::size_t>(frame->linesize[i]);
      p.planes[static_cast<std::size_t>(i)] = plane;
    }
    // The last copy of storage frees the frame, possibly after the decoder is gone. shared_ptr
    // runs the deleter even if it fails to allocate its own bookkeeping, so the released frame
    // does not leak.
    p.storage = std::shared_ptr<const AVFrame>(frame.release(), [](const AVFrame* f) {
      AVFrame* owned = const_cast<AVFrame*>(f);
      av_frame_free(&owned);
    });
    return p;
  }

  VideoSubtype subtype_;
  const AVCodec* codec_;
  AVCodecContext* ctx_;
  AVBufferRef* device_;  // the VAAPI device, or null for software
  AVPacket* packet_;
  AVFrame* frame_;
  SwsContext* sws_ = nullptr;
};

// Describes one decoder that could be used; nothing is opened until test_open() or activate().
class LibavCandidate final : public DecoderCandidate {
 public:
  LibavCandidate(std::string name, VideoSubtype subtype, const AVCodec* codec, std::string render_node)
      : name_(std::move(name)), subtype_(subtype), codec_(codec), render_node_(std::move(render_node)) {}

  const std::string& name() const override { return name_; }
  bool async() const override { return false; }
  bool hardware() const override { return !render_node_.empty(); }

  // Opens and discards a throwaway context to learn whether the software codec works here.
  Result<void, DecoderError> test_open() override {
    if (hardware()) return err(own_error(kDecoderFailCode, "a hardware decoder is not tried without its device"));
    AVCodecContext* ctx = avcodec_alloc_context3(codec_);
    if (!ctx) return err(av_error(AVERROR(ENOMEM)));
    ctx->thread_count = 1;
    const int rc = avcodec_open2(ctx, codec_, nullptr);
    avcodec_free_context(&ctx);
    if (rc < 0) return err(av_error(rc));
    return {};
  }

  // Returns a decoder that is allocated but not opened; its start() does that. The device is
  // checked first, so a node without the format costs no codec context.
  Result<std::unique_ptr<VideoDecoder>, DecoderError> activate() override {
    AVBufferRef* device = nullptr;
    if (hardware()) {
      const int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, render_node_.c_str(), nullptr, 0);
      if (rc < 0) return err(av_error(rc));
      if (!device_decodes(device, subtype_)) {
        av_buffer_unref(&device);
        return err(own_error(kDecoderFailCode, "the VAAPI device " + render_node_ + " cannot decode this format"));
      }
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec_);
    if (!ctx) {
      av_buffer_unref(&device);
      return err(av_error(AVERROR(ENOMEM)));
    }
    // From here the decoder owns ctx and device, so the failure return below needs no cleanup of
    // its own.
    auto decoder = std::make_unique<LibavDecoder>(subtype_, codec_, ctx, device);
    if (!decoder->usable()) return err(av_error(AVERROR(ENOMEM)));
    return std::unique_ptr<VideoDecoder>(std::move(decoder));
  }

 private:
  std::string name_;
  VideoSubtype subtype_;
  const AVCodec* codec_;
  std::string render_node_;  // empty for a software decoder
};

class LibavSystem final : public DecoderSystem {
 public:
  // An empty list differs from none: it yields no hardware candidates, while none means asking
  // render_nodes().
  explicit LibavSystem(std::optional<std::vector<std::string>> nodes = std::nullopt) : nodes_(std::move(nodes)) {}

  Result<void, DecoderError> startup() override {
    // The major version sits above bit 16, so 61.19.100 gives 61. Structure layouts may change
    // between majors, and this code touches their fields directly.
    if ((avcodec_version() >> 16) != LIBAVCODEC_VERSION_MAJOR) {
      return err(own_error(kDecoderFailCode, "libavcodec " + std::to_string(avcodec_version() >> 16) +
                                                 " is not the version this program was built with"));
    }
    // The library's own log lines would break the one-prefixed-line rule of
    // standard error; its failures reach the caller as values instead.
    av_log_set_level(AV_LOG_QUIET);
    return {};
  }

  // Hardware candidates come first, one per render node, then the software one. A codec missing
  // from libavcodec shortens the list and is not an error.
  Result<DecoderCandidates, DecoderError> enumerate(VideoSubtype subtype, std::uint32_t flags) override {
    DecoderCandidates out;
    if (decoder_admitted(flags, false, true)) {
      const AVCodec* native = avcodec_find_decoder_by_name(native_name(subtype));
      if (native && supports_vaapi(native)) {
        for (const std::string& node : nodes_ ? *nodes_ : render_nodes()) {
          out.push_back(std::make_unique<LibavCandidate>(std::string(native_name(subtype)) + "-vaapi", subtype,
                                                         native, node));
        }
      }
    }
    if (decoder_admitted(flags, false, false)) {
      if (const AVCodec* sw = avcodec_find_decoder_by_name(software_name(subtype))) {
        out.push_back(std::make_unique<LibavCandidate>(software_name(subtype), subtype, sw, std::string()));
      }
    }
    return out;
  }

 private:
  std::optional<std::vector<std::string>> nodes_;  // the machine's, looked up at each enumeration, when none
};

}  // namespace

DecoderSystem& os_decoders() {
  static LibavSystem system;
  return system;
}

std::unique_ptr<DecoderSystem> libav_decoders(std::vector<std::string> render_nodes) {
  return std::make_unique<LibavSystem>(std::move(render_nodes));
}

}  // namespace kestrune::platform
