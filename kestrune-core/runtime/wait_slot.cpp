#include "kestrune-core/runtime/wait_slot.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrune::core::runtime::detail {

class WaitSlot {
 public:
  explicit WaitSlot(const boost::asio::any_io_executor& ex) : chan(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> chan;
};

std::shared_ptr<Waiter> make_waiter(const boost::asio::any_io_executor& ex) {
  auto w = std::make_shared<Waiter>();
  w->slot = std::make_shared<WaitSlot>(ex);
  return w;
}

boost::asio::awaitable<void> wait_on(std::shared_ptr<Waiter> waiter) {
  auto slot = waiter->slot;
  boost::system::error_code ec;
  co_await slot->chan.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // A cancelled receive reports the channel's own code; callers see a cancellation.
  if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
  // Woken, but the race this wait was part of was already decided (the
  // deadline fired first): give the wake-up back rather than win late.
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

namespace {
thread_local int t_teardowns = 0;
}  // namespace

TeardownScope::TeardownScope() { ++t_teardowns; }
TeardownScope::~TeardownScope() { --t_teardowns; }

void wake(const Waiter& waiter) {
  if (t_teardowns > 0) return;
  waiter.slot->chan.try_send(boost::system::error_code{});
}

}  // namespace kestrune::core::runtime::detail
