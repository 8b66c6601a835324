// The pattern read back from pictures as a viewer's window may show them:
// scaled (libswscale, bicubic), letterboxed, at other sizes, and torn or
// damaged ones, which must be refused rather than misread.

#include <gtest/gtest.h>

#include <random>

#include "support/picture_ops.hpp"
#include "tools/e2e/pattern_layout.hpp"
#include "tools/e2e/strip_reader.hpp"

namespace kestrune::tools::e2e {
namespace {

using testing::pattern_picture;
using testing::Placement;

// Twelve hex digits, so the value fits the six bytes that the check word covers.
// corrupt_data_blocks looks up the bits of this very value, so frame a in the damage tests must be
// painted with it.
constexpr std::uint64_t kSomeTime = 0x1234'5678'9ABCull;

TEST(PatternLayout, CheckWordIsCrc16CcittFalseOfTheSixBytes) {
  // "123456" as six bytes; the value from Python's binascii.crc_hqx(data, 0xFFFF).
  EXPECT_EQ(check_word(0x313233343536ull), 0x2EF4);
  // The two ends of the range, a mixed value and an alternating one must each survive the trip to
  // bits and back.
  for (std::uint64_t ts : {std::uint64_t{0}, kSomeTime, kTimestampMask, std::uint64_t{0xAAAA'AAAA'AAAA}}) {
    EXPECT_EQ(timestamp_of_bits(strip_bits(ts)), ts);
    auto bits = strip_bits(ts);
    // A single flipped bit has to give nothing at all. Returning a nearby timestamp would be a
    // misread that no caller could notice.
    bits[5] = !bits[5];
    EXPECT_EQ(timestamp_of_bits(bits), std::nullopt);
  }
}

// Six timestamp bytes and a 16-bit check word make 48 + 16 = 64 bits, at one block a bit. At 16
// pixels each they take 1024 of the 1280 columns, which leaves room for the markers.
TEST(PatternLayout, StripHasAtLeast64BlocksOf16PixelsAt1280) {
  const PatternLayout layout(1280, 720);
  EXPECT_EQ(layout.block_edge(1) - layout.block_edge(0), 16);
  const auto rows = layout.strip_rows(true);
  EXPECT_GE(rows[1] - rows[0], 16);
  EXPECT_GE(kDataBlocks, 64);
  // Both strips lie inside their bands.
  EXPECT_GE(rows[0], layout.row_at(kTopStripBand.top));
  // The second row is the end of a half-open range, as paint_block uses it, so it may equal the
  // band's end.
  EXPECT_LE(rows[1], layout.row_at(kTopStripBand.bottom));
  const auto bottom = layout.strip_rows(false);
  EXPECT_GE(bottom[0], layout.row_at(kBottomStripBand.top));
  EXPECT_LE(bottom[1], layout.row_at(kBottomStripBand.bottom));
}

TEST(StripReader, ReadsTheUnscaledPictureExactly) {
  const Picture p = pattern_picture(1280, 720, kSomeTime);
  const auto r = read_strips(p.view());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->timestamp_us, kSomeTime);
  EXPECT_NEAR(r->picture.left, 0, 0.5);
  EXPECT_NEAR(r->picture.top, 0, 0.5);
  EXPECT_NEAR(r->picture.width, 1280, 0.5);
  EXPECT_NEAR(r->picture.height, 720, 1.0);
  // The comparison uses the rectangle that read_strips found, not the known one, so a wrong
  // position would show up here as a colour difference too.
  const auto d = reference_difference(p.view(), r->picture);
  ASSERT_TRUE(d);
  EXPECT_LT(*d, 0.5);
}

// One way for a viewer to show the pattern: the size it is painted at, the window's size, and the
// place in the window it is scaled into. `at` is both the input to placed() and the rectangle the
// reader must report.
struct ScaleCase {
  // Also becomes the gtest parameter name, so it has to be unique and may hold only letters,
  // digits and underscores.
  const char* name;
  int picture_width;
  int picture_height;
  int window_width;
  int window_height;
  Placement at;
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failure
// would show the bytes of the struct.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ScaledStrip : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaledStrip, ReadsTheTimestampAndFindsThePicture) {
  const ScaleCase& c = GetParam();
  // The last two values are complements, so between them each of the 48 bits is read both as a one
  // and as a zero, while 0 and the mask give long runs of one colour.
  for (std::uint64_t ts : {kSomeTime, std::uint64_t{0}, kTimestampMask, std::uint64_t{0xAAAA'AAAA'AAAA},
                           std::uint64_t{0x5555'5555'5555}}) {
    SCOPED_TRACE(ts);
    const Picture p = pattern_picture(c.picture_width, c.picture_height, ts);
    const Picture window = testing::placed(p.view(), c.window_width, c.window_height, c.at);
    const auto r = read_strips(window.view());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->timestamp_us, ts);
    // Counted in window pixels whatever the scale. In the quarter-size case, 1.5 pixels of the
    // window are 6 pixels of the painted picture.
    const double tolerance = 1.5;
    EXPECT_NEAR(r->picture.left, c.at.x, tolerance);
    EXPECT_NEAR(r->picture.top, c.at.y, tolerance);
    EXPECT_NEAR(r->picture.width, c.at.width, tolerance);
    EXPECT_NEAR(r->picture.height, c.at.height, tolerance);
    const auto d = reference_difference(window.view(), r->picture);
    ASSERT_TRUE(d);
    // Wider than the 0.5 allowed for an unscaled picture, because bicubic scaling blends colours
    // where they meet.
    EXPECT_LT(*d, 2.0);
  }
}

