/*
 * Counts what all inbound transfers hold, through atomic reservations that either fit under a
 * limit or change nothing.
 */
#include "app/files/inbound_budget.hpp"

namespace kestrune::app::files {

InboundCounters& inbound_counters() {
  // Never destroyed: detached writer threads give back into it to the end.
  static auto* counters = new InboundCounters();
  return *counters;
}

bool reserve(std::atomic<std::uint64_t>& counter, std::uint64_t amount, std::uint64_t limit) {
  auto now = counter.load(std::memory_order_relaxed);
  while (true) {
    // Comparing with limit - amount cannot wrap: with limit 10 and amount 3, a count of 7 passes
    // and 8 fails.
    if (amount > limit || now > limit - amount) return false;
    if (counter.compare_exchange_weak(now, now + amount, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return true;
    }
  }
}

void give_back(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  counter.fetch_sub(amount, std::memory_order_acq_rel);
}

// The live slot goes back even if no chunk was accepted.
SpoolBudget::~SpoolBudget() {
  auto& c = inbound_counters();
  give_back(c.bytes, bytes.load());
  give_back(c.chunks, chunks.load());
  give_back(c.live, 1);
}

}  // namespace kestrune::app::files
