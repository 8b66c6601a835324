/*
 * Recovers the timestamp and the picture's position from an image, then measures how far the
 * colours have drifted. read_strips reduces the image to luma, splits each row into black and
 * white runs, looks for a marker pair among them and joins neighbouring rows that agree into
 * groups. Each group is decoded on its own, and the topmost and bottommost successes are checked
 * against each other before their markers yield the picture's rectangle. reference_difference
 * takes that rectangle and compares the original colours, not the luma. Expected failures travel
 * back as error texts.
 */
#include "tools/e2e/strip_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kestrune::tools::e2e {
namespace {

// Only used to find edges between runs. Whether a data block is black or white is judged against
// levels measured in the strip itself.
constexpr int kThreshold = 128;
// Blocks narrower than this many pixels are not read.
constexpr double kMinPitch = 1.5;
// A marker's width may differ from three pitches by this fraction.
constexpr double kMarkerTolerance = 0.2;
// Black needed on the outer side of each marker, in pitches.
constexpr double kQuietPitches = 1.5;
// Rows of one strip agree on their markers to within this fraction of a pitch.
constexpr double kRowAgreement = 0.5;
// Of a block, only the middle half of its width is sampled; of the row, an
// upper and a lower part, each clear of the middle and of the edges.
constexpr double kSampleHalfWidth = 0.25;
// Distances from the row's centre, as fractions of its height: the upper part runs from -0.4 to
// -0.1 and the lower from 0.1 to 0.4.
constexpr double kPartOuter = 0.4;
constexpr double kPartInner = 0.1;
// White must stand this far above black, and every block this fraction of
// that contrast away from the middle.
constexpr double kMinContrast = 64;
constexpr double kClearMargin = 0.25;
// The two strips' markers agree to within this many pitches.
constexpr double kStripAgreement = 1.0;
// Blocks known black: quiet blocks inside the picture and the two guards.
constexpr std::array<int, 6> kBlackBlocks = {2, 3, kStartGuardBlock, kStopGuardBlock, 76, 77};

// The image as one brightness byte per pixel, computed once because every row is scanned and the
// strips' blocks are sampled repeatedly. Rows are packed without padding, whatever the stride of
// the source.
class Luma {
 public:
  explicit Luma(PixelView p) : width_(p.width), height_(p.height), y_(static_cast<std::size_t>(p.width) * p.height) {
    for (int y = 0; y < p.height; ++y) {
      const std::uint8_t* row = p.data + static_cast<std::size_t>(y) * p.stride;
      std::uint8_t* out = y_.data() + static_cast<std::size_t>(y) * p.width;
      for (int x = 0; x < p.width; ++x) {
        const int b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2];
        // The weights add up to 256, so the shift divides by their sum and full white stays 255
        // without overflowing the byte; 128 rounds to nearest.
        out[x] = static_cast<std::uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
      }
    }
  }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::uint8_t* row(int y) const { return y_.data() + static_cast<std::size_t>(y) * width_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> y_;
};

struct Run {
  bool white = false;
  double left = 0;  // edges where the threshold is crossed, between pixel centres
  double right = 0;
};

// Splits a row into runs that alternate in colour and cover it from 0 to width without gaps, each
// sharing its edge with the next. find_markers relies on that alternation. A row of no width gives
// no runs.
std::vector<Run> runs_of(const std::uint8_t* row, int width) {
  std::vector<Run> runs;
  if (width <= 0) return runs;
  Run current{row[0] >= kThreshold, 0, 0};
  for (int i = 1; i < width; ++i) {
    const bool white = row[i] >= kThreshold;
    if (white == current.white) continue;
    const double step = static_cast<double>(row[i]) - row[i - 1];
    // Interpolates where the brightness crosses the threshold, giving edges finer than a pixel.
    // With 64 at pixel 9 and 192 at pixel 10 the edge is 9.5 + 64/128 = 10.0. The step cannot be
    // zero, since the two pixels lie on opposite sides of the threshold.
    const double edge = (i - 0.5) + (kThreshold - row[i - 1]) / step;
    current.right = edge;
    runs.push_back(current);
    current = Run{white, edge, 0};
  }
  current.right = width;
  runs.push_back(current);
  return runs;
}

struct Markers {
  double x0 = 0;  // the start marker's left edge
  double x1 = 0;  // the stop marker's right edge
  // The markers' outer edges are 72 blocks apart; in an unscaled picture 1280 wide they are 64 and
  // 1216, a pitch of 16.
  double pitch() const { return (x1 - x0) / kMarkerSpanBlocks; }
};

// At pitch 16 a marker should be 48 wide, and 38.4 to 57.6 is accepted.
bool near_markers(double width, double pitch) {
  return std::abs(width - kMarkerBlocks * pitch) <= kMarkerTolerance * kMarkerBlocks * pitch;
}

// The widest pair of white runs that can be the two markers of one row.
std::optional<Markers> find_markers(const std::vector<Run>& runs) {
  std::optional<Markers> best;
  // The start marker needs a run before it and the stop marker one after it, so neither can be the
  // row's first or last run. Colours alternate, so the next white run is at s + 2.
  for (std::size_t s = 1; s < runs.size(); ++s) {
    if (!runs[s].white || runs[s - 1].white) continue;
    const double before = runs[s - 1].right - runs[s - 1].left;
    const double start_width = runs[s].right - runs[s].left;
    for (std::size_t e = s + 2; e + 1 < runs.size(); ++e) {
      if (!runs[e].white) continue;
      const Markers m{runs[s].left, runs[e].right};
      const double u = m.pitch();
      // Data bits can form white runs of a marker's width too, so the search goes on after a match
      // and a later pair must be strictly wider to replace it.
      if (u < kMinPitch || (best && m.x1 - m.x0 <= best->x1 - best->x0)) continue;
      const double after = runs[e + 1].right - runs[e + 1].left;
      if (!near_markers(start_width, u) || !near_markers(runs[e].right - runs[e].left, u)) continue;
      if (before < kQuietPitches * u || after < kQuietPitches * u) continue;
      best = m;
    }
  }
  return best;
}

// Rows in a row of strips that found the same markers.
struct Group {
  int first = 0;
  int last = 0;
  double x0_sum = 0;
  double x1_sum = 0;
  // The mean over the group's rows, which evens out noise in single rows. first and last are both
  // inclusive.
  Markers markers() const {
    const double n = last - first + 1;
    return {x0_sum / n, x1_sum / n};
  }
  // A row joins only if it directly follows the last one and both of its marker edges lie near the
  // group's mean so far, within 8 pixels at pitch 16.
  bool takes(int y, const Markers& m) const {
    const Markers g = markers();
    const double tolerance = kRowAgreement * g.pitch();
    return y == last + 1 && std::abs(m.x0 - g.x0) <= tolerance && std::abs(m.x1 - g.x1) <= tolerance;
  }
};

std::vector<Group> find_groups(const Luma& luma) {
  std::vector<Group> groups;
  std::optional<Group> open;
  const auto close = [&] {
    // A group of a single row is dropped: a strip needs rows for both an upper and a lower part.
    if (open && open->last > open->first) groups.push_back(*open);
    open.reset();
  };
  for (int y = 0; y < luma.height(); ++y) {
    const auto m = find_markers(runs_of(luma.row(y), luma.width()));
    if (m && open && open->takes(y, *m)) {
      open->last = y;
      open->x0_sum += m->x0;
      open->x1_sum += m->x1;
      continue;
    }
    // Reached when the row has no markers or does not fit the open group. Either way that group
    // ends, and a row with markers starts a new one.
    close();
    if (m) open = Group{y, y, m->x0, m->x1};
  }
  // Without this a group that reaches the image's last row would be lost.
  close();
  return groups;
}

// Pixels whose centres lie in [lo, hi], or the one nearest the middle when none does.
std::array<int, 2> pixels_between(double lo, double hi, int limit) {
  // Pixel x has its centre at x + 0.5. The result is half-open: 23.2 to 32.8 gives [23, 33). A
  // span such as 10.6 to 11.3 holds no centre and falls back to pixel 10. Clamping can leave the
  // range empty when it lies outside the image.
  int first = static_cast<int>(std::ceil(lo - 0.5));
  int end = static_cast<int>(std::floor(hi - 0.5)) + 1;
  if (end <= first) {
    first = static_cast<int>(std::floor((lo + hi) / 2));
    end = first + 1;
  }
  return {std::clamp(first, 0, limit), std::clamp(end, 0, limit)};
}

struct StripFound {
  std::uint64_t timestamp_us = 0;
  Markers markers;
  double centre = 0;  // of the row, in pixels from the top
};

// The mean luma of one block's middle in the given rows.
double sample(const Luma& luma, const Markers& m, int block, std::array<int, 2> rows) {
  const double u = m.pitch();
  // x0 is the left edge of the start marker, not of block 0, hence the subtraction. With x0 = 64
  // and pitch 16, block 8 is centred at 136 and sampled from 132 to 140.
  const double centre = m.x0 + (block - kStartMarkerBlock + 0.5) * u;
  const auto [x0, x1] = pixels_between(centre - kSampleHalfWidth * u, centre + kSampleHalfWidth * u, luma.width());
  double sum = 0;
  int n = 0;
  for (int y = rows[0]; y < rows[1]; ++y) {
    const std::uint8_t* row = luma.row(y);
    for (int x = x0; x < x1; ++x, ++n) sum += row[x];
  }
  // With no pixels to average the result is 0, which counts as black.
  return n == 0 ? 0 : sum / n;
}

// Decodes the 64 data blocks from one set of rows. Black and white levels are first averaged from
// blocks whose colour is known, so a picture with shifted or reduced contrast is judged by its own
// levels.
Result<std::array<bool, kDataBlocks>, std::string> read_part(const Luma& luma, const Markers& m,
                                                             std::array<int, 2> rows) {
  double white = 0;
  for (int k = 0; k < kMarkerBlocks; ++k) {
    white += sample(luma, m, kStartMarkerBlock + k, rows) + sample(luma, m, kStopMarkerBlock + k, rows);
  }
  white /= 2 * kMarkerBlocks;
  double black = 0;
  for (int k : kBlackBlocks) black += sample(luma, m, k, rows);
  black /= static_cast<double>(kBlackBlocks.size());
  if (white - black < kMinContrast) return err(std::string(kUnclearBlock));
  const double middle = (white + black) / 2;
  // With black at 16 and white at 235 the middle is 125.5 and the margin 54.75: a block must be at
  // most 70.75 or at least 180.25, and anything between fails the whole part.
  const double margin = kClearMargin * (white - black);
  // The averages could hide a single damaged block, so each known block must also pass the test by
  // itself.
  for (int k = 0; k < kMarkerBlocks; ++k) {
    if (sample(luma, m, kStartMarkerBlock + k, rows) < middle + margin ||
        sample(luma, m, kStopMarkerBlock + k, rows) < middle + margin) {
      return err(std::string(kUnclearBlock));
    }
  }
  for (int k : kBlackBlocks) {
    if (sample(luma, m, k, rows) > middle - margin) return err(std::string(kUnclearBlock));
  }
  std::array<bool, kDataBlocks> bits{};
  for (int i = 0; i < kDataBlocks; ++i) {
    const double s = sample(luma, m, kFirstDataBlock + i, rows);
    if (std::abs(s - middle) < margin) return err(std::string(kUnclearBlock));
    bits[static_cast<std::size_t>(i)] = s > middle;
  }
  return bits;
}

Result<StripFound, std::string> read_group(const Luma& luma, const Group& g) {
  const Markers m = g.markers();
  const double tall = g.last - g.first + 1;
  // In pixel edges, not row numbers: rows 20 to 51 give a height of 32 and a centre of 36.
  const double centre = g.first + tall / 2;
  const auto upper = read_part(luma, m, pixels_between(centre - kPartOuter * tall, centre - kPartInner * tall,
                                                       luma.height()));
  if (!upper) return err(upper.error());
  const auto lower = read_part(luma, m, pixels_between(centre + kPartInner * tall, centre + kPartOuter * tall,
                                                       luma.height()));
  if (!lower) return err(lower.error());
  // Compared before the check word, so a strip that changes partway down is reported as torn and
  // not as a wrong check word.
  if (*upper != *lower) return err(std::string(kStripTorn));
  const auto ts = timestamp_of_bits(*upper);
  if (!ts) return err(std::string(kCheckWordWrong));
  return StripFound{*ts, m, centre};
}

}  // namespace

