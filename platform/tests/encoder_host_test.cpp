// The host-memory device's video processor: BGRA into NV12 at BT.601
// limited range, turned clockwise before it is scaled.

#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "platform/encoder_devices.hpp"
#include "platform/linux/encoder_host.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace kestrune::platform::encoder {
namespace {

struct Converter {
  DevicePair pair = host_memory_device();
  std::shared_ptr<Texture> nv12;
  std::shared_ptr<VideoDevice> video;
  std::shared_ptr<VideoContext> context;
  std::shared_ptr<VideoProcessorEnumerator> enumerator;
  std::shared_ptr<VideoProcessor> processor;
  std::shared_ptr<VideoOutputView> out;

  Converter(std::uint32_t sw, std::uint32_t sh, std::uint32_t ew, std::uint32_t eh, VideoRotation rotation) {
    TextureDesc d;
    d.width = ew;
    d.height = eh;
    d.format = TextureFormat::Nv12;
    d.bind_flags = kBindRenderTarget;
    nv12 = *pair.device->create_texture(d);
    video = *pair.device->query_video_device();
    context = *pair.context->query_video_context();
    VideoContentDesc c;
    c.input_width = sw;
    c.input_height = sh;
    c.output_width = ew;
    c.output_height = eh;
    enumerator = *video->create_video_processor_enumerator(c);
    processor = *video->create_video_processor(*enumerator, 0);
    out = *video->create_output_view(*nv12, *enumerator);
    context->set_stream_rotation(*processor, 0, true, rotation);
  }

  AVFrame* convert(Texture& input) {
    auto in = video->create_input_view(input, *enumerator);
    EXPECT_TRUE(in.ok());
    EXPECT_TRUE(context->blt(*processor, *out, 0, **in).ok());
    return static_cast<host::HostTexture&>(*nv12).frame();
  }
};

// Grey levels: B = G = R = v, so luma is 16 + v × 219 / 255.
Bytes grey_image(const std::vector<std::uint8_t>& levels) {
  Bytes b;
  for (std::uint8_t v : levels) b.insert(b.end(), {v, v, v, 255});
  return b;
}

int luma_of(std::uint8_t v) { return 16 + (v * 219 + 127) / 255; }

TEST(HostProcessor, TurnsClockwiseBeforeItScales) {
  // 4 × 2 source:  a b c d / e f g h.
  const std::vector<std::uint8_t> src{0, 40, 80, 120, 160, 200, 240, 255};
  const Bytes pixels = grey_image(src);
  ImageTexture image(pixels, 4, 2);
  struct Case {
    VideoRotation rotation;
    std::uint32_t w, h;
    std::vector<int> order;  // source indexes of the output, row by row
  };
  const Case cases[] = {
      {VideoRotation::Identity, 4, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
      {VideoRotation::Rotate90, 2, 4, {4, 0, 5, 1, 6, 2, 7, 3}},
      {VideoRotation::Rotate180, 4, 2, {7, 6, 5, 4, 3, 2, 1, 0}},
      {VideoRotation::Rotate270, 2, 4, {3, 7, 2, 6, 1, 5, 0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    Converter conv(4, 2, c.w, c.h, c.rotation);
    AVFrame* f = conv.convert(image);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        const int want = luma_of(src[static_cast<std::size_t>(c.order[y * c.w + x])]);
        EXPECT_NEAR(f->data[0][y * static_cast<std::uint32_t>(f->linesize[0]) + x], want, 1) << x << "," << y;
      }
    }
  }
}

TEST(HostProcessor, ColoursAtBt601LimitedRangeAndScaledToTheOutput) {
  struct Case {
    std::uint8_t r, g, b;
    int y, u, v;
  };
  const Case cases[] = {
      {255, 0, 0, 81, 90, 240}, {0, 255, 0, 145, 54, 34}, {0, 0, 255, 41, 240, 110},
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},
  };
  for (const auto& c : cases) {
    Bytes pixels;
    for (int i = 0; i < 32 * 16; ++i) pixels.insert(pixels.end(), {c.b, c.g, c.r, 255});
    ImageTexture image(pixels, 32, 16);
    // Scaled from 32 × 16 to 16 × 8.
    Converter conv(32, 16, 16, 8, VideoRotation::Identity);
    AVFrame* f = conv.convert(image);
    EXPECT_EQ(f->width, 16);
    EXPECT_NEAR(f->data[0][3 * f->linesize[0] + 5], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(f->data[1][2 * f->linesize[1] + 4], c.u, 1);
    EXPECT_NEAR(f->data[1][2 * f->linesize[1] + 5], c.v, 1);
  }
}

TEST(HostProcessor, RefusesWhatIsNotItsOwn) {
  DevicePair pair = host_memory_device();
  TextureDesc odd;
  odd.width = 3;
  odd.height = 2;
  odd.format = TextureFormat::Nv12;
  EXPECT_EQ(pair.device->create_texture(odd).error().code, kGraphicsInvalidArg);
  // An image shorter than its size says cannot be viewed.
  const Bytes few(10);
  ImageTexture shortimage(few, 4, 4);
  Converter conv(4, 4, 4, 4, VideoRotation::Identity);
  EXPECT_FALSE(conv.video->create_input_view(shortimage, *conv.enumerator).ok());
  // The host's one adapter is the encoder's vendor, and it has no second one.
  auto factory = *os_graphics().create_factory();
  auto adapter = factory->enum_adapter(0);
  ASSERT_TRUE(adapter.ok());
  EXPECT_EQ((*adapter)->desc()->vendor_id, kEncoderVendorId);
  EXPECT_EQ(factory->enum_adapter(1).error().code, kGraphicsNotFound);
  // Its device is memory on no adapter: no vendor to name, read by the encoder as it is.
  EXPECT_EQ(pair.device->adapter_vendor(), std::nullopt);
  EXPECT_TRUE(pair.device->encoder_reads_directly());
}

}  // namespace
}  // namespace kestrune::platform::encoder
