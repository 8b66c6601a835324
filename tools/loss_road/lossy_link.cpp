#include "tools/loss_road/lossy_link.hpp"

#include <algorithm>

namespace kestrune::tools::loss_road {

bool LossPattern::lose(const LossShape& shape) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double loss = std::clamp(shape.loss, 0.0, 1.0);
  if (shape.burst <= 1.0 || loss <= 0.0 || loss >= 1.0) {
    bad_ = false;
    return u(rng_) < loss;
  }
  // Leaving the bad state ends a burst: mean length 1 / leave. Entering it
  // is as likely as the long-run share asks: loss = enter / (enter + leave).
  const double leave = 1.0 / shape.burst;
  const double enter = loss * leave / (1.0 - loss);
  bad_ = bad_ ? u(rng_) >= leave : u(rng_) < enter;
  return bad_;
}

}  // namespace kestrune::tools::loss_road
