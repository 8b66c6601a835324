#pragma once
// What all inbound transfers of the process may hold at once, shared by
// every session and writer thread, and each transfer's share of it.

#include <atomic>
#include <cstdint>

namespace kestrune::app::files {

inline constexpr std::uint64_t kMaxLiveTransfers = 64;
inline constexpr std::uint64_t kMaxAcceptedChunks = 2'000'000;
inline constexpr std::uint64_t kMaxAcceptedBytes = 8ULL << 30;
inline constexpr std::uint64_t kMaxQueuedBytes = 8ULL << 20;

struct InboundCounters {
  std::atomic<std::uint64_t> live{0};      // transfers that started a writer
  std::atomic<std::uint64_t> chunks{0};    // chunks handed to writers
  std::atomic<std::uint64_t> bytes{0};     // bytes of those chunks
  std::atomic<std::uint64_t> queued{0};    // allocated size of buffers waiting in writer queues
};
InboundCounters& inbound_counters();

// Adds `amount` unless that would wrap or pass `limit`; tested and added in
// one compare-and-swap, so concurrent sessions never overshoot.
bool reserve(std::atomic<std::uint64_t>& counter, std::uint64_t amount, std::uint64_t limit);
void give_back(std::atomic<std::uint64_t>& counter, std::uint64_t amount);

// One transfer's part of the accepted chunks and bytes, and its live slot
// (taken before it is made). Held by the writer, its thread and the spool;
// the last to let go gives it all back.
struct SpoolBudget {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> chunks{0};

  SpoolBudget() = default;
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;
  ~SpoolBudget();
};

}  // namespace kestrune::app::files
