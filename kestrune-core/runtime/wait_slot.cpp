#include "kestrune-core/runtime/wait_slot.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <shared_mutex>

namespace kestrune::core::runtime::detail {
namespace {

// Whether a context has begun to go away. Its channels forget their parked
// receives when it shuts down but still believe one is waiting, so a wake
// after that (a sender dropped by a frame being destroyed) would complete a
// receive that is no longer there. Wakes hold the lock shared while they send;
// the shut-down takes it alone, so none is half way through when it proceeds.
struct ContextGate {
  std::shared_mutex mu;
  bool shut = false;
};

// Registered after the context's channel service (the first slot's channel
// is made after it), so it is shut down before that service: services go in
// the reverse order of their making.
class SlotGateService : public boost::asio::execution_context::service {
 public:
  using key_type = SlotGateService;
  static inline boost::asio::execution_context::id id;
  explicit SlotGateService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), gate(std::make_shared<ContextGate>()) {}
  void shutdown() override {
    std::unique_lock lock(gate->mu);
    gate->shut = true;
  }
  const std::shared_ptr<ContextGate> gate;
};

}  // namespace

class WaitSlot {
 public:
  explicit WaitSlot(const boost::asio::any_io_executor& ex)
      : chan(ex, 1),
        gate(boost::asio::use_service<SlotGateService>(boost::asio::query(ex, boost::asio::execution::context)).gate) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> chan;
  const std::shared_ptr<ContextGate> gate;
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
  WaitSlot& slot = *waiter.slot;
  std::shared_lock lock(slot.gate->mu);
  if (slot.gate->shut) return;
  slot.chan.try_send(boost::system::error_code{});
}

}  // namespace kestrune::core::runtime::detail