Result<StripReading, std::string> read_strips(PixelView image) {
  const Luma luma(image);
  const std::vector<Group> groups = find_groups(luma);
  std::vector<StripFound> found;
  std::optional<std::string> first_failure;
  for (const Group& g : groups) {
    auto r = read_group(luma, g);
    // A group that fails does not end the search, as other parts of the image may resemble
    // markers. The first failure is reported only if no group could be read.
    if (r) {
      found.push_back(*r);
    } else if (!first_failure) {
      first_failure = r.error();
    }
  }
  if (found.empty()) return err(first_failure.value_or(std::string(kNoStrip)));
  if (found.size() == 1) return err(std::string(kOneStrip));
  // Groups were collected from top to bottom, so these are the outermost two; any read between
  // them are ignored.
  const StripFound& top = found.front();
  const StripFound& bottom = found.back();
  if (top.timestamp_us != bottom.timestamp_us) return err(std::string(kStripsDisagree));
  const double u = (top.markers.pitch() + bottom.markers.pitch()) / 2;
  // The last condition wants the centres at least two pitches apart, about one strip's height, so
  // that one strip split into two groups does not pass as both.
  if (std::abs(top.markers.x0 - bottom.markers.x0) > kStripAgreement * u ||
      std::abs(top.markers.x1 - bottom.markers.x1) > kStripAgreement * u ||
      bottom.centre - top.centre < kStripRowBlocks * u) {
    return err(std::string(kStripsMisaligned));
  }
  StripReading out;
  out.timestamp_us = top.timestamp_us;
  const double x0 = (top.markers.x0 + bottom.markers.x0) / 2;
  const double span = ((top.markers.x1 - top.markers.x0) + (bottom.markers.x1 - bottom.markers.x0)) / 2;
  // Extends the marker span by the blocks outside it. Unscaled at 1280x720: 1152 * 80 / 72 = 1280
  // wide, left 64 - 64 = 0, and centres 36 and 684 give 648 / 0.9 = 720 high, top 0. Width and
  // height are found independently, so unequal scaling is allowed.
  out.picture.width = span * kStripBlocks / kMarkerSpanBlocks;
  out.picture.left = x0 - out.picture.width * kStartMarkerBlock / kStripBlocks;
  out.picture.height = (bottom.centre - top.centre) / (kBottomStripCentre - kTopStripCentre);
  out.picture.top = top.centre - out.picture.height * kTopStripCentre;
  return out;
}

