#include "kestrune-core/service/wire/jpeg_size.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrune::core::service::wire {
namespace {

namespace fs = std::filesystem;

class JpegFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrune-jpeg-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // One picture from the test source, or empty when ffmpeg is not there.
  Bytes make(const std::string& size, const std::string& extra = "") {
    const fs::path out = dir_ / (size + std::to_string(++count_) + ".jpg");
    const std::string cmd = "timeout 30 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + size +
                            " -frames:v 1 " + extra + " '" + out.string() + "' </dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
  int count_ = 0;
};

TEST_F(JpegFiles, SizesOfPicturesFfmpegMakes) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  struct Case {
    std::string size;
    std::string extra;
    JpegSize want;
  };
  const Case cases[] = {
      {"320x240", "", {320, 240}},
      {"97x31", "", {97, 31}},
      {"1x1", "", {1, 1}},
      {"1920x1080", "-q:v 2", {1920, 1080}},
      {"640x480", "-pix_fmt yuvj444p", {640, 480}},
  };
  for (const Case& c : cases) {
    const Bytes jpeg = make(c.size, c.extra);
    ASSERT_FALSE(jpeg.empty()) << c.size;
    EXPECT_EQ(jpeg_size(jpeg), c.want) << c.size;

    // Truncated anywhere before the frame header's size: no result, and no read past the end.
    std::size_t sof = 2;
    while (sof + 1 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
    ASSERT_LT(sof + 9, jpeg.size());
    for (std::size_t n = 0; n < sof + 9; ++n) {
      const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(jpeg_size(cut), std::nullopt) << c.size << " cut at " << n;
    }
    const Bytes header_only(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(sof + 9));
    EXPECT_EQ(jpeg_size(header_only), c.want);
  }
}

TEST(JpegSize, HandMadeAndHostileInputs) {
  // SOI, APP0 of length 4, a fill byte, SOF2 with height 0x0102 and width 0x0304.
  const Bytes progressive = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB, 0xFF,
                             0xFF, 0xC2, 0x00, 0x11, 0x08, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(jpeg_size(progressive), (JpegSize{0x0304, 0x0102}));

  // C4 (tables), C8 and CC are not frame headers: skipped as segments.
  for (std::uint8_t code : {std::uint8_t{0xC4}, std::uint8_t{0xC8}, std::uint8_t{0xCC}}) {
    const Bytes b = {0xFF, 0xD8, 0xFF, code, 0x00, 0x07, 0x08, 0x00, 0x10, 0x00, 0x20,
                     0xFF, 0xC1, 0x00, 0x11, 0x08, 0x00, 0x05, 0x00, 0x06};
    EXPECT_EQ(jpeg_size(b), (JpegSize{6, 5})) << int{code};
  }
  for (int code = 0xC0; code <= 0xCF; ++code) {
    if (code == 0xC4 || code == 0xC8 || code == 0xCC) continue;
    const Bytes b = {0xFF, 0xD8, 0xFF, static_cast<std::uint8_t>(code), 0x00, 0x11, 0x08, 0x00, 0x05, 0x00, 0x06};
    EXPECT_EQ(jpeg_size(b), (JpegSize{6, 5})) << code;
  }

  const Bytes refused[] = {
      {},
      {0xFF, 0xD8},
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00},                            // shorter than 6 bytes
      {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0},  // not a JPEG
      {0xFF, 0xD9, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0, 5, 0, 6},    // no start-of-image
      {0xFF, 0xD8, 0x00, 0xC0, 0x00, 0x11, 0x08, 0, 5, 0, 6},    // no marker where one must begin
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0, 5, 0},       // ends inside the size
      {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0},    // segment runs past the end
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x12, 0x34, 0, 0},    // garbage after a segment
      {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},    // fill bytes to the end
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xE0},  // zero lengths to the end
  };
  for (const Bytes& b : refused) EXPECT_EQ(jpeg_size(b), std::nullopt) << to_hex(b);

  // Many tiny segments: the walk ends without a result.
  Bytes many = {0xFF, 0xD8};
  for (int i = 0; i < 100000; ++i) many.insert(many.end(), {0xFF, 0xFE, 0x00, 0x02});
  EXPECT_EQ(jpeg_size(many), std::nullopt);
  many.insert(many.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x07, 0x00, 0x09});
  EXPECT_EQ(jpeg_size(many), (JpegSize{9, 7}));
}

}  // namespace
}  // namespace kestrune::core::service::wire
