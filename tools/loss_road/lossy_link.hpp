#pragma once
// One direction of an in-process link: which packets it loses (at random,
// or in bursts after Gilbert and Elliott's two states) and when the others
// arrive (a fixed delay, order kept). Seeded: a run repeats exactly.

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <utility>

#include "common/bytes.hpp"
#include "platform/clock.hpp"

namespace kestrune::tools::loss_road {

// `loss` is the share of packets lost in the long run. With a mean burst
// length above 1 the losses come in runs of that mean length: a good state
// that loses nothing and a bad one that loses everything.
struct LossShape {
  double loss = 0;
  double burst = 1;
  friend bool operator==(const LossShape&, const LossShape&) = default;
};

class LossPattern {
 public:
  explicit LossPattern(std::uint32_t seed) : rng_(seed) {}
  // Whether the next packet is lost; the shape may change between packets.
  bool lose(const LossShape& shape);
  // Whether a burst is under way (the bad state), without drawing.
  bool in_burst() const { return bad_; }

 private:
  std::mt19937_64 rng_;
  bool bad_ = false;
};

template <class T>
class DelayLine {
 public:
  void push(platform::MonoTime arrival, T item) { items_.emplace_back(arrival, std::move(item)); }
  // The next item due at `now`, oldest first.
  bool pop_due(platform::MonoTime now, T& out) {
    if (items_.empty() || items_.front().first > now) return false;
    out = std::move(items_.front().second);
    items_.pop_front();
    return true;
  }
  bool empty() const { return items_.empty(); }

 private:
  std::deque<std::pair<platform::MonoTime, T>> items_;
};

}  // namespace kestrune::tools::loss_road
