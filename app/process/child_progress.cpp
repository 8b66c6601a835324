/*
 * Splits an encoder's error stream into frame counts and messages, one line at a time. Frame lines
 * go through a clock local to the reading loop, which turns the growth between two counts into
 * milliseconds per frame for the sink. Other lines are offered to the shared ring under its lock,
 * while the frames-seen flag is atomic and needs none.
 */
#include "app/process/child_progress.hpp"

#include <charconv>

#include "app/process/line_reader.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::process {

namespace {


// from_chars takes no plus sign, so one is removed first. "+12" gives 12; "", "-1", "12x" and a
// number too big for 64 bits give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Seconds in single precision, the nanoseconds as the fraction.
float seconds_f32(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - secs).count();
  return static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1e9f;
}

}  // namespace

void ChildProgress::keep_line(std::string_view line) {
  // "rror" matches both "Error" and "error", so "Error code=5" is kept while "speed=1x" is
  // dropped.
  if (line.find('=') != std::string_view::npos && line.find("rror") == std::string_view::npos) return;
  if (recent.size() >= kRecentLineCount) recent.pop_front();
  recent.emplace_back(line);
}

std::vector<std::string> ChildProgress::recent_lines() {
  std::scoped_lock hold(mu);
  return {recent.begin(), recent.end()};
}

std::optional<FrameReading> parse_frame_line(FrameClock& clock, std::string_view text, platform::MonoTime now) {
  const auto frames = parse_unsigned(core::text::trim_ascii(text));
  if (!frames) return std::nullopt;
  FrameReading reading;
  reading.above_zero = *frames > 0;
  // Only growth is measured: an equal count would divide by zero, and a lower one would wrap the
  // unsigned difference.
  if (clock.last && *frames > clock.last->frames) {
    // A clock that never goes back; a sample from the same instant gives 0.
    const auto elapsed = now > clock.last->at ? now - clock.last->at : std::chrono::nanoseconds(0);
    // From 100 to 150 frames in 0.5 s gives 500 / 50 = 10 ms.
    reading.ms_per_frame = seconds_f32(elapsed) * 1000.0f / static_cast<float>(*frames - clock.last->frames);
  }
  // Stored even when the count stood still or fell, so the next reading covers only the time since
  // this line.
  clock.last = FrameClock::Sample{*frames, now};
  return reading;
}

void read_child_progress(std::shared_ptr<ChildProgress> progress, platform::OwnedFd pipe,
                         std::shared_ptr<EncodeStatsSink> sink, const platform::Clock& clock) {
  LineReader reader(std::move(pipe));
  FrameClock frames;
  std::string line;
  while (reader.read_line(line)) {
    if (!core::text::is_valid_utf8(line)) break;
    const auto text = without_line_ending(line);
    if (text.size() >= kFramePrefix.size() && text.starts_with(kFramePrefix)) {
      // A frame line whose number cannot be read is dropped; it does not reach the ring.
      if (auto reading = parse_frame_line(frames, text.substr(kFramePrefix.size()), clock.now())) {
        if (reading->above_zero) progress->frames_seen.store(true);
        if (reading->ms_per_frame && sink) sink->encode_ms(*reading->ms_per_frame);
      }
    } else {
      std::scoped_lock hold(progress->mu);
      progress->keep_line(text);
    }
    reuse_line_buffer(line);
  }
}

}  // namespace kestrune::app::process
