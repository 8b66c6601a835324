/*
 * Sleeps to the stored due time, then sets the next one before returning.
 */
#include "kestrune-core/runtime/interval.hpp"

namespace kestrune::core::runtime {

boost::asio::awaitable<void> Interval::tick() {
  co_await clock_->sleep_until(next_);
  const auto now = clock_->now();
  next_ += period_;
  // With period 10, due 0 and now 25, next is 35.
  if (next_ <= now) next_ = now + period_;
}

}  // namespace kestrune::core::runtime
