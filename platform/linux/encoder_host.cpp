// The host-memory device: surfaces are libavutil frames, copies and uploads
// are memory copies, and the video processor turns the picture upright in
// our own code, then converts and scales it with libswscale (BGRA to NV12,
// BT.601 limited range). The conversion context is kept by the processor
// for its whole life.

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/encoder_devices.hpp"
#include "platform/linux/encoder_host.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace kestrune::platform::encoder {
namespace host {
namespace {

// Implements the encoder's graphics interfaces on plain memory. Control runs from the factory to
// its one adapter, then to a device that makes textures and a context that fills them. A BGRA
// picture is copied into a texture or read where it lies, and blt turns, converts and scales it
// into an NV12 HostTexture. bgra_plane decides for views, copies and conversions alike whether a
// surface can be read as BGRA. A surface may share its buffer with the encoder, so writers call
// make_writable before they touch the pixels. Views hold plain references, so a texture has to
// outlive its views.
constexpr std::u16string_view kHostAdapterName = u"host memory";
// Bilinear for the scaling; equal sizes convert without it.
constexpr int kScaleFlags = SWS_BILINEAR;
// Nothing larger than the largest picture the codecs' highest levels allow.
constexpr std::uint64_t kMaxSurfacePixels = 35'651'584;

// Every format other than Nv12 is laid out as BGRA, so a further TextureFormat value needs its own
// case here.
int pixel_format(TextureFormat f) { return f == TextureFormat::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA; }

}  // namespace

// Checks the description before anything is allocated, then builds the frame; each failure after
// av_frame_alloc has to free it, until the HostTexture takes it over.
Result<std::shared_ptr<HostTexture>, GraphicsError> HostTexture::create(const TextureDesc& desc) {
  // The product is taken in 64 bits, since 65536 x 65536 would wrap to 0 in 32 bits and pass. 8192
  // x 4352 is exactly 35,651,584 and still passes. With both sides nonzero, the cap on the product
  // also caps each side, so the casts to int below cannot overflow. NV12 needs even sides because
  // one chroma pair covers a 2 x 2 block.
  if (desc.width == 0 || desc.height == 0 || std::uint64_t{desc.width} * desc.height > kMaxSurfacePixels ||
      desc.mip_levels != 1 || desc.array_size != 1 || desc.sample_count != 1 ||
      (desc.format == TextureFormat::Nv12 && (desc.width % 2 != 0 || desc.height % 2 != 0))) {
    return err(graphics_error(kGraphicsInvalidArg));
  }
  AVFrame* f = av_frame_alloc();
  if (!f) return err(graphics_error(kGraphicsOutOfMemory));
  f->format = pixel_format(desc.format);
  f->width = static_cast<int>(desc.width);
  f->height = static_cast<int>(desc.height);
  // An alignment of 0 lets libavutil choose, so a row may be longer than its pixels and has to be
  // stepped by linesize. The buffers are reference counted, which sharing a frame with the encoder
  // depends on.
  if (av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    return err(graphics_error(kGraphicsOutOfMemory));
  }
  // The constructor is private, so std::make_shared cannot reach it. From here the texture owns
  // the frame.
  return std::shared_ptr<HostTexture>(new HostTexture(desc, f));
}

HostTexture::~HostTexture() { av_frame_free(&frame_); }

// When another reference to the buffer exists, libavutil allocates a new one and copies the pixels
// over, so data pointers taken before this call may no longer belong to the frame.
bool HostTexture::make_writable() { return av_frame_make_writable(frame_) >= 0; }

// Borrows the pixels without copying them: the plane is valid only while the texture lives and its
// buffer is not replaced.
std::optional<BgraPlane> bgra_plane(Texture& texture) {
  if (auto* image = dynamic_cast<ImageTexture*>(&texture)) {
    const TextureDesc d = image->desc();
    const std::size_t row = std::size_t{d.width} * 4;
    // The last row needs only its pixels, not the full stride. A 100 x 3 image with a stride of
    // 512 needs 512 * 2 + 400 = 1424 bytes.
    if (d.width == 0 || d.height == 0 || image->stride() < row ||
        image->pixels().size() < image->stride() * (d.height - 1) + row) {
      return std::nullopt;
    }
    return BgraPlane{image->pixels().data(), image->stride(), d.width, d.height};
  }
  if (auto* host = dynamic_cast<HostTexture*>(&texture); host && host->desc().format == TextureFormat::Bgra8) {
    AVFrame* f = host->frame();
    return BgraPlane{f->data[0], static_cast<std::size_t>(f->linesize[0]), host->desc().width, host->desc().height};
  }
  return std::nullopt;
}

namespace {

// Turns a BGRA picture clockwise by the rotation into `out` (rows without
// padding); answers the turned size.
std::pair<std::uint32_t, std::uint32_t> turn(const BgraPlane& in, VideoRotation rotation,
                                             std::vector<std::uint32_t>& out) {
  const std::uint32_t w = in.width;
  const std::uint32_t h = in.height;
  // A quarter turn swaps the sides: 1920 x 1080 comes out as 1080 x 1920.
  const bool sideways = rotation == VideoRotation::Rotate90 || rotation == VideoRotation::Rotate270;
  const std::uint32_t ow = sideways ? h : w;
  const std::uint32_t oh = sideways ? w : h;
  out.resize(std::size_t{ow} * oh);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    std::uint32_t v;
    // Copied by bytes because the source stride need not keep a row aligned for a 32-bit read.
    std::memcpy(&v, in.data + std::size_t{y} * in.stride + std::size_t{x} * 4, 4);
    return v;
  };
  for (std::uint32_t y = 0; y < oh; ++y) {
    std::uint32_t* row = out.data() + std::size_t{y} * ow;
    for (std::uint32_t x = 0; x < ow; ++x) {
      switch (rotation) {
        // Each output pixel looks up its source pixel. In a picture 4 wide and 2 high, output (1,
        // 0) reads source (0, 0), so the top left corner lands at the top right.
        case VideoRotation::Rotate90: row[x] = pixel(y, h - 1 - x); break;
        case VideoRotation::Rotate180: row[x] = pixel(w - 1 - x, h - 1 - y); break;
        // The opposite quarter turn: with the same 4 x 2 picture, output (0, 0) reads source (3,
        // 0), the top right corner.
        case VideoRotation::Rotate270: row[x] = pixel(w - 1 - y, x); break;
        case VideoRotation::Identity: row[x] = pixel(x, y); break;
      }
    }
  }
  return {ow, oh};
}

class HostEnumerator final : public VideoProcessorEnumerator {
 public:
  explicit HostEnumerator(const VideoContentDesc& d) : desc(d) {}
  VideoContentDesc desc;
};

// Carries what lasts from one blt to the next: the rotation, the conversion context with its input
// size, and the buffer for turned pictures, which is reused so that a steady size needs no new
// allocation.
class HostProcessor final : public VideoProcessor {
 public:
  explicit HostProcessor(const VideoContentDesc& d) : desc(d) {}
  ~HostProcessor() override { sws_freeContext(sws); }
  VideoContentDesc desc;
  VideoRotation rotation = VideoRotation::Identity;
  SwsContext* sws = nullptr;
  std::uint32_t sws_width = 0;  // the input size the context was made for
  std::uint32_t sws_height = 0;
  std::vector<std::uint32_t> turned;
};

class HostOutputView final : public VideoOutputView {
 public:
  explicit HostOutputView(HostTexture& t) : texture(t) {}
  HostTexture& texture;  // the encoder keeps the surface for the view's life
};

class HostInputView final : public VideoInputView {
 public:
  explicit HostInputView(Texture& t) : texture(t) {}
  Texture& texture;  // read at each conversion, so new pixels of the same surface are seen
};

class HostVideoDevice final : public VideoDevice {
 public:
  Result<std::shared_ptr<VideoProcessorEnumerator>, GraphicsError> create_video_processor_enumerator(
      const VideoContentDesc& desc) override {
    if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 || desc.output_height == 0 ||
        !desc.progressive) {
      return err(graphics_error(kGraphicsInvalidArg));
    }
    return std::shared_ptr<VideoProcessorEnumerator>(std::make_shared<HostEnumerator>(desc));
  }

