#pragma once
// Progress of an encoder child, read from its standard error (ffmpeg started
// with "-nostats -progress pipe:2" writes key=value lines there, mixed with
// its error messages): the "frame=" lines become an encode-time statistic and
// the frames-seen flag that tells a working encoder from a stuck one; the last
// error lines are kept to report a failure in ffmpeg's own words.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::process {

inline constexpr std::size_t kRecentLineCount = 14;
inline constexpr std::string_view kFramePrefix = "frame=";

// Where the encode time of a host stream goes (the host statistics).
class EncodeStatsSink {
 public:
  virtual ~EncodeStatsSink() = default;
  virtual void encode_ms(double ms) = 0;
};

// Shared between the reader thread and the encoder code.
struct ChildProgress {
  std::mutex mu;                   // guards recent; held only while one line is offered
  std::deque<std::string> recent;  // oldest first, at most kRecentLineCount
  std::atomic<bool> frames_seen{false};

  // Offers one line to the ring; `mu` must be held. Progress pairs (a "="
  // without "rror") never enter it.
  void keep_line(std::string_view line);
  // A copy of the ring, oldest first.
  std::vector<std::string> recent_lines();
};

// The reader's last frame count and when it was read.
struct FrameClock {
  struct Sample {
    std::uint64_t frames = 0;
    platform::MonoTime at;
  };
  std::optional<Sample> last;
};

struct FrameReading {
  bool above_zero = false;
  std::optional<float> ms_per_frame;  // when the count grew since the last sample
};

// `text` is what follows "frame="; nothing when it is not a number (then the
// clock is untouched).
std::optional<FrameReading> parse_frame_line(FrameClock& clock, std::string_view text, platform::MonoTime now);

// Reads the pipe to its end (or a read error, or a line that is not UTF-8),
// then closes it. Blocks: it runs on a thread of its own. `sink` may be null.
void read_child_progress(std::shared_ptr<ChildProgress> progress, platform::OwnedFd pipe,
                         std::shared_ptr<EncodeStatsSink> sink, const platform::Clock& clock = platform::system_clock());

}  // namespace kestrune::app::process
