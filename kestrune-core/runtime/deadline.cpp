#include "kestrune-core/runtime/deadline.hpp"

namespace kestrune::core::runtime {

namespace detail {
boost::asio::awaitable<Winner> race_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_until(deadline));
  co_return r.index() == 0 ? Winner::Operation : Winner::Deadline;
}
}  // namespace detail

boost::asio::awaitable<Winner> with_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<void> op) {
  return detail::on_own_strand(detail::race_deadline(clock, deadline, std::move(op)));
}

}  // namespace kestrune::core::runtime