  // There is one conversion, so 0 is the only index accepted.
  Result<std::shared_ptr<VideoProcessor>, GraphicsError> create_video_processor(VideoProcessorEnumerator& enumerator,
                                                                                std::uint32_t index) override {
    auto* e = dynamic_cast<HostEnumerator*>(&enumerator);
    if (!e || index != 0) return err(graphics_error(kGraphicsInvalidArg));
    return std::shared_ptr<VideoProcessor>(std::make_shared<HostProcessor>(e->desc));
  }

  Result<std::shared_ptr<VideoOutputView>, GraphicsError> create_output_view(Texture& texture,
                                                                             VideoProcessorEnumerator&) override {
    auto* t = dynamic_cast<HostTexture*>(&texture);
    if (!t || t->desc().format != TextureFormat::Nv12 || !(t->desc().bind_flags & kBindRenderTarget)) {
      return err(graphics_error(kGraphicsInvalidArg));
    }
    return std::shared_ptr<VideoOutputView>(std::make_shared<HostOutputView>(*t));
  }

  Result<std::shared_ptr<VideoInputView>, GraphicsError> create_input_view(Texture& texture,
                                                                           VideoProcessorEnumerator&) override {
    // Tested here so that an unsuitable surface fails early; blt asks again, because the plane has
    // to be fetched fresh for each conversion.
    if (!bgra_plane(texture)) return err(graphics_error(kGraphicsInvalidArg));
    return std::shared_ptr<VideoInputView>(std::make_shared<HostInputView>(texture));
  }
};

