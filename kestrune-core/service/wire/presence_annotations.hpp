#pragma once
// The host's annotation store for one session: assembles strokes from their
// pieces, applies undo, clear and fade, and gives the overlay's strokes with
// their runs (consecutive arrived pieces joined into one line).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/service/wire/presence_msgs.hpp"
#include "platform/clock.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// What one viewer can make the host hold.
inline constexpr std::size_t kAnnotMaxStrokes = 200;
inline constexpr std::size_t kAnnotMaxPoints = 16000;
inline constexpr std::size_t kAnnotUndoMemory = 256;
// Completed strokes fade over this long while fading is on.
inline constexpr std::uint32_t kAnnotFadeMs = 3000;
// A stroke without a new piece for this long starts to fade as if complete;
// a later piece of it is still taken and stops the fade.
inline constexpr std::uint32_t kAnnotIdleFinishSeconds = 10;
// Every message costs one token: a burst of 400, then 200 a second.
inline constexpr double kAnnotBucketTokens = 400.0;
inline constexpr double kAnnotBucketRefillPerSecond = 200.0;

struct InkStroke {
  std::uint32_t color = 0;  // 24 bits
  std::uint16_t width = 1;  // 1 to 60
  std::uint8_t tool = 0;
  // Indexed by piece; an empty slot is a piece that has not arrived (an
  // arrived piece holds at least one point).
  std::vector<std::vector<std::uint16_t>> pieces;
  bool complete = false;     // its final piece arrived
  bool idle = false;         // no new piece for a while: it fades like a complete stroke
  std::uint16_t chunks = 0;  // pieces of the complete stroke
  platform::MonoTime updated_at{};
  platform::MonoTime completed_at{};  // fading counts from here (completion, idleness or the fade switch)

  bool fades() const { return complete || idle; }
};

// The runs of a stroke: each maximal series of consecutive arrived pieces as
// one flat x, y list; a missing piece ends a run.
std::vector<std::vector<std::uint16_t>> stroke_runs(const InkStroke& stroke);

// One stroke of the `annot-ink` payload.
struct OverlayStroke {
  std::uint32_t id = 0;
  std::uint32_t color = 0;
  std::uint16_t width = 0;
  std::uint8_t tool = 0;
  std::vector<std::vector<std::uint16_t>> runs;  // never empty
  std::optional<std::uint32_t> fade_ms;          // ms left while fading, else null
  friend bool operator==(const OverlayStroke&, const OverlayStroke&) = default;
};
KR_JSON_RECORD(OverlayStroke, "struct OverlayStroke", json::field("id", &OverlayStroke::id),
               json::field("color", &OverlayStroke::color), json::field("width", &OverlayStroke::width),
               json::field("tool", &OverlayStroke::tool), json::field("runs", &OverlayStroke::runs),
               json::field("fade_ms", &OverlayStroke::fade_ms))

class AnnotationStore {
 public:
  // Each returns whether anything visible changed; pieces outside the
  // accepted ranges are dropped silently. `apply` is the viewer's door: it
  // spends a token of the rate bucket first, and a message without one is dropped.
  bool apply(const AnnotMsg& msg, platform::MonoTime now);
  // Refills the bucket up to `now` and spends one token; false when none is left.
  bool admit(platform::MonoTime now);
  bool stroke(const AnnotStroke& piece, platform::MonoTime now);
  bool undo(const AnnotUndo& msg);
  bool clear(const AnnotClear& msg);
  bool fade(const AnnotFade& msg, platform::MonoTime now);
  // Clears everything drawn so far, as the host's user may.
  bool clear_all();
  // Starts the fade of idle strokes and removes faded ones.
  bool tick(platform::MonoTime now);

  const std::map<std::uint32_t, InkStroke>& strokes() const { return strokes_; }
  std::uint32_t cleared_mark() const { return cleared_; }
  bool fading() const { return fade_; }
  bool is_undone(std::uint32_t id) const;
  std::uint32_t highest_id() const { return highest_; }
  double tokens() const { return tokens_; }
  // The last point of the newest stroke that has any point.
  std::optional<std::vector<std::uint16_t>> tip() const;

  // The strokes with at least one run, in ascending id.
  std::vector<OverlayStroke> overlay(platform::MonoTime now) const;

 private:
  void enforce_point_budget(std::uint32_t keep);

  std::map<std::uint32_t, InkStroke> strokes_;
  std::deque<std::uint32_t> undone_;
  std::uint32_t cleared_ = 0;
  std::uint32_t highest_ = 0;
  bool fade_ = false;
  double tokens_ = kAnnotBucketTokens;
  std::optional<platform::MonoTime> refilled_at_;  // none until the first message
};

}  // namespace kestrune::core::service::wire
