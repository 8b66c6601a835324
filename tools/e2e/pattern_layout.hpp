#pragma once
// The test pattern of the end-to-end road, defined once for the program that
// paints it and for the ones that read it back from a viewer's window.
//
// Rows from top to bottom, as fractions of the picture's height:
//
//   0.00 - 0.10  top strip band: black, the timestamp strip across it
//   0.10 - 0.45  eight colour bars (75 %)                 } the static
//   0.45 - 0.60  a gray ramp, black on the left to white   } reference area
//   0.60 - 0.90  moving area: a white bar sweeping over dark gray
//   0.90 - 1.00  bottom strip band: the same strip again
//
// A strip is one row of 80 equal blocks across the picture's width (16
// pixels at 1280), two blocks tall:
//
//   blocks  0- 3  black (quiet)         8-71  64 data bits: the timestamp's
//           4- 6  white start marker          48 bits, most significant first,
//           7     black guard                 then its 16-bit check word
//          72     black guard          73-75  white stop marker
//                                      76-79  black (quiet)
//
// A reader finds the markers at any scale, so the pitch of the blocks and the
// picture's place in a larger window both follow from them; two strips that
// must agree reject a picture torn between them.
//
// Pixels are 32-bit words in memory order blue, green, red, unused: the X
// server's 24-bit TrueColor layout on this machine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::tools::e2e {

struct PixelView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;  // bytes from one row to the next
};

struct PixelSpan {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  operator PixelView() const { return {data, width, height, stride}; }
};

// A picture of its own, rows without padding, black at first.
class Picture {
 public:
  Picture() = default;
  Picture(int width, int height)
      : width_(width), height_(height), bytes_(static_cast<std::size_t>(width) * height * 4, 0) {}
  int width() const { return width_; }
  int height() const { return height_; }
  PixelSpan span() { return {bytes_.data(), width_, height_, static_cast<std::size_t>(width_) * 4}; }
  PixelView view() const { return {bytes_.data(), width_, height_, static_cast<std::size_t>(width_) * 4}; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> bytes_;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr int kStripBlocks = 80;
inline constexpr int kMarkerBlocks = 3;
inline constexpr int kStartMarkerBlock = 4;
inline constexpr int kStartGuardBlock = 7;
inline constexpr int kFirstDataBlock = 8;
inline constexpr int kDataBlocks = 64;
inline constexpr int kStopGuardBlock = 72;
inline constexpr int kStopMarkerBlock = 73;
// From the start marker's left edge to the stop marker's right edge.
inline constexpr int kMarkerSpanBlocks = kStopMarkerBlock + kMarkerBlocks - kStartMarkerBlock;
inline constexpr int kTimestampBits = 48;
inline constexpr std::uint64_t kTimestampMask = (std::uint64_t{1} << kTimestampBits) - 1;
// A strip's row is this many blocks tall (less when the picture is very wide).
inline constexpr int kStripRowBlocks = 2;

// A horizontal band of the picture, as fractions of its height.
struct Band {
  double top = 0;
  double bottom = 0;
};
inline constexpr Band kTopStripBand{0.00, 0.10};
inline constexpr Band kBarsBand{0.10, 0.45};
inline constexpr Band kRampBand{0.45, 0.60};
inline constexpr Band kMovingBand{0.60, 0.90};
inline constexpr Band kBottomStripBand{0.90, 1.00};
inline constexpr double kTopStripCentre = 0.05;
inline constexpr double kBottomStripCentre = 0.95;

inline constexpr int kBarCount = 8;
// The moving bar crosses the picture once in this time.
inline constexpr std::uint64_t kSweepPeriodUs = 2'000'000;

// CRC-16/CCITT-FALSE of the timestamp's six bytes, most significant first.
std::uint16_t check_word(std::uint64_t timestamp_us);
// The 64 data blocks of a strip (true: white).
std::array<bool, kDataBlocks> strip_bits(std::uint64_t timestamp_us);
// The timestamp the blocks carry; none when the check word does not match.
std::optional<std::uint64_t> timestamp_of_bits(const std::array<bool, kDataBlocks>& bits);

// The reference area's colour at (u, v), fractions of the picture's width and
// height; v in the bars' or the ramp's band.
Rgb reference_colour(double u, double v);
// Whether (u, v) lies well inside one bar or the ramp: where scaling and
// compression leave the colour as it is.
bool reference_interior(double u, double v);

// Where the areas fall in a picture of one size.
class PatternLayout {
 public:
  PatternLayout(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  // The left edge of block k (k = kStripBlocks: the right edge of the last).
  int block_edge(int k) const;
  // The first row of a band at this fraction of the height.
  int row_at(double fraction) const;
  // The rows of the top or bottom strip's blocks: [first, end).
  std::array<int, 2> strip_rows(bool top) const;

 private:
  int width_ = 0;
  int height_ = 0;
};

// Rows a frame changes: [first, end) of the top band and of everything from
// the moving area down.
std::array<std::array<int, 2>, 2> changed_rows(const PatternLayout& layout);

// The whole picture, its strips carrying `timestamp_us` and its moving bar
// where that time puts it.
void paint_picture(PixelSpan picture, std::uint64_t timestamp_us);
// Only what changes from one frame to the next: the moving area and the strips.
void paint_frame(PixelSpan picture, std::uint64_t timestamp_us);

}  // namespace kestrune::tools::e2e