class HostVideoContext final : public VideoContext {
 public:
  // The rotation stays in force for later conversions until it is set again, and disabling it
  // returns to Identity. Streams other than 0 are ignored.
  void set_stream_rotation(VideoProcessor& processor, std::uint32_t stream, bool enable,
                           VideoRotation rotation) override {
    auto* p = dynamic_cast<HostProcessor*>(&processor);
    if (p && stream == 0) p->rotation = enable ? rotation : VideoRotation::Identity;
  }

  // Fetches the source plane, turns it if needed, makes the target writable and then converts. The
  // sizes come from the surfaces themselves, not from the description the processor was created
  // with.
  Result<void, GraphicsError> blt(VideoProcessor& processor, VideoOutputView& output, std::uint32_t output_frame,
                                  VideoInputView& input) override {
    auto* p = dynamic_cast<HostProcessor*>(&processor);
    auto* out = dynamic_cast<HostOutputView*>(&output);
    auto* in = dynamic_cast<HostInputView*>(&input);
    if (!p || !out || !in || output_frame != 0) return err(graphics_error(kGraphicsInvalidArg));
    std::optional<BgraPlane> plane = bgra_plane(in->texture);
    if (!plane) return err(graphics_error(kGraphicsInvalidArg));

    BgraPlane source = *plane;
    // An upright picture skips the extra pass and is converted straight from the surface. A turned
    // one has packed rows, hence the stride of w * 4.
    if (p->rotation != VideoRotation::Identity) {
      const auto [w, h] = turn(*plane, p->rotation, p->turned);
      source = BgraPlane{reinterpret_cast<const std::uint8_t*>(p->turned.data()), std::size_t{w} * 4, w, h};
    }
    HostTexture& target = out->texture;
    // The encoder may still hold the previous picture in this buffer; writing without this step
    // would change a picture it is reading.
    if (!target.make_writable()) return err(graphics_error(kGraphicsOutOfMemory));
    AVFrame* f = target.frame();
    // Has to be worked out before the next call, which fills in the context and would hide that it
    // is new.
    const bool fresh = !p->sws || p->sws_width != source.width || p->sws_height != source.height;
    p->sws = sws_getCachedContext(p->sws, static_cast<int>(source.width), static_cast<int>(source.height),
                                  AV_PIX_FMT_BGRA, f->width, f->height, AV_PIX_FMT_NV12, kScaleFlags, nullptr,
                                  nullptr, nullptr);
    // On failure the old context is already freed and the pointer is null, so the next blt starts
    // afresh.
    if (!p->sws) return err(graphics_error(kGraphicsOutOfMemory));
    if (fresh) {
      p->sws_width = source.width;
      p->sws_height = source.height;
      // RGB in full range, YUV out at BT.601 limited range.
      const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
      // Brightness 0 and a contrast and saturation of 1 << 16, which is 1.0 in 16.16 fixed point,
      // leave the picture as it is. With limited range output, black becomes luma 16 and white
      // 235.
      sws_setColorspaceDetails(p->sws, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
    }
    const std::uint8_t* src[4] = {source.data, nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(source.stride), 0, 0, 0};
    const int rows = sws_scale(p->sws, src, src_stride, 0, static_cast<int>(source.height), f->data, f->linesize);
    if (rows <= 0) return err(graphics_error(kGraphicsFail));
    return {};
  }
};

class HostContext final : public DeviceContext {
 public:
  // Copies the common top left area without scaling: 1920 x 1080 into 1280 x 720 keeps the first
  // 1280 x 720 pixels. Unsuitable surfaces leave the destination as it was, and no error is
  // reported.
  void copy_resource(Texture& destination, Texture& source) override {
    auto* dst = dynamic_cast<HostTexture*>(&destination);
    std::optional<BgraPlane> src = bgra_plane(source);
    if (!dst || !src || dst->desc().format != TextureFormat::Bgra8 || !dst->make_writable()) return;
    copy_rows(*dst, src->data, src->stride, std::min(src->width, dst->desc().width),
              std::min(src->height, dst->desc().height));
  }