std::optional<double> reference_difference(PixelView image, const PictureRect& picture) {
  // Keeps the divisions by width and height below meaningful.
  if (picture.width <= 0 || picture.height <= 0) return std::nullopt;
  // Only rows from the bars' top to the ramp's bottom are visited, cut to the image, so a picture
  // partly outside it is compared where it is visible.
  const int y0 = std::max(0, static_cast<int>(std::floor(picture.top + kBarsBand.top * picture.height)));
  const int y1 = std::min(image.height, static_cast<int>(std::ceil(picture.top + kRampBand.bottom * picture.height)));
  const int x0 = std::max(0, static_cast<int>(std::floor(picture.left)));
  const int x1 = std::min(image.width, static_cast<int>(std::ceil(picture.left + picture.width)));
  double sum = 0;
  std::uint64_t n = 0;
  for (int y = y0; y < y1; ++y) {
    const double v = (y + 0.5 - picture.top) / picture.height;
    const std::uint8_t* row = image.data + static_cast<std::size_t>(y) * image.stride;
    for (int x = x0; x < x1; ++x) {
      const double u = (x + 0.5 - picture.left) / picture.width;
      if (!reference_interior(u, v)) continue;
      const Rgb want = reference_colour(u, v);
      // The bytes are promoted to int before subtracting, so a negative difference does not wrap.
      // The image stores blue first, hence index 2 for red.
      sum += std::abs(row[x * 4 + 2] - want.r) + std::abs(row[x * 4 + 1] - want.g) + std::abs(row[x * 4] - want.b);
      n += 3;
    }
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

}  // namespace kestrune::tools::e2e
