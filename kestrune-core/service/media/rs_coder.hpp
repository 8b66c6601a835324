#pragma once
// Systematic Reed-Solomon erasure code over GF(2^8) (x^8 + x^4 + x^3 + x^2 + 1).
// The (k + m) x k coding matrix is the Vandermonde matrix (row r, column c:
// r to the power c) times the inverse of its top k x k block: the data shards
// pass through and any k of the k + m shards rebuild the data. Both ends
// build exactly this matrix, or the viewer could not use the host's parity.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"

namespace kestrune::core::service::media {

// Data shards per group at most, and data plus parity shards at most.
inline constexpr std::size_t kMaxDataShards = 200;
inline constexpr std::size_t kMaxTotalShards = 255;

class RsCoder {
 public:
  // None for k or m of 0, or k + m above 255.
  static std::optional<RsCoder> create(std::size_t k, std::size_t m);

  std::size_t data_shards() const { return k_; }
  std::size_t parity_shards() const { return m_; }
  // Row r of the coding matrix (k entries).
  std::span<const std::uint8_t> row(std::size_t r) const { return {matrix_.data() + r * k_, k_}; }

  // The m parity shards of k data shards, all of one length. False (nothing
  // written) on a shard count or length mismatch.
  bool encode(std::span<const ByteView> data, std::span<const std::span<std::uint8_t>> parity) const;

  // Rebuilds the missing data shards from any k present ones. `shards` holds
  // k + m entries in shard order, empty for a missing one; the others are all
  // `shard_len` long. Answers k entries: the rebuilt shard for each missing
  // data shard, empty for the present ones; none when fewer than k shards are
  // present or the lengths disagree.
  std::optional<std::vector<Bytes>> rebuild(std::span<const ByteView> shards, std::size_t shard_len) const;

 private:
  RsCoder(std::size_t k, std::size_t m) : k_(k), m_(m) {}

  std::size_t k_ = 0;
  std::size_t m_ = 0;
  std::vector<std::uint8_t> matrix_;  // (k + m) x k, row-major
  std::vector<std::uint8_t> tables_;  // the encode tables of the parity rows
};

// Coders by (k, m), most recently used first, so a coder's matrix and encode
// tables are made once rather than for every group.
class RsCoderCache {
 public:
  explicit RsCoderCache(std::size_t limit) : limit_(limit) {}
  // The coder for (k, m), made on a miss (dropping the least recently used
  // one when full); null when one cannot be made.
  std::shared_ptr<const RsCoder> get(std::size_t k, std::size_t m);
  std::size_t size() const { return coders_.size(); }

 private:
  std::size_t limit_;
  std::vector<std::shared_ptr<const RsCoder>> coders_;
};

// The calling thread's coder for (k, m): at most 4 kept, most recently used
// first. Null when one cannot be made.
std::shared_ptr<const RsCoder> cached_coder(std::size_t k, std::size_t m);

}  // namespace kestrune::core::service::media
