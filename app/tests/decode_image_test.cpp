/*
 * Checks decode_image_limited on images built in memory, either with the format libraries or byte
 * by byte. The hand-made PNGs can claim any size at almost no cost, which lets the tests show that
 * oversized images are refused before a pixel buffer exists; an allocation counter watches for
 * that buffer. Other tests decode complete PNG, JPEG and WebP images and compare the RGBA bytes,
 * or feed damaged data and check the error text.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/image/decode_image.hpp"
#include "support/alloc_counter.hpp"

namespace kestrune::app::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as PNG requires: 8000 is written as 00 00 1F 40.
void put_be32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& b, const char* type, const Bytes& data) {
  put_be32(b, static_cast<std::uint32_t>(data.size()));
  // Taken after the length has been written, because a chunk's CRC covers its type and data but
  // not its length.
  const std::size_t start = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  put_be32(b, static_cast<std::uint32_t>(crc32(0, b.data() + start, static_cast<uInt>(b.size() - start))));
}

// A PNG file that claims w × h (8-bit RGBA) and carries only a token of data:
// enough for a header read, never decodable in full.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(b, "IHDR", ihdr);
  put_chunk(b, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  put_chunk(b, "IEND", {});
  return b;
}

// An 8-bit grey PNG built directly with zlib at its fastest level: the large
// test image needs no time for compression.
Bytes gray_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& gray) {
  Bytes raw;
  // Every row carries one filter byte before its pixels, hence w + 1: an 8000 × 5000 image needs
  // 40,005,000 bytes.
  raw.reserve(static_cast<std::size_t>(w + 1) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), gray.begin() + static_cast<std::ptrdiff_t>(y) * w,
               gray.begin() + static_cast<std::ptrdiff_t>(y + 1) * w);
  }
  // The worst-case size, so compress2 cannot run out of room. The call then overwrites packed_size
  // with the real length, and the buffer is cut to it.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packed_size);
  EXPECT_EQ(compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 1), Z_OK);
  packed.resize(packed_size);
  Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  put_chunk(b, "IHDR", ihdr);
  put_chunk(b, "IDAT", packed);
  put_chunk(b, "IEND", {});
  return b;
}

Bytes encode_png(std::uint32_t w, std::uint32_t h, png_uint_32 format, const std::vector<std::uint8_t>& pixels) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size; the second call writes the file into a
  // buffer of that size.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

Bytes encode_jpeg(int w, int h, bool busy = false) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 0x80);
  // Detail makes the coded data, not the tables, most of the file.
  if (busy) {
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // With a null pointer passed in, TurboJPEG allocates the output itself, so it must be copied and
  // then released with tjFree.
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0), 0);
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

TEST(DecodeImageLimited, TooManyPixelsIsRefusedFromTheHeaderAlone) {
  // 8000 × 5001 is 40,008,000 pixels, one row more than the 8000 × 5000 image that is accepted
  // further down.
  const Bytes header = png_header_only(8000, 5001);
  // Opened after the input is built, so that only the decoder's allocations are counted.
  testing::AllocationScope allocations;
  auto r = decode_image_limited(header);
  // Read before the checks below can allocate anything. The RGBA buffer would take about 160 MB,
  // far above the 16 MiB threshold.
  const std::size_t large = allocations.count_at_least(16u << 20);
  ASSERT_FALSE(r.ok());
  // The literal is split because a hex escape takes in all hex digits that follow: the 5 of 5001
  // would otherwise become part of \x97.
  EXPECT_EQ(r.error(), "the image has too many pixels (8000\xC3\x97" "5001)");
  EXPECT_EQ(r.error(), std::string(kTooManyPixels) + "8000×5001)");
  EXPECT_EQ(large, 0u);
}

TEST(DecodeImageLimited, LimitsTable) {
  struct Case {
    std::uint32_t w;
    std::uint32_t h;
    std::string want;
  };
  // The first two are just over the limit, at 40,020,000 pixels each way round. For 40000 × 40000
  // the RGBA size is 6.4 billion bytes, more than 32 bits can hold, so a size computed in 32 bits
  // would wrap.
  const Case cases[] = {
      {20'000, 2'001, std::string(kTooManyPixels) + "20000×2001)"},
      {2'001, 20'000, std::string(kTooManyPixels) + "2001×20000)"},
      {40'000, 40'000, std::string(kTooManyPixels) + "40000×40000)"},
      // The PNG decoder's own side limit is the tighter one: its message stands.
      {40'000'001, 1, "Invalid IHDR data"},
  };
  for (const auto& c : cases) {
    testing::AllocationScope allocations;
    auto r = decode_image_limited(png_header_only(c.w, c.h));
    EXPECT_EQ(allocations.count_at_least(16u << 20), 0u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want) << c.w << "x" << c.h;
  }
}

TEST(DecodeImageLimited, AnImageOfExactlyTheLimitIsDecoded) {
  constexpr std::uint32_t w = 8000, h = 5000;
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(w) * h, 0);
  // Only the first and last pixels are marked, so the checks at both ends show that the whole
  // image was decoded and in the right order.
  gray[0] = 0xFF;
  gray.back() = 0x40;
  const Bytes png = gray_png(w, h, gray);
  gray = {};
  testing::AllocationScope allocations;
  auto r = decode_image_limited(png);
  ASSERT_TRUE(r.ok()) << r.error();
  // The pixel buffer is the one large allocation, so the refusal test above sees it when it happens.
  EXPECT_GE(allocations.count_at_least(16u << 20), 1u);
  EXPECT_EQ(r->width, w);
  EXPECT_EQ(r->height, h);
  ASSERT_EQ(r->rgba.size(), std::size_t{w} * h * 4);
  // Grey is copied into all three colour channels, and the missing alpha becomes 0xFF.
  EXPECT_EQ((std::vector<std::uint8_t>(r->rgba.begin(), r->rgba.begin() + 8)),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF}));
  EXPECT_EQ((std::vector<std::uint8_t>(r->rgba.end() - 4, r->rgba.end())),
            (std::vector<std::uint8_t>{0x40, 0x40, 0x40, 0xFF}));
}

TEST(DecodeImageLimited, EachFormatBecomesRgba) {
  // PNG with alpha.
  const std::vector<std::uint8_t> rgba{1, 2, 3, 4, 5, 6, 7, 8};
  auto png = decode_image_limited(encode_png(2, 1, PNG_FORMAT_RGBA, rgba));
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(png->rgba, rgba);

  auto jpeg = decode_image_limited(encode_jpeg(16, 8));
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  EXPECT_EQ(jpeg->width, 16u);
  EXPECT_EQ(jpeg->height, 8u);
  ASSERT_EQ(jpeg->rgba.size(), 16u * 8 * 4);
  // JPEG is lossy, so the flat grey may come back slightly off; alpha does not exist in the file
  // and must be exactly 0xFF.
  EXPECT_NEAR(jpeg->rgba[0], 0x80, 2);
  EXPECT_EQ(jpeg->rgba[3], 0xFF);

  std::vector<std::uint8_t> webp_in(3 * 2 * 4, 0);
  for (std::size_t i = 0; i < webp_in.size(); i += 4) {
    // A colour of 200 above an alpha of 100 could not survive premultiplying, so the exact
    // comparison below also shows that colours are left as they are. The lossless encoder makes
    // that comparison possible.
    webp_in[i] = 200;
    webp_in[i + 3] = 100;
  }
  std::uint8_t* webp = nullptr;
  const std::size_t webp_size = WebPEncodeLosslessRGBA(webp_in.data(), 3, 2, 3 * 4, &webp);
  ASSERT_GT(webp_size, 0u);
  auto decoded = decode_image_limited(Bytes(webp, webp + webp_size));
  WebPFree(webp);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->rgba, webp_in);
}

TEST(DecodeImageLimited, BrokenAndUnknownDataGiveTheDecodersMessages) {
  Bytes jpeg = encode_jpeg(256, 256, true);
  // Cuts inside the coded data, with the headers whole, so the error comes from decoding the
  // pixels.
  jpeg.resize(jpeg.size() * 3 / 4);
  auto truncated = decode_image_limited(jpeg);
  ASSERT_FALSE(truncated.ok());
  EXPECT_NE(truncated.error().find("Premature end of JPEG file"), std::string::npos) << truncated.error();

  // A BMP: none of the decoders knows it.
  Bytes bmp{'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0};
  bmp.resize(0x3A, 0);
  auto unknown = decode_image_limited(bmp);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), kUnknownFormat);

  Bytes bad_png = png_header_only(4, 4);
  // The signature, length and type take 16 bytes and the width four more, so byte 20 is the top
  // byte of the height.
  bad_png[20] ^= 0xFF;  // inside IHDR: its CRC no longer matches
  auto crc = decode_image_limited(bad_png);
  ASSERT_FALSE(crc.ok());
  EXPECT_FALSE(crc.error().empty());

  // The same file undamaged: its header is valid and within the limits, so the failure comes from
  // the missing pixels.
  auto undecodable = decode_image_limited(png_header_only(4, 4));
  ASSERT_FALSE(undecodable.ok());
  EXPECT_FALSE(undecodable.error().empty());

  const Bytes webp_junk{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
  auto webp = decode_image_limited(webp_junk);
  ASSERT_FALSE(webp.ok());
  // rfind with position 0 matches only at the start, so this tests the prefix; the rest is the
  // decoder's own.
  EXPECT_EQ(webp.error().rfind("WebP: ", 0), 0u) << webp.error();

  EXPECT_EQ(decode_image_limited(Bytes{}).error(), kUnknownFormat);
}

}  // namespace
}  // namespace kestrune::app::image