  // Hands out the frame's own memory, which is why unmap has nothing to undo. Readers step by the
  // returned pitch, as it may exceed the width in bytes.
  Result<MappedTexture, GraphicsError> map_read(Texture& texture) override {
    auto* t = dynamic_cast<HostTexture*>(&texture);
    if (!t || !(t->desc().cpu_access & kCpuAccessRead)) return err(graphics_error(kGraphicsInvalidArg));
    AVFrame* f = t->frame();
    const auto pitch = static_cast<std::uint32_t>(f->linesize[0]);
    return MappedTexture{f->data[0], pitch, pitch * t->desc().height};
  }

  void unmap(Texture&) override {}

  // The caller has to supply row_pitch * (height - 1) + width * 4 bytes, measured by the
  // destination's size.
  void update_subresource(Texture& destination, const std::uint8_t* data, std::uint32_t row_pitch,
                          std::uint32_t) override {
    auto* dst = dynamic_cast<HostTexture*>(&destination);
    if (!dst || !data || dst->desc().format != TextureFormat::Bgra8 || !dst->make_writable()) return;
    copy_rows(*dst, data, row_pitch, dst->desc().width, dst->desc().height);
  }

  Result<std::shared_ptr<VideoContext>, GraphicsError> query_video_context() override {
    return std::shared_ptr<VideoContext>(std::make_shared<HostVideoContext>());
  }

 private:
  // Goes row by row because the two strides may differ. The callers have made the destination
  // writable and limited the size to what it holds.
  static void copy_rows(HostTexture& dst, const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                        std::uint32_t height) {
    AVFrame* f = dst.frame();
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(f->data[0] + std::size_t{y} * static_cast<std::size_t>(f->linesize[0]),
                  src + std::size_t{y} * src_stride, std::size_t{width} * 4);
    }
  }
};

class HostDevice final : public Device {
 public:
  // Memory, on no graphics adapter, that the encoder reads as it is.
  std::optional<std::uint32_t> adapter_vendor() override { return std::nullopt; }
  // open_session in the libavcodec encoder refuses a device that answers false here.
  bool encoder_reads_directly() override { return true; }

  Result<std::shared_ptr<Texture>, GraphicsError> create_texture(const TextureDesc& desc) override {
    auto t = HostTexture::create(desc);
    if (!t) return err(std::move(t).error());
    return std::shared_ptr<Texture>(std::move(t).value());
  }

  Result<std::shared_ptr<VideoDevice>, GraphicsError> query_video_device() override {
    return std::shared_ptr<VideoDevice>(std::make_shared<HostVideoDevice>());
  }
};

class HostAdapter final : public Adapter {
 public:
  Result<AdapterDesc, GraphicsError> desc() override {
    AdapterDesc d;
    std::copy(kHostAdapterName.begin(), kHostAdapterName.end(), d.description.begin());
    d.vendor_id = kEncoderVendorId;
    return d;
  }
};

class HostFactory final : public GraphicsFactory {
 public:
  Result<std::shared_ptr<Adapter>, GraphicsError> enum_adapter(std::uint32_t index) override {
    // A caller counting upwards meets the end of the list at index 1.
    if (index != 0) return err(graphics_error(kGraphicsNotFound));
    return std::shared_ptr<Adapter>(std::make_shared<HostAdapter>());
  }
  Result<DevicePair, GraphicsError> create_device(Adapter& adapter, const CreateDeviceArgs&) override {
    if (!dynamic_cast<HostAdapter*>(&adapter)) return err(graphics_error(kGraphicsInvalidArg));
    return host_memory_device();
  }
};

class HostGraphics final : public GraphicsSystem {
 public:
  Result<std::shared_ptr<GraphicsFactory>, GraphicsError> create_factory() override {
    return std::shared_ptr<GraphicsFactory>(std::make_shared<HostFactory>());
  }
};

}  // namespace
}  // namespace host

GraphicsSystem& os_graphics() {
  // Never destroyed, for the same reason as the encode runtime: the
  // capability probe's thread may still use it while the program exits.
  static auto* graphics = new host::HostGraphics;
  return *graphics;
}

// Each call gives a new pair. Neither object holds any state, so a context also works on textures
// made by another pair's device.
DevicePair host_memory_device() {
  return {std::make_shared<host::HostDevice>(), std::make_shared<host::HostContext>()};
}

}  // namespace kestrune::platform::encoder
