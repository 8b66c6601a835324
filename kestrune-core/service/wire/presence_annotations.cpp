/*
 * Assembles ink strokes from pieces that may come late, twice or not at all, and lists them for
 * drawing. apply() spends a token and then dispatches to stroke(), undo(), clear() or fade();
 * calling those directly bypasses the bucket. Strokes live in a map by id, and eviction, clearing
 * and tip() take a lower id to be an older stroke. overlay() only reports the fade time left, so
 * tick() has to run regularly to mark idle strokes and remove faded ones.
 */
#include "kestrune-core/service/wire/presence_annotations.hpp"

#include <algorithm>
#include <chrono>

#include "common/overloaded.hpp"

namespace kestrune::core::service::wire {

namespace {

std::size_t point_count(const InkStroke& s) {
  std::size_t n = 0;
  for (const auto& p : s.pieces) n += p.size() / 2;
  return n;
}

bool piece_in_range(const AnnotStroke& p) {
  if (p.tool > static_cast<std::uint8_t>(AnnotTool::Arrow)) return false;
  if (p.chunk >= kAnnotMaxPieces) return false;
  if (p.pts.size() < kAnnotMinValues || p.pts.size() > kAnnotMaxValues) return false;
  // An arrow is one piece, so 0 is the only index it may have.
  if (p.tool == static_cast<std::uint8_t>(AnnotTool::Arrow) && (p.chunk != 0 || p.pts.size() > kAnnotArrowMaxValues)) {
    return false;
  }
  // `chunks` is read only from a final piece, and the index must lie below it: 3 pieces allow 0 to
  // 2.
  if (p.done && (p.chunks == 0 || p.chunks > kAnnotMaxPieces || p.chunk >= p.chunks)) return false;
  return true;
}

}  // namespace

// Pieces {1,1,2,2}, {}, {3,3} give two runs, {1,1,2,2} and {3,3}; without the gap they would be
// one.
std::vector<std::vector<std::uint16_t>> stroke_runs(const InkStroke& stroke) {
  std::vector<std::vector<std::uint16_t>> runs;
  std::vector<std::uint16_t> current;
  // Most strokes are one run: one allocation for all of its values.
  std::size_t values = 0;
  for (const auto& piece : stroke.pieces) values += piece.size();
  current.reserve(values);
  for (const auto& piece : stroke.pieces) {
    if (piece.empty()) {
      if (!current.empty()) runs.push_back(std::move(current));
      // Gives the moved-from vector a known empty state before it collects the next run.
      current.clear();
      continue;
    }
    current.insert(current.end(), piece.begin(), piece.end());
  }
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

bool AnnotationStore::is_undone(std::uint32_t id) const {
  return std::find(undone_.begin(), undone_.end(), id) != undone_.end();
}

// The bucket starts full and the first call only sets the time base. From 0 tokens, half a second
// brings 100, while ten seconds stop at the cap of 400.
bool AnnotationStore::admit(platform::MonoTime now) {
  if (refilled_at_ && now > *refilled_at_) {
    const double seconds = std::chrono::duration<double>(now - *refilled_at_).count();
    tokens_ = std::min(kAnnotBucketTokens, tokens_ + kAnnotBucketRefillPerSecond * seconds);
  }
  // A clock read that went back refills nothing and moves nothing back.
  if (!refilled_at_ || now > *refilled_at_) refilled_at_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

std::optional<std::vector<std::uint16_t>> AnnotationStore::tip() const {
  for (auto it = strokes_.rbegin(); it != strokes_.rend(); ++it) {
    const auto& pieces = it->second.pieces;
    for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
      if (p->size() >= 2) return std::vector<std::uint16_t>{(*p)[p->size() - 2], (*p)[p->size() - 1]};
    }
  }
  return std::nullopt;
}

bool AnnotationStore::apply(const AnnotMsg& msg, platform::MonoTime now) {
  if (!admit(now)) return false;
  return std::visit(overloaded{[&](const AnnotStroke& m) { return stroke(m, now); },
                               [&](const AnnotUndo& m) { return undo(m); },
                               [&](const AnnotClear& m) { return clear(m); },
                               [&](const AnnotFade& m) { return fade(m, now); }},
                    msg);
}

bool AnnotationStore::stroke(const AnnotStroke& p, platform::MonoTime now) {
  if (p.id == 0 || p.id <= cleared_ || is_undone(p.id) || !piece_in_range(p)) return false;

  auto it = strokes_.find(p.id);
  if (it == strokes_.end()) {
    // Making room before the insert keeps the new stroke itself from being the one evicted.
    if (strokes_.size() >= kAnnotMaxStrokes) strokes_.erase(strokes_.begin());
    InkStroke s;
    // Colour, width and tool come from whichever piece arrives first; later pieces do not change
    // them.
    s.color = p.color & kAnnotColorMask;
    s.width = p.width == 0 ? 1 : std::min(p.width, kAnnotMaxWidth);
    s.tool = p.tool;
    s.updated_at = now;
    it = strokes_.emplace(p.id, std::move(s)).first;
  }
  highest_ = std::max(highest_, p.id);
  InkStroke& s = it->second;

  // A complete stroke only takes final pieces of its own extent.
  if (s.complete && (!p.done || p.chunk >= s.chunks)) return false;
  s.updated_at = now;
  // Piece 5 arriving after 0 and 1 grows the list to six slots and leaves 2 to 4 empty as gaps.
  if (s.pieces.size() <= p.chunk) s.pieces.resize(std::size_t{p.chunk} + 1);

  const std::size_t n = p.pts.size() & ~std::size_t{1};  // an odd last value is dropped
  auto& slot = s.pieces[p.chunk];
  // The size test comes first, so std::equal cannot read past the end of the new points.
  const bool same = slot.size() == n && std::equal(slot.begin(), slot.end(), p.pts.begin());
  // A piece still being drawn is expected to grow: with 8 values stored, 6 are refused, but 8
  // different ones replace them. A final piece may be shorter.
  if (!p.done && !slot.empty() && n < slot.size()) return false;  // an older copy
  if (same) {
    // A final piece with known points still has to pass once, because it completes the stroke.
    if (!p.done || s.complete) return false;  // a repeat
  } else {
    slot.assign(p.pts.begin(), p.pts.begin() + static_cast<std::ptrdiff_t>(n));
  }

  s.idle = false;  // drawing again: an idle stroke stops fading
  if (p.done && !s.complete) {
    s.complete = true;
    s.chunks = p.chunks;
    // Cuts slots beyond the final count and adds empty ones for pieces yet to come.
    s.pieces.resize(p.chunks);
    s.completed_at = now;
  }
  enforce_point_budget(p.id);
  return true;
}

void AnnotationStore::enforce_point_budget(std::uint32_t keep) {
  std::size_t total = 0;
  for (const auto& [id, s] : strokes_) total += point_count(s);
  // Drops whole strokes from the lowest id up: at 16500 points, losing one of 700 leaves 15800 and
  // ends the loop. `keep` is skipped, so the stroke just drawn survives.
  for (auto it = strokes_.begin(); total > kAnnotMaxPoints && it != strokes_.end();) {
    if (it->first == keep) {
      ++it;
      continue;
    }
    total -= point_count(it->second);
    it = strokes_.erase(it);
  }
}

bool AnnotationStore::undo(const AnnotUndo& msg) {
  if (!is_undone(msg.id)) {
    if (undone_.size() == kAnnotUndoMemory) undone_.pop_front();
    // The id is remembered even when no such stroke is held, so pieces arriving after the undo are
    // refused by stroke().
    undone_.push_back(msg.id);
  }
  return strokes_.erase(msg.id) > 0;
}

bool AnnotationStore::clear(const AnnotClear& msg) {
  cleared_ = std::max(cleared_, msg.upto);
  const std::size_t before = strokes_.size();
  // upper_bound() includes the mark itself: with ids 3, 8 and 12, a mark of 8 leaves only 12. The
  // mark never goes down, so late pieces of cleared strokes stay out.
  strokes_.erase(strokes_.begin(), strokes_.upper_bound(cleared_));
  return strokes_.size() < before;
}

bool AnnotationStore::clear_all() { return clear(AnnotClear{highest_}); }

bool AnnotationStore::fade(const AnnotFade& msg, platform::MonoTime now) {
  // Without this return, a repeated "on" would restart the countdown of every fading stroke.
  if (msg.value == fade_) return false;
  fade_ = msg.value;
  if (fade_) {
    // Fading counts from the switch for strokes completed before it.
    for (auto& [id, s] : strokes_) {
      if (s.fades()) s.completed_at = now;
    }
  }
  return true;
}

bool AnnotationStore::tick(platform::MonoTime now) {
  using std::chrono::seconds;
  bool changed = false;
  for (auto it = strokes_.begin(); it != strokes_.end();) {
    InkStroke& s = it->second;
    // The fades() test lets this happen once per pause; otherwise each tick would move
    // `completed_at` on and the fade would never end.
    if (!s.fades() && now - s.updated_at >= seconds(kAnnotIdleFinishSeconds)) {
      // Only the fade starts: the pen may just rest, and the rest of the stroke still comes.
      s.idle = true;
      s.completed_at = now;
      changed = changed || fade_;
    }
    if (fade_ && s.fades() && now - s.completed_at >= std::chrono::milliseconds(kAnnotFadeMs)) {
      it = strokes_.erase(it);
      changed = true;
      continue;
    }
    ++it;
  }
  return changed;
}

std::vector<OverlayStroke> AnnotationStore::overlay(platform::MonoTime now) const {
  std::vector<OverlayStroke> out;
  out.reserve(strokes_.size());
  for (const auto& [id, s] : strokes_) {
    auto runs = stroke_runs(s);
    if (runs.empty()) continue;
    OverlayStroke o;
    o.id = id;
    o.color = s.color;
    o.width = s.width;
    o.tool = s.tool;
    o.runs = std::move(runs);
    if (fade_ && s.fades()) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.completed_at).count();
      // 1200 ms into the fade leaves 1800. A `now` before `completed_at` counts as no time passed
      // and gives the full 3000, and a stroke past its time shows 0 until tick() removes it.
      o.fade_ms = since >= kAnnotFadeMs ? 0 : static_cast<std::uint32_t>(kAnnotFadeMs - std::max<long long>(since, 0));
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kestrune::core::service::wire
