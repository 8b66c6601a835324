/*
 * Paints the test pattern into a caller's pixel buffer and defines what a reader should find
 * there. paint_picture lays down the static bars and ramp and then calls paint_frame, which
 * redraws only the moving area and the two strips; a fresh buffer therefore needs paint_picture
 * once before paint_frame alone is enough. Positions come from PatternLayout and colours from
 * reference_colour, which the reader also uses to compare. strip_bits and timestamp_of_bits are
 * inverses built on check_word. Nothing is kept between calls: the same size and timestamp give
 * the same pixels.
 */
#include "tools/e2e/pattern_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrune::tools::e2e {
namespace {

constexpr std::uint8_t kBarLevel = 191;  // 75 %
// Left to right across the picture. reference_colour picks the entry by position, so the painter
// and the comparison both follow this order.
constexpr std::array<Rgb, kBarCount> kBars = {{
    {kBarLevel, kBarLevel, kBarLevel},
    {kBarLevel, kBarLevel, 0},
    {0, kBarLevel, kBarLevel},
    {0, kBarLevel, 0},
    {kBarLevel, 0, kBarLevel},
    {kBarLevel, 0, 0},
    {0, 0, kBarLevel},
    {0, 0, 0},
}};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kMovingBackground{40, 40, 40};
// The moving bar is this fraction of the width.
constexpr double kMovingBarWidth = 1.0 / 20;
// The widest strip row, as a fraction of the height (a very wide picture
// would otherwise push the row out of its band).
constexpr double kStripRowMaxHeight = 0.08;

// Interior: this fraction of a bar's width left out on each side, and these
// rows of each band.
constexpr double kBarEdgeMargin = 0.2;
// Narrower than the painted bands, by 0.05 of the height on each side for the bars and 0.03 for
// the ramp, so rows blended with a neighbouring band are not compared.
constexpr Band kBarsInterior{0.15, 0.40};
constexpr Band kRampInterior{0.48, 0.57};
constexpr double kRampEdgeMargin = 0.05;

// Fills the half-open rectangle [x0, x1) by [y0, y1). Corners are clamped first, so callers may
// pass one partly or wholly outside the picture; an empty result returns before the data pointer
// is used.
void fill(PixelSpan p, int x0, int y0, int x1, int y1, Rgb c) {
  x0 = std::clamp(x0, 0, p.width);
  x1 = std::clamp(x1, 0, p.width);
  y0 = std::clamp(y0, 0, p.height);
  y1 = std::clamp(y1, 0, p.height);
  if (x0 >= x1 || y0 >= y1) return;
  std::uint8_t* first = p.data + static_cast<std::size_t>(y0) * p.stride + static_cast<std::size_t>(x0) * 4;
  for (int x = 0; x < x1 - x0; ++x) {
    first[x * 4 + 0] = c.b;
    first[x * 4 + 1] = c.g;
    first[x * 4 + 2] = c.r;
    first[x * 4 + 3] = 0;
  }
  const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 4;
  // The first row serves as the source for the others. Only the rectangle's own bytes are copied,
  // so row padding and pixels beside it keep their values.
  for (int y = y0 + 1; y < y1; ++y) std::memcpy(first + static_cast<std::size_t>(y - y0) * p.stride, first, bytes);
}

// Draws one strip from its bits. Everything starts black and only markers and set bits are painted
// white, so quiet blocks, guards and zero bits need no drawing of their own.
void paint_strip(PixelSpan p, const PatternLayout& layout, const Band& band, bool top,
                 const std::array<bool, kDataBlocks>& bits) {
  fill(p, 0, layout.row_at(band.top), p.width, layout.row_at(band.bottom), kBlack);
  const auto [first, end] = layout.strip_rows(top);
  // A block ends at the edge where the next begins, so rounding leaves neither gap nor overlap. At
  // width 1000 the pitch is 12.5: block 0 covers pixels 0 to 12 and block 1 covers 13 to 24.
  const auto block = [&](int k) { fill(p, layout.block_edge(k), first, layout.block_edge(k + 1), end, kWhite); };
  for (int k = 0; k < kMarkerBlocks; ++k) {
    block(kStartMarkerBlock + k);
    block(kStopMarkerBlock + k);
  }
  for (int i = 0; i < kDataBlocks; ++i) {
    if (bits[static_cast<std::size_t>(i)]) block(kFirstDataBlock + i);
  }
}

void paint_moving(PixelSpan p, const PatternLayout& layout, std::uint64_t timestamp_us) {
  const int top = layout.row_at(kMovingBand.top);
  const int bottom = layout.row_at(kMovingBand.bottom);
  fill(p, 0, top, p.width, bottom, kMovingBackground);
  // At least one pixel, so that the bar does not vanish in a very narrow picture.
  const int bar = std::max(1, static_cast<int>(std::lround(p.width * kMovingBarWidth)));
  const double phase = static_cast<double>(timestamp_us % kSweepPeriodUs) / kSweepPeriodUs;
  // The bar travels over the width less its own, so it stays whole at both ends. At 1280 it is 64
  // wide and travels 1216: 500,000 us into a sweep the phase is 0.25 and the left edge 304. After
  // a full period it jumps back to the left.
  const int left = static_cast<int>(std::lround(phase * (p.width - bar)));
  fill(p, left, top, left + bar, bottom, kWhite);
}

// One row painted pixel by pixel, copied down the rest of its band.
void paint_band(PixelSpan p, int top, int bottom, double v) {
  top = std::clamp(top, 0, p.height);
  bottom = std::clamp(bottom, 0, p.height);
  if (top >= bottom) return;
  std::uint8_t* row = p.data + static_cast<std::size_t>(top) * p.stride;
  for (int x = 0; x < p.width; ++x) {
    // Sampled at the pixel's centre, as reference_difference does, so an unscaled picture compares
    // equal to its definition.
    const Rgb c = reference_colour((x + 0.5) / p.width, v);
    row[x * 4 + 0] = c.b;
    row[x * 4 + 1] = c.g;
    row[x * 4 + 2] = c.r;
    row[x * 4 + 3] = 0;
  }
  for (int y = top + 1; y < bottom; ++y) {
    std::memcpy(p.data + static_cast<std::size_t>(y) * p.stride, row, static_cast<std::size_t>(p.width) * 4);
  }
}

void paint_reference(PixelSpan p, const PatternLayout& layout) {
  // v only selects the band here, so any value inside it would do; the middle keeps clear of
  // rounding at the edges.
  paint_band(p, layout.row_at(kBarsBand.top), layout.row_at(kBarsBand.bottom), (kBarsBand.top + kBarsBand.bottom) / 2);
  paint_band(p, layout.row_at(kRampBand.top), layout.row_at(kRampBand.bottom), (kRampBand.top + kRampBand.bottom) / 2);
}

// Half-open, so a v of exactly 0.45 belongs to the ramp and not to the bars as well.
bool inside(const Band& b, double v) { return v >= b.top && v < b.bottom; }

}  // namespace

