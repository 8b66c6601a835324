#include "kestrune-core/service/media/rs_coder.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>

namespace kestrune::core::service::media {
namespace {

constexpr std::size_t kCachedCoders = 4;
// ISA-L's tables: 32 bytes per matrix coefficient.
constexpr std::size_t kTableBytesPerEntry = 32;

}  // namespace

std::optional<RsCoder> RsCoder::create(std::size_t k, std::size_t m) {
  if (k == 0 || m == 0 || k + m > kMaxTotalShards) return std::nullopt;
  // Vandermonde row x times the inverse of the top block evaluates, at x,
  // the polynomial of degree < k through the data at the points 0 to k - 1:
  // its entry j is the Lagrange basis L_j(x) = prod over i != j of
  // (x - i) / (j - i), subtraction being XOR. That is the same matrix as
  // inverting the block, in O(k^2) instead of O(k^3): the largest group's
  // matrix takes a fraction of a millisecond instead of tens.
  std::vector<std::uint8_t> weight(k, 1);  // prod over i != j of (j - i)
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < k; ++i)
      if (i != j) weight[j] = gf_mul(weight[j], static_cast<std::uint8_t>(i ^ j));

  RsCoder coder(k, m);
  const std::size_t n = k + m;
  coder.matrix_.assign(n * k, 0);
  for (std::size_t r = 0; r < k; ++r) coder.matrix_[r * k + r] = 1;
  for (std::size_t x = k; x < n; ++x) {
    std::uint8_t all = 1;  // prod over every i of (x - i); x is no point, so never 0
    for (std::size_t i = 0; i < k; ++i) all = gf_mul(all, static_cast<std::uint8_t>(x ^ i));
    std::uint8_t* row = coder.matrix_.data() + x * k;
    for (std::size_t j = 0; j < k; ++j)
      row[j] = gf_mul(all, gf_inv(gf_mul(static_cast<std::uint8_t>(x ^ j), weight[j])));
  }
  coder.tables_.resize(kTableBytesPerEntry * k * m);
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), coder.matrix_.data() + k * k, coder.tables_.data());
  return coder;
}

bool RsCoder::encode(std::span<const ByteView> data, std::span<const std::span<std::uint8_t>> parity) const {
  if (data.size() != k_ || parity.size() != m_) return false;
  const std::size_t len = data[0].size();
  if (len == 0) return false;
  // Only the first k and m entries are written and read.
  std::array<std::uint8_t*, kMaxTotalShards> in;
  std::array<std::uint8_t*, kMaxTotalShards> out;
  for (std::size_t i = 0; i < k_; ++i) {
    if (data[i].size() != len) return false;
    // ISA-L only reads its sources; its interface is not const.
    in[i] = const_cast<std::uint8_t*>(data[i].data());
  }
  for (std::size_t j = 0; j < m_; ++j) {
    if (parity[j].size() != len) return false;
    out[j] = parity[j].data();
  }
  ec_encode_data(static_cast<int>(len), static_cast<int>(k_), static_cast<int>(m_),
                 const_cast<std::uint8_t*>(tables_.data()), in.data(), out.data());
  return true;
}

std::optional<std::vector<Bytes>> RsCoder::rebuild(std::span<const ByteView> shards, std::size_t shard_len) const {
  const std::size_t n = k_ + m_;
  if (shards.size() != n || shard_len == 0) return std::nullopt;
  for (const ByteView s : shards)
    if (!s.empty() && s.size() != shard_len) return std::nullopt;

  std::vector<Bytes> rebuilt(k_);
  std::array<std::size_t, kMaxTotalShards> missing{};
  std::size_t e = 0;
  for (std::size_t i = 0; i < k_; ++i)
    if (shards[i].empty()) missing[e++] = i;
  if (e == 0) return rebuilt;
  // The first e parity shards that arrived stand in for the e lost data shards.
  std::array<std::size_t, kMaxTotalShards> parity{};
  std::size_t p = 0;
  for (std::size_t j = k_; j < n && p < e; ++j)
    if (!shards[j].empty()) parity[p++] = j;
  if (p < e) return std::nullopt;

  // Parity row j is A_lost * d_lost + A_kept * d_kept, so the lost data is
  // inverse(A_lost) * (parity + A_kept * d_kept): only an e x e block is
  // inverted, never the k x k matrix of every surviving row.
  std::vector<std::uint8_t> block(e * e);
  for (std::size_t r = 0; r < e; ++r)
    for (std::size_t c = 0; c < e; ++c) block[r * e + c] = matrix_[parity[r] * k_ + missing[c]];
  std::vector<std::uint8_t> inverse(e * e);
  if (gf_invert_matrix(block.data(), inverse.data(), static_cast<int>(e)) != 0) return std::nullopt;

  // The decode rows over the sources: every kept data shard in order, then the e parity shards.
  std::array<std::uint8_t*, kMaxTotalShards> sources{};
  std::vector<std::uint8_t> decode(e * k_, 0);
  std::size_t used = 0;
  for (std::size_t c = 0, lost = 0; c < k_; ++c) {
    if (lost < e && missing[lost] == c) {
      ++lost;
      continue;
    }
    sources[used] = const_cast<std::uint8_t*>(shards[c].data());
    for (std::size_t r = 0; r < e; ++r) {
      std::uint8_t acc = 0;
      for (std::size_t j = 0; j < e; ++j) acc ^= gf_mul(inverse[r * e + j], matrix_[parity[j] * k_ + c]);
      decode[r * k_ + used] = acc;
    }
    ++used;
  }
  for (std::size_t j = 0; j < e; ++j) {
    sources[used + j] = const_cast<std::uint8_t*>(shards[parity[j]].data());
    for (std::size_t r = 0; r < e; ++r) decode[r * k_ + used + j] = inverse[r * e + j];
  }

  std::array<std::uint8_t*, kMaxTotalShards> out{};
  for (std::size_t r = 0; r < e; ++r) {
    rebuilt[missing[r]].assign(shard_len, 0);
    out[r] = rebuilt[missing[r]].data();
  }
  std::vector<std::uint8_t> tables(kTableBytesPerEntry * k_ * e);
  ec_init_tables(static_cast<int>(k_), static_cast<int>(e), decode.data(), tables.data());
  ec_encode_data(static_cast<int>(shard_len), static_cast<int>(k_), static_cast<int>(e), tables.data(), sources.data(),
                 out.data());
  return rebuilt;
}

std::shared_ptr<const RsCoder> RsCoderCache::get(std::size_t k, std::size_t m) {
  auto hit = std::find_if(coders_.begin(), coders_.end(), [&](const auto& c) {
    return c->data_shards() == k && c->parity_shards() == m;
  });
  if (hit != coders_.end()) {
    std::rotate(coders_.begin(), hit, hit + 1);
    return coders_.front();
  }
  auto made = RsCoder::create(k, m);
  if (!made) return nullptr;
  if (coders_.size() >= limit_) coders_.pop_back();
  coders_.insert(coders_.begin(), std::make_shared<const RsCoder>(std::move(*made)));
  return coders_.front();
}

std::shared_ptr<const RsCoder> cached_coder(std::size_t k, std::size_t m) {
  // Per thread: forwarders on different runtime threads never share a coder.
  thread_local RsCoderCache cache(kCachedCoders);
  return cache.get(k, m);
}

}  // namespace kestrune::core::service::media
