/*
 * Maps chunk indexes to places in the spool through a map of runs keyed by their first index.
 * Lookups take the last run starting at or below the index and test whether it reaches that far.
 * insert joins a chunk to its neighbours where it can, and erase_from trims or drops runs. Runs
 * never overlap, and size_ has to change along with their counts. Run ends are computed in 64 bits
 * because a run that holds the largest index ends at 4294967296.
 */
#include "app/files/chunk_index.hpp"

#include <limits>

namespace kestrune::app::files {

namespace {

constexpr std::uint64_t kIndexLimit = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

}  // namespace

// A run with first 10 and count 5 holds 10 to 14: for index 14 the end 15 is greater, so it
// matches; for 15 it is not, and the result is end.
ChunkIndex::Runs::const_iterator ChunkIndex::run_of(std::uint32_t index) const {
  auto it = runs_.upper_bound(index);
  if (it == runs_.begin()) return runs_.end();
  --it;
  if (std::uint64_t{it->first} + it->second.count > index) return it;
  return runs_.end();
}

bool ChunkIndex::insert(std::uint32_t index, std::uint64_t offset, std::uint64_t length) {
  auto next = runs_.upper_bound(index);
  Runs::iterator prev = runs_.end();
  if (next != runs_.begin()) {
    prev = std::prev(next);
    if (std::uint64_t{prev->first} + prev->second.count > index) return false;
  }
  ++size_;
  // Neighbouring indexes are not enough; length and spool position must continue too. After chunks
  // 0 to 2 of 2048 bytes from offset 0, chunk 3 joins only at offset 6144. Elsewhere it starts its
  // own run, so two runs may touch without being joined.
  const bool joins_prev = prev != runs_.end() && std::uint64_t{prev->first} + prev->second.count == index &&
                          prev->second.length == length &&
                          prev->second.offset + std::uint64_t{prev->second.count} * length == offset;
  const bool joins_next = next != runs_.end() && std::uint64_t{index} + 1 == next->first &&
                          next->second.length == length && offset + length == next->second.offset;
  if (joins_prev && joins_next) {
    // The new chunk fills the gap between two runs; the count of `next` must be read before it is
    // erased.
    prev->second.count += 1 + next->second.count;
    runs_.erase(next);
  } else if (joins_prev) {
    prev->second.count += 1;
  } else if (joins_next) {
    // The run now starts one lower: same node, new key.
    auto node = runs_.extract(next);
    node.key() = index;
    node.mapped().count += 1;
    node.mapped().offset = offset;
    runs_.insert(std::move(node));
  } else {
    runs_.emplace_hint(next, index, Tail{1, offset, length});
  }
  return true;
}

std::optional<ChunkPlace> ChunkIndex::find(std::uint32_t index) const {
  auto it = run_of(index);
  if (it == runs_.end()) return std::nullopt;
  return ChunkPlace{it->second.offset + std::uint64_t{index - it->first} * it->second.length, it->second.length};
}

std::optional<std::uint32_t> ChunkIndex::highest() const {
  if (runs_.empty()) return std::nullopt;
  const auto& [first, run] = *runs_.rbegin();
  return static_cast<std::uint32_t>(std::uint64_t{first} + run.count - 1);
}

// Walks over runs that touch: with 0 to 2 and a separate run 3 to 3, starting from 1 moves `at` to
// 3, then 4. If no run holds `from`, the answer is `from`.
std::uint32_t ChunkIndex::first_missing_from(std::uint32_t from) const {
  std::uint64_t at = from;
  for (auto it = run_of(from); it != runs_.end() && it->first <= at; ++it) {
    const std::uint64_t end = std::uint64_t{it->first} + it->second.count;
    if (end <= at) continue;
    at = end;
  }
  if (at >= kIndexLimit) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(at);
}

// With runs 0 to 2 and 5 to 6, from 1 and limit 9, the first run moves `at` to 3, the gap gives 3
// and 4, and the tail gives 7 and 8.
std::vector<std::uint32_t> ChunkIndex::missing(std::uint32_t from, std::uint64_t limit, std::size_t max) const {
  std::vector<std::uint32_t> out;
  std::uint64_t at = from;
  // Start with the run that holds `from`, if any, then every later one.
  auto it = run_of(from);
  if (it == runs_.end()) it = runs_.upper_bound(from);
  while (at < limit && out.size() < max) {
    const std::uint64_t gap_end = it == runs_.end() ? limit : std::min<std::uint64_t>(it->first, limit);
    for (; at < gap_end && out.size() < max; ++at) out.push_back(static_cast<std::uint32_t>(at));
    if (it == runs_.end()) break;
    at = std::max<std::uint64_t>(at, std::uint64_t{it->first} + it->second.count);
    ++it;
  }
  return out;
}

std::uint64_t ChunkIndex::erase_from(std::uint32_t from) {
  std::uint64_t removed = 0;
  auto it = runs_.lower_bound(from);
  // A run that straddles `from` keeps its lower part.
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    const std::uint64_t end = std::uint64_t{prev->first} + prev->second.count;
    if (end > from) {
      // Cutting 0 to 9 from 7 drops 3 chunks. The run starts below `from`, so at least one chunk
      // remains.
      const auto cut = static_cast<std::uint32_t>(end - from);
      removed += std::uint64_t{cut} * prev->second.length;
      size_ -= cut;
      prev->second.count -= cut;
    }
  }
  for (; it != runs_.end(); it = runs_.erase(it)) {
    removed += std::uint64_t{it->second.count} * it->second.length;
    size_ -= it->second.count;
  }
  return removed;
}

}  // namespace kestrune::app::files
