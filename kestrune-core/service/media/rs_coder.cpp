#include "kestrune-core/service/media/rs_coder.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>

namespace kestrune::core::service::media {
namespace {

constexpr std::size_t kCachedCoders = 4;
// ISA-L's tables: 32 bytes per matrix coefficient.
constexpr std::size_t kTableBytesPerEntry = 32;

// out (rows x k) = a (rows x k) times b (k x k).
void gf_matrix_mul(const std::uint8_t* a, const std::uint8_t* b, std::size_t rows, std::size_t k, std::uint8_t* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < k; ++c) {
      std::uint8_t acc = 0;
      for (std::size_t j = 0; j < k; ++j) acc ^= gf_mul(a[r * k + j], b[j * k + c]);
      out[r * k + c] = acc;
    }
  }
}

}  // namespace

std::optional<RsCoder> RsCoder::create(std::size_t k, std::size_t m) {
  if (k == 0 || m == 0 || k + m > kMaxTotalShards) return std::nullopt;
  const std::size_t n = k + m;
  std::vector<std::uint8_t> vandermonde(n * k);  // row r, column c: r to the power c
  for (std::size_t r = 0; r < n; ++r) {
    std::uint8_t power = 1;  // 0^0 = 1 as well
    for (std::size_t c = 0; c < k; ++c) {
      vandermonde[r * k + c] = power;
      power = gf_mul(power, static_cast<std::uint8_t>(r));
    }
  }

  std::vector<std::uint8_t> top(vandermonde.begin(), vandermonde.begin() + static_cast<std::ptrdiff_t>(k * k));
  std::vector<std::uint8_t> top_inverse(k * k);
  if (gf_invert_matrix(top.data(), top_inverse.data(), static_cast<int>(k)) != 0) return std::nullopt;

  RsCoder coder(k, m);
  coder.matrix_.assign(n * k, 0);
  // The top block times its own inverse is the identity; only the parity rows need the product.
  for (std::size_t r = 0; r < k; ++r) coder.matrix_[r * k + r] = 1;
  gf_matrix_mul(vandermonde.data() + k * k, top_inverse.data(), m, k, coder.matrix_.data() + k * k);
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
  // The first k present shards and their rows of the coding matrix.
  std::array<std::uint8_t*, kMaxTotalShards> sources{};
  std::vector<std::uint8_t> rows(k_ * k_);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n && used < k_; ++i) {
    if (shards[i].empty()) continue;
    if (shards[i].size() != shard_len) return std::nullopt;
    sources[used] = const_cast<std::uint8_t*>(shards[i].data());
    std::copy_n(matrix_.data() + i * k_, k_, rows.data() + used * k_);
    ++used;
  }
  if (used < k_) return std::nullopt;

  std::vector<Bytes> rebuilt(k_);
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < k_; ++i)
    if (shards[i].empty()) missing.push_back(i);
  if (missing.empty()) return rebuilt;

  std::vector<std::uint8_t> inverse(k_ * k_);
  if (gf_invert_matrix(rows.data(), inverse.data(), static_cast<int>(k_)) != 0) return std::nullopt;
  // Data shard i is row i of the inverse applied to the sources.
  std::vector<std::uint8_t> decode(missing.size() * k_);
  std::array<std::uint8_t*, kMaxTotalShards> out{};
  for (std::size_t j = 0; j < missing.size(); ++j) {
    std::copy_n(inverse.data() + missing[j] * k_, k_, decode.data() + j * k_);
    rebuilt[missing[j]].assign(shard_len, 0);
    out[j] = rebuilt[missing[j]].data();
  }
  std::vector<std::uint8_t> tables(kTableBytesPerEntry * k_ * missing.size());
  ec_init_tables(static_cast<int>(k_), static_cast<int>(missing.size()), decode.data(), tables.data());
  ec_encode_data(static_cast<int>(shard_len), static_cast<int>(k_), static_cast<int>(missing.size()), tables.data(),
                 sources.data(), out.data());
  return rebuilt;
}

std::shared_ptr<const RsCoder> cached_coder(std::size_t k, std::size_t m) {
  // Per thread: forwarders on different runtime threads never share a coder.
  thread_local std::vector<std::shared_ptr<const RsCoder>> cache;
  auto hit = std::find_if(cache.begin(), cache.end(), [&](const auto& c) {
    return c->data_shards() == k && c->parity_shards() == m;
  });
  if (hit != cache.end()) {
    std::rotate(cache.begin(), hit, hit + 1);
    return cache.front();
  }
  auto made = RsCoder::create(k, m);
  if (!made) return nullptr;
  if (cache.size() >= kCachedCoders) cache.pop_back();
  cache.insert(cache.begin(), std::make_shared<const RsCoder>(std::move(*made)));
  return cache.front();
}

}  // namespace kestrune::core::service::media
