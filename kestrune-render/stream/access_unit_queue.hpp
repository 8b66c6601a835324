#pragma once
// The locked hand-over of access units from the receive thread to the main
// loop. When the main loop falls behind, the backlog rules drop whole units,
// preferring to keep the newest key unit and what follows it.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "kestrune-render/stream/access_unit.hpp"
#include "kestrune-render/stream/diagnostics.hpp"

namespace kestrune::render::stream {

inline constexpr std::string_view kBacklogOverflow = "AU backlog overflow — dropped ";
inline constexpr std::string_view kBacklogUnits = " AU(s), reference_gap=";
inline constexpr std::string_view kBacklogRejected = ", incoming_rejected=";

constexpr std::uint64_t kMaxUnitBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxQueuedBytes = 64ull * 1024 * 1024;
constexpr std::size_t kBacklogEntries = 8;
constexpr std::size_t kMaxEntries = 4096;

struct QueuedAccessUnit {
  AccessUnit unit;
  std::uint64_t size = 0;
  bool key = false;
};

struct TakenAccessUnits {
  std::deque<QueuedAccessUnit> entries;
  std::uint64_t total_bytes = 0;
};

// The whole backlog line for a drop.
std::string backlog_line(std::size_t dropped, bool reference_gap, bool incoming_rejected);

class AccessUnitQueue {
 public:
  explicit AccessUnitQueue(DiagnosticSink sink = stderr_sink()) : sink_(std::move(sink)) {}

  void push(AccessUnit unit);
  TakenAccessUnits take_all();
  std::size_t size() const;
  std::uint64_t total_bytes() const;

 private:
  void drop_oldest(std::size_t count);

  mutable std::mutex mu_;
  std::deque<QueuedAccessUnit> entries_;
  std::uint64_t total_bytes_ = 0;
  DiagnosticSink sink_;
};

}  // namespace kestrune::render::stream
