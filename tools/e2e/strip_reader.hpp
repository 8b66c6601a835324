#pragma once
// Reading the test pattern back from a picture of a window, at whatever
// scale and place the viewer shows it: both timestamp strips are found by
// their markers on every row, each is read at its blocks' centres (an upper
// and a lower part of its row separately), and a strip is taken only when
// every block is clearly black or white, the two parts and the two strips
// agree and the check word matches. The strips also give the picture's
// rectangle in the window, against which the reference area is compared
// with its definition.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tools/e2e/pattern_layout.hpp"

namespace kestrune::tools::e2e {

inline constexpr std::string_view kNoStrip = "no timestamp strip found";
inline constexpr std::string_view kUnclearBlock = "a block of the timestamp strip is unclear";
inline constexpr std::string_view kStripTorn = "the timestamp strip is torn";
inline constexpr std::string_view kCheckWordWrong = "the timestamp strip's check word does not match";
inline constexpr std::string_view kOneStrip = "only one of the two timestamp strips could be read";
inline constexpr std::string_view kStripsDisagree = "the two timestamp strips disagree";
inline constexpr std::string_view kStripsMisaligned = "the two timestamp strips do not line up";

// The picture's place in the image, in pixels (fractional).
struct PictureRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

struct StripReading {
  std::uint64_t timestamp_us = 0;
  PictureRect picture;
};

// The error is one of the texts above.
Result<StripReading, std::string> read_strips(PixelView image);

// The mean absolute difference per channel between the reference area's
// interior in `image` and its definition scaled to `picture`; none when no
// pixel of the interior falls inside the image.
std::optional<double> reference_difference(PixelView image, const PictureRect& picture);

}  // namespace kestrune::tools::e2e
