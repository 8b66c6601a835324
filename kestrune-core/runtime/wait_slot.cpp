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
#include <unordered_set>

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
  // The slots whose channel still stands; changed with `mu` held alone.
  std::unordered_set<WaitSlot*> slots;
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
  // Made after the channel service, so destroyed before it: the channels of
  // slots that outlive the context go while their service still stands.
  ~SlotGateService() override;
  void shutdown() override {
    std::unique_lock lock(gate->mu);
    gate->shut = true;
  }
  const std::shared_ptr<ContextGate> gate;
};

}  // namespace

// A slot may outlive its context: a plain thread that took a waiter from a
// channel to wake it can hold its last count after the runtime is gone. The
// channel's destructor unlinks it from the context's channel service, so the
// context destroys the channels still standing before that service goes.
class WaitSlot {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit WaitSlot(const boost::asio::any_io_executor& ex)
      : chan(std::make_unique<Channel>(ex, 1)),
        gate(boost::asio::use_service<SlotGateService>(boost::asio::query(ex, boost::asio::execution::context)).gate) {
    std::unique_lock lock(gate->mu);
    gate->slots.insert(this);
  }
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  ~WaitSlot() {
    std::unique_lock lock(gate->mu);
    gate->slots.erase(this);
    chan.reset();
  }
  std::unique_ptr<Channel> chan;  // gone once the context is
  const std::shared_ptr<ContextGate> gate;
};

SlotGateService::~SlotGateService() {
  std::unique_lock lock(gate->mu);
  gate->shut = true;
  for (WaitSlot* slot : gate->slots) slot->chan.reset();
  gate->slots.clear();
}

std::shared_ptr<Waiter> make_waiter(const boost::asio::any_io_executor& ex) {
  auto w = std::make_shared<Waiter>();
  w->slot = std::make_shared<WaitSlot>(ex);
  return w;
}

boost::asio::awaitable<void> wait_on(std::shared_ptr<Waiter> waiter) {
  auto slot = waiter->slot;
  boost::system::error_code ec;
  co_await slot->chan->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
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
  slot.chan->try_send(boost::system::error_code{});
}

}  // namespace kestrune::core::runtime::detail
