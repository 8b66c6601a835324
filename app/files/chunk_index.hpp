#pragma once
// Where each received chunk of a transfer lies in its spool file, kept as
// runs: consecutive indexes of one length written one after the other make
// one entry. A file that arrives in order is one run (two with a shorter
// last chunk), so memory grows with the gaps and resends, not the chunks.
// Every question answers as a map from index to (offset, length) would.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kestrune::app::files {

// Chunks first .. first + count - 1, each `length` bytes, the first at
// `offset` in the spool and each next one right after it.
struct ChunkRun {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  std::uint64_t end_index() const { return std::uint64_t{first} + count; }
  std::uint64_t spool_end() const { return offset + std::uint64_t{count} * length; }
  friend bool operator==(const ChunkRun&, const ChunkRun&) = default;
};

struct ChunkPlace {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ChunkPlace&, const ChunkPlace&) = default;
};

class ChunkIndex {
 public:
  // Records a chunk not yet present; false (and nothing changed) when it is.
  bool insert(std::uint32_t index, std::uint64_t offset, std::uint64_t length);

  std::optional<ChunkPlace> find(std::uint32_t index) const;
  bool contains(std::uint32_t index) const { return find(index).has_value(); }

  // Distinct chunks held.
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The largest index held, or nothing.
  std::optional<std::uint32_t> highest() const;
  // The lowest index at or above `from` that is not held (`from` itself when
  // that is missing); the largest index, 4294967295, when all above are held.
  std::uint32_t first_missing_from(std::uint32_t from) const;

  // Missing indexes from `from` upwards, ascending, below `limit` (exclusive),
  // at most `max` of them.
  std::vector<std::uint32_t> missing(std::uint32_t from, std::uint64_t limit, std::size_t max) const;

  // Drops every chunk with an index at or above `from`; answers the sum of their lengths.
  std::uint64_t erase_from(std::uint32_t from);

  // The runs in ascending index order.
  template <class F>
  void for_each_run(F&& visit) const {
    for (const auto& [first, run] : runs_) visit(ChunkRun{first, run.count, run.offset, run.length});
  }
  std::size_t run_count() const { return runs_.size(); }

 private:
  struct Tail {
    std::uint32_t count = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  using Runs = std::map<std::uint32_t, Tail>;
  // The run holding `index`, or end.
  Runs::const_iterator run_of(std::uint32_t index) const;

  Runs runs_;
  std::uint64_t size_ = 0;
};

}  // namespace kestrune::app::files