// Starting at shift 40 feeds in six bytes, so bits 48 and up have no effect. The non-zero start
// value gives timestamp 0 a non-zero word, which makes a strip of 64 black blocks fail the check.
std::uint16_t check_word(std::uint64_t timestamp_us) {
  std::uint16_t crc = 0xFFFF;
  for (int shift = 40; shift >= 0; shift -= 8) {
    crc ^= static_cast<std::uint16_t>(((timestamp_us >> shift) & 0xFF) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Packs the timestamp into the upper 48 bits and the check word into the lower 16, then emits the
// top bit first: index 0 is bit 63 and index 48 the check word's first bit. Higher timestamp bits
// are dropped, so a reader gets the time modulo 2^48.
std::array<bool, kDataBlocks> strip_bits(std::uint64_t timestamp_us) {
  const std::uint64_t ts = timestamp_us & kTimestampMask;
  const std::uint64_t word = (ts << 16) | check_word(ts);
  std::array<bool, kDataBlocks> bits{};
  for (int i = 0; i < kDataBlocks; ++i) bits[static_cast<std::size_t>(i)] = ((word >> (kDataBlocks - 1 - i)) & 1) != 0;
  return bits;
}

std::optional<std::uint64_t> timestamp_of_bits(const std::array<bool, kDataBlocks>& bits) {
  std::uint64_t word = 0;
  for (bool b : bits) word = (word << 1) | (b ? 1 : 0);
  const std::uint64_t ts = word >> 16;
  if (check_word(ts) != static_cast<std::uint16_t>(word & 0xFFFF)) return std::nullopt;
  return ts;
}

Rgb reference_colour(double u, double v) {
  u = std::clamp(u, 0.0, 1.0);
  // For u = 0.3 the index is int(2.4) = 2. At u = 1 it would be 8, past the table, hence the min.
  if (inside(kBarsBand, v)) return kBars[static_cast<std::size_t>(std::min(kBarCount - 1, static_cast<int>(u * kBarCount)))];
  const auto level = static_cast<std::uint8_t>(std::lround(u * 255));
  return {level, level, level};
}

// Unlike reference_colour this does not clamp u: points beside the picture are rejected. In the
// bars, u = 0.3 lies 0.4 into its bar and counts, while u = 0.26 lies 0.08 in and does not.
bool reference_interior(double u, double v) {
  if (v >= kBarsInterior.top && v <= kBarsInterior.bottom) {
    const double pos = u * kBarCount;
    const double frac = pos - std::floor(pos);
    return u > 0 && u < 1 && frac >= kBarEdgeMargin && frac <= 1 - kBarEdgeMargin;
  }
  if (v >= kRampInterior.top && v <= kRampInterior.bottom) return u >= kRampEdgeMargin && u <= 1 - kRampEdgeMargin;
  return false;
}

PatternLayout::PatternLayout(int width, int height) : width_(width), height_(height) {}

int PatternLayout::block_edge(int k) const {
  return static_cast<int>(std::lround(static_cast<double>(k) * width_ / kStripBlocks));
}

// One band's bottom and the next band's top are the same fraction, so both round to the same row
// and the bands tile the picture.
int PatternLayout::row_at(double fraction) const { return static_cast<int>(std::lround(fraction * height_)); }

std::array<int, 2> PatternLayout::strip_rows(bool top) const {
  const double centre = (top ? kTopStripCentre : kBottomStripCentre) * height_;
  // At 1280x720 the two blocks give 32 rows, below the cap of 57.6, so the top strip covers rows
  // 20 to 51. The cap applies once the width exceeds 3.2 times the height, and still leaves black
  // above and below.
  const double tall = std::min(kStripRowBlocks * static_cast<double>(width_) / kStripBlocks, kStripRowMaxHeight * height_);
  return {static_cast<int>(std::lround(centre - tall / 2)), static_cast<int>(std::lround(centre + tall / 2))};
}

// Must cover every row paint_frame touches. The moving area and the bottom strip adjoin and are
// reported as one range: at height 720 the result is [0, 72) and [432, 720).
std::array<std::array<int, 2>, 2> changed_rows(const PatternLayout& layout) {
  return {{{layout.row_at(kTopStripBand.top), layout.row_at(kTopStripBand.bottom)},
           {layout.row_at(kMovingBand.top), layout.row_at(kBottomStripBand.bottom)}}};
}

void paint_picture(PixelSpan picture, std::uint64_t timestamp_us) {
  const PatternLayout layout(picture.width, picture.height);
  paint_reference(picture, layout);
  paint_frame(picture, timestamp_us);
}

// Both strips are drawn from one set of bits, which is what lets a reader demand that they agree.
void paint_frame(PixelSpan picture, std::uint64_t timestamp_us) {
  const PatternLayout layout(picture.width, picture.height);
  const auto bits = strip_bits(timestamp_us);
  paint_moving(picture, layout, timestamp_us);
  paint_strip(picture, layout, kTopStripBand, true, bits);
  paint_strip(picture, layout, kBottomStripBand, false, bits);
}

}  // namespace kestrune::tools::e2e
