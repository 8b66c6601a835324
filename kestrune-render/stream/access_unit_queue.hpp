#pragma once
// The locked hand-over of access units from the receive thread to the main
// loop. When the main loop falls behind, the backlog rules drop whole units,
// preferring to keep the newest key unit and what follows it.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune-render/stream/access_unit.hpp"
#include "kestrune-render/stream/diagnostics.hpp"

namespace kestrune::render::stream {

inline constexpr std::string_view kBacklogOverflow = "AU backlog overflow — dropped ";
inline constexpr std::string_view kBacklogUnits = " AU(s), reference_gap=";
inline constexpr std::string_view kBacklogRejected = ", incoming_rejected=";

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
  // Where a unit that later ones may refer to was lost since the last take
  // (a drop with a reference gap): the entries from this index on follow
  // the gap. None when no such unit was lost.
  std::optional<std::size_t> gap_at;
};

// The backlog text for a drop, and the whole line.
std::string backlog_text(std::size_t dropped, bool reference_gap, bool incoming_rejected);
std::string backlog_line(std::size_t dropped, bool reference_gap, bool incoming_rejected);

class AccessUnitQueue {
 public:
  // The backlog lines pass a rate limit on `clock`.
  explicit AccessUnitQueue(DiagnosticSink sink = stderr_sink(), const platform::Clock& clock = platform::system_clock())
      : diag_(std::move(sink), clock) {}

  void push(AccessUnit unit);
  TakenAccessUnits take_all();
  std::size_t size() const;
  std::uint64_t total_bytes() const;

 private:
  void drop_oldest(std::size_t count);
  void note_gap(std::size_t at);

  mutable std::mutex mu_;  // guards the entries, the byte total and the gap
  std::deque<QueuedAccessUnit> entries_;
  std::uint64_t total_bytes_ = 0;
  std::optional<std::size_t> gap_at_;
  LimitedDiagnostics diag_;
};

}  // namespace kestrune::render::stream