// Offsets centre the picture: 711 rows in 800 leave 89, so 44 go above it, and a 4:3 picture 720
// high is 960 wide, which leaves 160 on each side. At quarter size a block of 16 pixels is only 4
// wide.
INSTANTIATE_TEST_SUITE_P(
    Viewers, ScaledStrip,
    ::testing::Values(ScaleCase{"letterboxed_1280x711_in_1280x800", 1280, 720, 1280, 800, {0, 44, 1280, 711}},
                      ScaleCase{"fitted_1280x720_in_1280x800", 1280, 720, 1280, 800, {0, 40, 1280, 720}},
                      ScaleCase{"half", 1280, 720, 640, 360, {0, 0, 640, 360}},
                      ScaleCase{"half_centred_in_1280x800", 1280, 720, 1280, 800, {320, 220, 640, 360}},
                      ScaleCase{"up_to_1920x1080", 1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
                      ScaleCase{"pillarboxed_4_3_in_1280x720", 1024, 768, 1280, 720, {160, 0, 960, 720}},
                      ScaleCase{"quarter", 1280, 720, 320, 180, {0, 0, 320, 180}},
                      ScaleCase{"odd_size_picture", 1366, 768, 1280, 800, {0, 40, 1280, 720}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StripReader, ReadsRandomTimestampsAtRandomScales) {
  // The fixed seed repeats the same timestamps and scales on each run with the same standard
  // library, so a failure can be reproduced.
  std::mt19937_64 random(63);
  std::uniform_real_distribution<double> scale(0.4, 1.5);
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t ts = random() & kTimestampMask;
    const double s = scale(random);
    // Clearing the lowest bit makes the size even: 897 becomes 896.
    const int w = static_cast<int>(1280 * s) & ~1;
    // The quotient of two draws stretches the height by a factor from about 0.27 to 3.75, so width
    // and height are scaled independently and the aspect ratio is not kept.
    const int h = static_cast<int>(720 * s * scale(random) / scale(random)) & ~1;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Picture p = pattern_picture(1280, 720, ts);
    // The height can come out as low as 76, hence the floor of 100. That still fits: the window is
    // then 76 + 60 = 136 high and the picture ends at row 30 + 100 = 130.
    const Picture window = testing::placed(p.view(), w + 40, h + 60, {20, 30, w, std::max(h, 100)});
    const auto r = read_strips(window.view());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->timestamp_us, ts);
  }
}

TEST(StripReader, ReadsPatternsPaintedAtOtherScreenSizes) {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{800, 600}, std::pair{1024, 768}, std::pair{2560, 1440}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Picture p = pattern_picture(w, h, kSomeTime);
    const auto r = read_strips(p.view());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->timestamp_us, kSomeTime);
    // An empty result counts as 255, the largest difference a channel can have, so it fails the
    // check as well.
    EXPECT_LT(reference_difference(p.view(), r->picture).value_or(255), 0.5);
  }
}

// One kind of damage and the refusal it must cause. `make` is a plain function pointer, so the
// lambdas in the table must not capture anything.
struct DamageCase {
  const char* name;
  // The damaged picture, from two frames a and b.
  Picture (*make)(const Picture& a, const Picture& b);
  std::string_view error;  // empty: any refusal
};

// Flips the same three blocks in both strips. The strips still agree with each other and each
// block is still clearly black or white, so only the check word can reveal the damage.
Picture corrupt_data_blocks(const Picture& a, const Picture&) {
  Picture p = a;
  for (int block : {kFirstDataBlock + 3, kFirstDataBlock + 20, kFirstDataBlock + 41}) {
    for (bool top : {true, false}) {
      const bool white = strip_bits(kSomeTime)[static_cast<std::size_t>(block - kFirstDataBlock)];
      testing::paint_block(p.span(), top, block, white ? Rgb{0, 0, 0} : Rgb{255, 255, 255});
    }
  }
  return p;
}

