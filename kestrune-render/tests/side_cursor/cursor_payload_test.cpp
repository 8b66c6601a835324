// The cursor payload: its five fields, the lenient Base64, and the PNG
// read under limits, with PNGs written by libpng here and by ffmpeg.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/process.hpp"
#include "kestrune-render/side_cursor/base64.hpp"
#include "kestrune-render/side_cursor/cursor_image.hpp"
#include "kestrune-render/side_cursor/png_read.hpp"
#include "kestrune-render/side_cursor/side_cursor_state.hpp"
#include "support/png_files.hpp"

namespace kestrune::render::side_cursor {
namespace {

using testing::PngSpec;
using testing::Rgba;

// Every pixel different, alpha included, so misplaced rows show.
Rgba pattern(int x, int y) {
  // The casts wrap modulo 256, so taller images reuse values: at y = 52 the green byte is 260 -
  // 256 = 4. The blue byte, x + y, still tells the rows of the 1 × 256 image apart.
  return {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>(x + y),
          static_cast<std::uint8_t>(255 - x - y)};
}

// Joins the four leading fields, given as one string, to the image's Base64 with a single space,
// which makes the image field 5.
std::string payload(const std::string& fields, const std::vector<std::uint8_t>& png) {
  return fields + " " + testing::base64(png);
}

// Encoded once, on the first call, and then shared by reference. Tests that damage the image
// therefore work on a copy.
const std::vector<std::uint8_t>& rgba32() {
  static const auto png = testing::write_png({}, pattern);
  return png;
}

// An empty result and a refusal are different outcomes here: "Q" holds only 6 bits, too few for a
// byte, and decodes to nothing, while a character outside the alphabet gives nullopt.
TEST(LenientBase64, BlanksAndPaddingAnywhereLeftoverBitsDropped) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The case with a NUL passes its length of 4 explicitly. Built from the bare literal, the view
  // would end at the NUL and hold just "TW", which is valid and decodes to "M".
  const Case cases[] = {
      {"", std::string{}},
      {"TWFu", std::string("Man")},
      {"TW=F=u", std::string("Man")},
      {"==TWFu==", std::string("Man")},
      {"T W\tF\nu\r\f", std::string("Man")},
      {"TWE", std::string("Ma")},  // 18 bits: two bytes, two bits dropped
      {"QQ", std::string("A")},
      {"Q", std::string{}},
      {"+/+/", std::string("\xFB\xFF\xBF")},
      {"TW-u", std::nullopt},      // the URL-safe alphabet is not this one
      {"TW_u", std::nullopt},
      {"TW.u", std::nullopt},
      {"TWFu\v", std::nullopt},    // vertical tab is not skipped
      {"TW\xC3\xA9u", std::nullopt},
      {std::string_view("TW\0u", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = decode_base64_lenient(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << std::string(c.text);
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << std::string(c.text);
    }
  }
}

TEST(CursorPayload, AValidPayloadGivesTheRowsAndHotspot) {
  auto parsed = parse_cursor_payload(payload("32 32 3.5 -1", rgba32()));
  ASSERT_TRUE(parsed.ok());
  // The first dereference takes the value out of the result and the second follows the pointer to
  // the image. The reference is valid only as long as that image lives.
  const CursorImage& img = **parsed;
  EXPECT_EQ(img.width, 32u);
  EXPECT_EQ(img.height, 32u);
  // Exact comparison is fine because 3.5 and -1 have exact binary forms. A negative hotspot is
  // accepted, unlike a negative size.
  EXPECT_EQ(img.hotspot_x, 3.5f);
  EXPECT_EQ(img.hotspot_y, -1.0f);
  EXPECT_EQ(img.rgba, testing::rgba_rows(32, 32, pattern));
}

TEST(CursorPayload, AcceptedForms) {
  const std::string b64 = testing::base64(rgba32());
  std::string padded;
  // Puts "=" before characters 0, 7, 14 and so on. Since 7 and 4 share no factor, the signs fall
  // at every position within the groups of four.
  for (std::size_t i = 0; i < b64.size(); ++i) {
    if (i % 7 == 0) padded += '=';
    padded += b64[i];
  }
  const auto interlaced = testing::write_png({.interlaced = true}, pattern);
  // The side of 256 is the largest accepted; RefusedForms has 257 as its counterpart.
  const auto tall = testing::write_png({.width = 1, .height = 256}, pattern);
  struct Case {
    const char* what;
    std::string text;
    // The size of the expected rows, which only the case with another image has to override.
    std::uint64_t width = 32;
    std::uint64_t height = 32;
  };
  const Case cases[] = {
      {"plus signs", "+32 +32 0 0 " + b64},
      {"tabs and line feeds between fields", "32\t32\n0\r\n0 \t" + b64},
      {"fields after the fifth", "32 32 0 0 " + b64 + " extra fields here"},
      {"\"=\" anywhere decodes as without", "32 32 0 0 " + padded},
      {"exponents and leading zeros", "0032 32 1e1 .5 " + b64},
      {"an interlaced image", "32 32 0 0 " + testing::base64(interlaced)},
      {"the largest side", "1 256 0 0 " + testing::base64(tall), 1, 256},
  };
  for (const Case& c : cases) {
    auto parsed = parse_cursor_payload(c.text);
    // Must be an ASSERT, as the next check dereferences the result.
    ASSERT_TRUE(parsed.ok()) << c.what << ": " << static_cast<int>(parsed.error());
    EXPECT_EQ((*parsed)->rgba, testing::rgba_rows(static_cast<std::uint32_t>(c.width),
                                                  static_cast<std::uint32_t>(c.height), pattern))
        << c.what;
  }
}

TEST(CursorPayload, RefusedForms) {
  const std::string b64 = testing::base64(rgba32());
  const std::string oversized(kMaxImageTextBytes + 1, 'A');
  // "A" stands for six zero bits, so this text is valid Base64 and decodes to 786,432 zero bytes.
  // The length check and the decoder both let it through, and the refusal comes from the PNG
  // reader.
  const std::string at_limit(kMaxImageTextBytes, 'A');
  std::string cut = b64;
  // The blank ends field 5 halfway, and the second half becomes a sixth field, which is ignored.
  // What is left to decode is a PNG cut short.
  cut.insert(cut.size() / 2, " ");
  // This image and the next two keep the default 32 × 32 size, so the header agrees with the given
  // fields and only the pixel format can cause the refusal.
  auto rgb = testing::write_png({.colour_type = PNG_COLOR_TYPE_RGB}, pattern);
  auto deep = testing::write_png({.depth = 16}, pattern);
  auto grey = testing::write_png({.colour_type = PNG_COLOR_TYPE_GRAY_ALPHA}, pattern);
  // The header really says 300, so the case tests the range and not a mismatch between header and
  // fields.
  auto big = testing::write_png({.width = 300, .height = 32}, pattern);
  // The closing IEND chunk takes 12 bytes, so cutting 20 also removes the last 8 bytes of the
  // chunk before it.
  std::vector<std::uint8_t> truncated(rgba32().begin(), rgba32().end() - 20);
  std::vector<std::uint8_t> bad_crc = rgba32();
  // Offset 29 is the 8-byte signature, 4 bytes of length, 4 of type and 13 of header data.
  bad_crc[29] ^= 0xFF;  // the header chunk's CRC
  // A data chunk claiming 2 GiB with a few bytes behind it.
  std::vector<std::uint8_t> huge_claim(rgba32().begin(), rgba32().begin() + 33);
  // The first 33 bytes are the signature and the whole header chunk, so the fault lies in the data
  // chunk alone. Its length, 0x7FFFFFFF, is the largest the format allows, but only four bytes
  // follow.
  huge_claim.insert(huge_claim.end(), {0x7F, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 1, 2, 3, 4});
  // An unknown critical chunk must stop a decoder.
  auto critical = testing::with_chunk_after_header(rgba32(), testing::png_chunk("QWER", {1, 2, 3}));

  struct Case {
    const char* what;
    std::string text;
    PayloadError why;
  };
  // The reason tells where parsing stopped. 2^64 does not fit the integer and is BadSize, while
  // 257 parses and is SizeRange. A missing field 5 counts as empty Base64, which decodes, so it is
  // BadPng and not BadBase64.
  const Case cases[] = {
      {"width 300", payload("300 32 0 0", big), PayloadError::SizeRange},
      {"height 0", "32 0 0 0 " + b64, PayloadError::SizeRange},
      {"257", "257 32 0 0 " + b64, PayloadError::SizeRange},
      {"a negative width", "-32 32 0 0 " + b64, PayloadError::BadSize},
      {"a width with a fraction", "32.0 32 0 0 " + b64, PayloadError::BadSize},
      {"a width beyond 64 bits", "18446744073709551616 32 0 0 " + b64, PayloadError::BadSize},
      {"nothing at all", "", PayloadError::BadSize},
      {"a hotspot of nan", "32 32 nan 0 " + b64, PayloadError::BadHotspot},
      {"a hotspot of inf", "32 32 0 inf " + b64, PayloadError::BadHotspot},
      {"a hotspot past a float's range", "32 32 1e39 0 " + b64, PayloadError::BadHotspot},
      {"a hotspot in hexadecimal", "32 32 0x10 0 " + b64, PayloadError::BadHotspot},
      {"no hotspots", "32 32", PayloadError::BadHotspot},
      {"1 MiB and one character", "32 32 0 0 " + oversized, PayloadError::TooLong},
      {"1 MiB exactly is read (and is no PNG)", "32 32 0 0 " + at_limit, PayloadError::BadPng},
      {"a character outside Base64", "32 32 0 0 " + b64.substr(0, 40) + "*" + b64.substr(40), PayloadError::BadBase64},
      {"a space ends field 5, and the cut image is refused", "32 32 0 0 " + cut, PayloadError::BadPng},
      {"no field 5", "32 32 0 0", PayloadError::BadPng},
      {"8-bit RGB", payload("32 32 0 0", rgb), PayloadError::BadPng},
      {"16-bit RGBA", payload("32 32 0 0", deep), PayloadError::BadPng},
      {"grey with alpha", payload("32 32 0 0", grey), PayloadError::BadPng},
      {"a header size differing from the given size", "32 16 0 0 " + b64, PayloadError::BadPng},
      {"the other way round", "16 32 0 0 " + b64, PayloadError::BadPng},
      {"a truncated image", payload("32 32 0 0", truncated), PayloadError::BadPng},
      {"a damaged header", payload("32 32 0 0", bad_crc), PayloadError::BadPng},
      {"a chunk claiming 2 GiB", payload("32 32 0 0", huge_claim), PayloadError::BadPng},
      {"an unknown critical chunk", payload("32 32 0 0", critical), PayloadError::BadPng},
      {"not a PNG", "32 32 0 0 R0lGODlhAQABAAAAACw=", PayloadError::BadPng},
  };
  for (const Case& c : cases) {
    auto parsed = parse_cursor_payload(c.text);
    ASSERT_FALSE(parsed.ok()) << c.what;
    EXPECT_EQ(parsed.error(), c.why) << c.what;
  }
}

TEST(CursorPayload, TextInsideTheImageIsNeverInflatedPastTheLimit) {
  // 100 MiB of zeros deflated into a compressed text chunk: the image is
  // taken, the text is not read, and the decoder stays small.
  std::vector<std::uint8_t> packed(1u << 20);
  {
    const std::vector<std::uint8_t> zeros(1u << 20, 0);
    z_stream z{};
    // The zeroed stream matters: null allocator fields make zlib use its own allocation functions.
    ASSERT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    // The same 1 MiB of zeros is fed a hundred times. deflate advances next_in and counts avail_in
    // down, so both are set again on each round.
    for (int mib = 0; mib < 100; ++mib) {
      z.next_in = const_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(zeros.size());
      // There is no loop for draining output, so everything must fit in the buffer at once.
      // Deflate shrinks zeros about a thousandfold, which makes 100 MiB roughly 100 KiB, well
      // within 1 MiB.
      ASSERT_EQ(deflate(&z, mib == 99 ? Z_FINISH : Z_NO_FLUSH), mib == 99 ? Z_STREAM_END : Z_OK);
    }
    packed.resize(z.total_out);
    deflateEnd(&z);
  }
  // The layout of a zTXt chunk: the keyword, its terminating zero, then the compression method 0,
  // followed by the zlib stream.
  std::vector<std::uint8_t> body = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  body.insert(body.end(), packed.begin(), packed.end());
  const auto png = testing::with_chunk_after_header(rgba32(), testing::png_chunk("zTXt", body));
  // Shows that the text limit alone would let this image through, so the memory figures below have
  // to come from the reader itself.
  ASSERT_LT(testing::base64(png).size(), kMaxImageTextBytes);

  PngReadStats stats;
  // Called directly and not through parse_cursor_payload, to get at the memory statistics.
  const auto rows = read_cursor_png(png, 32, 32, &stats);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, testing::rgba_rows(32, 32, pattern));
  // A peak of zero would mean the statistics were not filled in, and the upper bounds below would
  // then prove nothing.
  EXPECT_GT(stats.peak_bytes, 0u);
  EXPECT_LT(stats.peak_bytes, kPngMemoryLimit);
  EXPECT_LT(stats.peak_bytes, 1u << 20) << "the text chunk is skipped unread";
}

TEST(CursorPayload, APngFromFfmpegWithRgbaPixels) {
  if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = testing::scratch_dir("cursor_png_ffmpeg");
  auto make = [&](const std::string& pix_fmt) {
    const std::string file = dir + "/" + pix_fmt + ".png";
    const int rc = testing::run_shell(
        "timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
        "color=c=0x3060C0@0.5:s=24x20,format=rgba -frames:v 1 -pix_fmt " +
        pix_fmt + " " + testing::shell_quote(file));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the bytes.
    EXPECT_EQ(rc, 0) << pix_fmt;
    const std::string bytes = testing::read_file(file);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  auto rgba = parse_cursor_payload(payload("24 20 12 10", make("rgba")));
  ASSERT_TRUE(rgba.ok()) << static_cast<int>(rgba.error());
  ASSERT_EQ((*rgba)->rgba.size(), 24u * 20 * 4);
  EXPECT_EQ((*rgba)->rgba[0], 0x30);
  EXPECT_EQ((*rgba)->rgba[1], 0x60);
  EXPECT_EQ((*rgba)->rgba[2], 0xC0);
  // Half opacity is 127.5 of 255, so either rounding is accepted.
  EXPECT_NEAR((*rgba)->rgba[3], 128, 1);

  // The same picture, size and hotspot without an alpha channel, so only the pixel format differs
  // from the accepted one.
  auto rgb = parse_cursor_payload(payload("24 20 12 10", make("rgb24")));
  ASSERT_FALSE(rgb.ok());
  EXPECT_EQ(rgb.error(), PayloadError::BadPng);
}

TEST(SideCursorState, AValidImageRaisesTheGenerationAndARefusedOneChangesNothing) {
  SideCursorState s;
  EXPECT_EQ(s.generation(), 0u);
  EXPECT_EQ(s.image(), nullptr);
  s.set_image(payload("32 32 0 0", rgba32()));
  EXPECT_EQ(s.generation(), 1u);
  const auto first = s.image();
  ASSERT_NE(first, nullptr);

  // These fail at different stages: the size range, the Base64, and the missing first field.
  for (const std::string& bad : {std::string("300 32 0 0 AAAA"), std::string("32 32 0 0 *"), std::string("")}) {
    s.set_image(bad);
    EXPECT_EQ(s.generation(), 1u) << bad;
    EXPECT_EQ(s.image(), first) << bad;
  }
  // An identical payload still counts as a new image: the generation rises and the image pointer
  // changes.
  s.set_image(payload("32 32 0 0", rgba32()));
  EXPECT_EQ(s.generation(), 2u);
  EXPECT_NE(s.image(), first);
}

TEST(SideCursorState, PositionsAndHiding) {
  SideCursorState s;
  EXPECT_FALSE(s.read().has_value());
  s.set_position(0.25f, 1.0f);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(s.read(), (CursorPosition{0.25f, 1.0f}));
  s.hide();
  EXPECT_FALSE(s.read().has_value());
  // Hiding lasts only until the next position, with no separate call to show the cursor again.
  s.set_position(0.5f, 0.5f);
  EXPECT_EQ(s.read(), (CursorPosition{0.5f, 0.5f}));
  EXPECT_EQ(s.generation(), 0u) << "positions are not images";
}

}  // namespace
}  // namespace kestrune::render::side_cursor
