/*
 * Stands in for the system's input queue and cursor. send logs each batch, takes the next scripted
 * delivery if there is one, and moves the cursor by the records that got through. The cursor calls
 * are logged as well and can be made to fail, and a test reads the logs back as copies.
 */
#include "platform/sim/input.hpp"

#include <algorithm>
#include <climits>

namespace kestrune::platform::sim {
namespace {

// Sums in 64 bits and then clamps, so INT32_MAX + 5 stays INT32_MAX instead of overflowing.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, INT32_MIN, INT32_MAX));
}

}  // namespace

input::Delivery SimInput::send(std::span<const input::InputRecord> records) {
  std::scoped_lock lock(mu_);
  // Logged whole, even when the script lets fewer records through.
  batches_.emplace_back(records.begin(), records.end());
  input::Delivery d{static_cast<std::uint32_t>(records.size()), 0};
  if (!scripted_.empty()) {
    // A script cannot deliver more than was given: for 3 records, a scripted 5 gives 3 and a
    // scripted 1 gives 1.
    d.sent = std::min(d.sent, scripted_.front().sent);
    d.error = scripted_.front().error;
    scripted_.pop_front();
  }
  for (std::size_t i = 0; i < d.sent; ++i) {
    const auto* m = std::get_if<input::MouseInput>(&records[i]);
    // Only relative moves count here; absolute ones leave the cursor where it is.
    if (m && (m->flags & input::kMouseMove) && !(m->flags & input::kMouseAbsolute)) {
      cursor_ = {saturating_add(cursor_.x, m->dx), saturating_add(cursor_.y, m->dy)};
    }
  }
  return d;
}

std::optional<input::CursorPoint> SimInput::cursor_position() {
  std::scoped_lock lock(mu_);
  ++reads_;
  if (fail_reads_) return std::nullopt;
  return cursor_;
}

bool SimInput::set_cursor_position(input::CursorPoint point) {
  std::scoped_lock lock(mu_);
  // Logged before the failure check, so refused attempts show in cursor_sets too.
  sets_.push_back(point);
  if (fail_sets_) return false;
  cursor_ = point;
  return true;
}

void SimInput::script_delivery(std::uint32_t sent, int error) {
  std::scoped_lock lock(mu_);
  scripted_.push_back({sent, error});
}

void SimInput::set_cursor(input::CursorPoint point) {
  std::scoped_lock lock(mu_);
  cursor_ = point;
}

input::CursorPoint SimInput::cursor() const {
  std::scoped_lock lock(mu_);
  return cursor_;
}

void SimInput::fail_cursor_reads(bool fail) {
  std::scoped_lock lock(mu_);
  fail_reads_ = fail;
}

void SimInput::fail_cursor_sets(bool fail) {
  std::scoped_lock lock(mu_);
  fail_sets_ = fail;
}

std::vector<std::vector<input::InputRecord>> SimInput::batches() const {
  std::scoped_lock lock(mu_);
  return batches_;
}

std::vector<input::InputRecord> SimInput::records() const {
  std::scoped_lock lock(mu_);
  std::vector<input::InputRecord> all;
  for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
  return all;
}

std::vector<input::CursorPoint> SimInput::cursor_sets() const {
  std::scoped_lock lock(mu_);
  return sets_;
}

std::size_t SimInput::cursor_reads() const {
  std::scoped_lock lock(mu_);
  return reads_;
}

// Empties the logs only: the cursor, the pending scripted deliveries and the failure switches stay
// as they are.
void SimInput::clear() {
  std::scoped_lock lock(mu_);
  batches_.clear();
  sets_.clear();
  reads_ = 0;
}

}  // namespace kestrune::platform::sim
