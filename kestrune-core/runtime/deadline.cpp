#include "kestrune-core/runtime/deadline.hpp"

namespace kestrune::core::runtime {

boost::asio::awaitable<Winner> with_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_until(deadline));
  co_return r.index() == 0 ? Winner::Operation : Winner::Deadline;
}

}  // namespace kestrune::core::runtime
