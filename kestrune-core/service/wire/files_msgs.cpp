/*
 * Works out piece counts, receive progress reports and bounded folder listings from plain values,
 * keeping no state between calls.
 */
#include "kestrune-core/service/wire/files_msgs.hpp"

#include <algorithm>
#include <limits>

namespace kestrune::core::service::wire {

std::optional<std::uint32_t> file_chunk_count(std::uint64_t size, std::uint32_t piece_size) {
  if (piece_size == 0) return std::nullopt;
  // Rounds up without adding to `size`, which could overflow: 4097 bytes at 2048 give 2 + 1 = 3.
  // An empty file has 0 pieces, not nullopt.
  const std::uint64_t pieces = size / piece_size + (size % piece_size != 0 ? 1 : 0);
  if (pieces > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(pieces);
}

// Sorting lets unique drop repeats and exposes the gaps: {4, 1, 1} gives got 2, high 4, missing 0,
// 2, 3. Pieces above `high` are not listed.
FileAck file_ack(std::uint32_t id, std::vector<std::uint32_t> received) {
  std::sort(received.begin(), received.end());
  received.erase(std::unique(received.begin(), received.end()), received.end());
  FileAck ack;
  ack.id = id;
  ack.got = static_cast<std::uint32_t>(received.size());
  if (received.empty()) return ack;
  ack.high = received.back();
  // Walk the gaps below `high` in ascending order.
  std::uint32_t next = 0;
  for (std::uint32_t index : received) {
    for (; next < index && ack.missing.size() < kFileAckMaxMissing; ++next) ack.missing.push_back(next);
    if (ack.missing.size() == kFileAckMaxMissing) break;
    next = index + 1;
  }
  return ack;
}

void bound_listing(std::vector<FsEntry>& entries) {
  std::size_t kept = 0;
  std::size_t bytes = 0;
  for (const FsEntry& e : entries) {
    if (kept == kListingMaxEntries) break;
    // The first entry over the byte bound ends the listing, even if a later, shorter one would
    // fit.
    bytes += e.name.size() + kListingEntryOverhead;
    if (bytes > kListingMaxBytes) break;
    ++kept;
  }
  const std::size_t left_out = entries.size() - kept;
  if (left_out == 0) return;
  entries.resize(kept);
  FsEntry note;
  note.name.append(kListingEllipsis).append(" ").append(std::to_string(left_out)).append(" ").append(kListingMoreWord);
  note.sentinel = true;
  entries.push_back(std::move(note));
}

}  // namespace kestrune::core::service::wire
