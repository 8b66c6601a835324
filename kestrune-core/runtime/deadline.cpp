/*
 * Races the operation against a sleep on the given clock; index 0 is the operation because it is
 * passed first.
 */
#include "kestrune-core/runtime/deadline.hpp"

namespace kestrune::core::runtime {

boost::asio::awaitable<Winner> with_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<void> op) {
  auto sleeping = clock.sleep_until(deadline);
  auto r = co_await race(std::move(op), std::move(sleeping));
  co_return r.index() == 0 ? Winner::Operation : Winner::Deadline;
}

}  // namespace kestrune::core::runtime