// 128 lies midway between black and white. Both strips get it at the same block, so neither copy
// offers a clear reading of that bit.
Picture gray_blocks(const Picture& a, const Picture&) {
  Picture p = a;
  testing::paint_block(p.span(), true, kFirstDataBlock + 10, {128, 128, 128});
  testing::paint_block(p.span(), false, kFirstDataBlock + 10, {128, 128, 128});
  return p;
}

// In the first case each strip is whole and passes its own check word, since the split at row 360
// lies between them. Only comparing the two timestamps shows that they come from different frames.
const DamageCase kDamage[] = {
    {"top_half_and_bottom_half_of_two_frames",
     [](const Picture& a, const Picture& b) { return testing::torn_rows(a.view(), b.view(), 360); },
     kStripsDisagree},
    {"tear_through_the_top_strip",
     [](const Picture& a, const Picture& b) {
       const auto rows = PatternLayout(1280, 720).strip_rows(true);
       // The split falls just below the middle of the strip, so its upper rows show one frame and
       // its lower rows the other.
       return testing::torn_rows(a.view(), b.view(), (rows[0] + rows[1]) / 2 + 2);
     },
     {}},
    {"left_and_right_of_two_frames",
     [](const Picture& a, const Picture& b) { return testing::torn_columns(a.view(), b.view(), 640); },
     kCheckWordWrong},
    {"three_data_blocks_flipped", corrupt_data_blocks, kCheckWordWrong},
    {"a_gray_block", gray_blocks, kUnclearBlock},
    {"bottom_strip_covered",
     [](const Picture& a, const Picture&) {
       Picture p = a;
       // Paints over the markers as well as the data. The top strip is still perfect, yet one
       // strip alone must not be accepted.
       for (int k = 0; k < kStripBlocks; ++k) testing::paint_block(p.span(), false, k, {0, 0, 0});
       return p;
     },
     kOneStrip},
    {"no_pattern", [](const Picture& a, const Picture&) { return Picture(a.width(), a.height()); }, kNoStrip},
    {"stop_marker_missing",
     [](const Picture& a, const Picture&) {
       Picture p = a;
       // The data blocks stay intact in both strips, so a reader that ignored the marker would get
       // a valid timestamp.
       for (bool top : {true, false}) {
         for (int k = 0; k < kMarkerBlocks; ++k) testing::paint_block(p.span(), top, kStopMarkerBlock + k, {0, 0, 0});
       }
       return p;
     },
     {}},
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedStrip : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStrip, IsRefusedNotMisread) {
  const DamageCase& c = GetParam();
  // Two frames whose timestamps differ in many bits.
  const Picture a = pattern_picture(1280, 720, kSomeTime);
  // Flips 24 of the 48 bits, twelve in each half, so a mix of both frames differs from either one.
  const Picture b = pattern_picture(1280, 720, kSomeTime ^ 0x0F0F'F0F0'0FF0ull);
  for (const Placement& at : {Placement{0, 0, 1280, 720}, Placement{0, 44, 1280, 711}, Placement{0, 0, 640, 360}}) {
    SCOPED_TRACE(at.width);
    // Damage is done at full size, before scaling, so block numbers and split rows hold for each
    // placement.
    const Picture damaged = c.make(a, b);
    const Picture window = testing::placed(damaged.view(), at.width == 640 ? 640 : 1280,
                                           at.width == 640 ? 360 : (at.height == 711 ? 800 : 720), at);
    const auto r = read_strips(window.view());
    ASSERT_FALSE(r) << "read " << r->timestamp_us;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, DamagedStrip, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StripReader, ReferenceDifferenceSeesAWrongColour) {
  Picture p = pattern_picture(1280, 720, kSomeTime);
  const auto r = read_strips(p.view());
  ASSERT_TRUE(r) << r.error();
  // Every channel of the reference area 30 higher (or lower where it would overflow).
  PixelSpan s = p.span();
  const PatternLayout layout(1280, 720);
  for (int y = layout.row_at(kBarsBand.top); y < layout.row_at(kRampBand.bottom); ++y) {
    // Counts bytes rather than pixels. Each pixel has four, and the fourth holds no colour, so the
    // loop leaves it alone.
    for (int x = 0; x < s.width * 4; ++x) {
      std::uint8_t& v = s.data[static_cast<std::size_t>(y) * s.stride + static_cast<std::size_t>(x)];
      // The change is exactly 30 either way, without wrapping: 200 becomes 230 and 255 becomes
      // 225. That is why the mean difference below must be 30.
      if (x % 4 != 3) v = v > 200 ? v - 30 : v + 30;
    }
  }
  const auto d = reference_difference(p.view(), r->picture);
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, 30, 0.5);
  // A picture that lies outside the window has nothing to compare.
  EXPECT_FALSE(reference_difference(p.view(), {5000, 5000, 100, 100}));
}

}  // namespace
}  // namespace kestrune::tools::e2e
