/*
 * Checks the erasure coder against arithmetic worked out here separately. Random shards go through
 * the encode helper, and the parity and matrix rows that come out are compared with values
 * computed from Field's tables, by interpolation and by a Vandermonde product. For the way back,
 * expect_rebuilds blanks the lost shards, rebuilds them and compares the result with the original
 * data. The remaining tests cover refused shapes and lengths, and which coders a cache keeps. The
 * generators have fixed seeds, so a test sees the same shard bytes on every run.
 */
#include <gtest/gtest.h>

#include <isa-l/erasure_code.h>

#include <array>
#include <random>
#include <vector>

#include "kestrune-core/service/media/rs_coder.hpp"

namespace kestrune::core::service::media {
namespace {

// GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1 by log and exp tables: an oracle
// that shares nothing with the coder's matrix code.
struct Field {
  // The powers are stored past one cycle of 255 so that neither product nor quotient needs a
  // modulo: mul reaches index 254 + 254 = 508 at most, div 254 + 255 - 0 = 509.
  std::array<std::uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Field() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = i;
      x <<= 1;
      // Doubling 128 gives 256, which no longer fits a byte; the XOR brings it back to 0x1D, or
      // 29. The 255 steps visit each nonzero byte once, so log is filled for everything but 0.
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
    // Zero has no logarithm. log[0] still holds its initial 0, which is the log of 1, so without
    // this return a zero factor would act as a one.
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
  std::uint8_t div(std::uint8_t a, std::uint8_t b) const {
    if (a == 0) return 0;
    // b must not be 0. Adding a full cycle of 255 keeps the index positive: for 1 / 2 the logs are
    // 0 and 1, so the index is 254, not -1.
    return exp[log[a] + 255 - log[b]];
  }
};

const Field& field() {
  static const Field f;
  return f;
}

// The value at x of the polynomial of degree < k through (i, data[i][byte]),
// by Lagrange interpolation.
Bytes lagrange_at(const std::vector<Bytes>& data, std::uint8_t x) {
  const Field& f = field();
  const std::size_t k = data.size();
  Bytes out(data[0].size(), 0);
  // The basis depends on x and i alone, so one value serves all bytes of a shard. At x equal to a
  // data index it is 1 for that shard and 0 for the others, which gives the shard itself back.
  for (std::size_t i = 0; i < k; ++i) {
    std::uint8_t basis = 1;
    for (std::size_t j = 0; j < k; ++j) {
      if (j == i) continue;
      // (x - j) / (i - j); subtraction is XOR.
      basis = f.mul(basis, f.div(static_cast<std::uint8_t>(x ^ j), static_cast<std::uint8_t>(i ^ j)));
    }
    for (std::size_t b = 0; b < out.size(); ++b) out[b] ^= f.mul(basis, data[i][b]);
  }
  return out;
}

std::vector<Bytes> random_shards(std::size_t count, std::size_t len, std::mt19937& gen) {
  std::vector<Bytes> shards(count, Bytes(len));
  for (auto& s : shards)
    for (auto& b : s) b = static_cast<std::uint8_t>(gen());
  return shards;
}

std::vector<Bytes> encode(const RsCoder& coder, const std::vector<Bytes>& data) {
  std::vector<Bytes> parity(coder.parity_shards(), Bytes(data[0].size()));
  std::vector<ByteView> in(data.begin(), data.end());
  std::vector<std::span<std::uint8_t>> out(parity.begin(), parity.end());
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns the parity.
  EXPECT_TRUE(coder.encode(in, out));
  return parity;
}

TEST(RsCoder, ParityIsThePolynomialThroughTheDataAtTheNextPoints) {
  std::mt19937 gen(7);
  // Parity shard j is the polynomial at point k + j: with 10 data shards the two parity shards sit
  // at 10 and 11. The last pair uses 255 points, 0 to 254.
  for (auto [k, m] : {std::pair<std::size_t, std::size_t>{1, 1}, {10, 2}, {50, 10}, {200, 55}}) {
    auto coder = RsCoder::create(k, m);
    ASSERT_TRUE(coder) << k << "," << m;
    const auto data = random_shards(k, 37, gen);
    const auto parity = encode(*coder, data);
    for (std::size_t j = 0; j < m; ++j)
      EXPECT_EQ(parity[j], lagrange_at(data, static_cast<std::uint8_t>(k + j))) << "k=" << k << " m=" << m << " j=" << j;
    // Systematic: the top block is the identity.
    for (std::size_t r = 0; r < k; ++r)
      for (std::size_t c = 0; c < k; ++c) ASSERT_EQ(coder->row(r)[c], r == c ? 1 : 0);
  }
}

// The matrix as the construction reads: the Vandermonde rows times the
// inverse of the top block, inverted by ISA-L.
TEST(RsCoder, TheMatrixIsTheVandermondeTimesTheInverseOfItsTopBlock) {
  for (auto [k, m] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 3}, {10, 2}, {64, 64}, {128, 127}, {200, 55}}) {
    SCOPED_TRACE(::testing::Message() << "k=" << k << " m=" << m);
    const std::size_t n = k + m;
    std::vector<std::uint8_t> v(n * k);
    for (std::size_t r = 0; r < n; ++r) {
      std::uint8_t power = 1;
      for (std::size_t c = 0; c < k; ++c) {
        // Row r holds the powers r^0, r^1 and so on. Row 0 comes out as 1, 0, 0, ..., because the
        // 1 is stored before the first multiplication by r.
        v[r * k + c] = power;
        power = field().mul(power, static_cast<std::uint8_t>(r));
      }
    }
    // The inversion overwrites its input, so it works on a copy of the first k rows and v stays
    // whole for the product below. Those rows belong to distinct points, which makes the block
    // invertible.
    std::vector<std::uint8_t> top(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k * k));
    std::vector<std::uint8_t> inverse(k * k);
    ASSERT_EQ(gf_invert_matrix(top.data(), inverse.data(), static_cast<int>(k)), 0);
    auto coder = RsCoder::create(k, m);
    ASSERT_TRUE(coder);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < k; ++c) {
        std::uint8_t want = 0;
        // Entry (r, c) of the product, with XOR as the field's addition. ISA-L's inverse fits
        // these tables because both use the same field polynomial.
        for (std::size_t j = 0; j < k; ++j) want ^= field().mul(v[r * k + j], inverse[j * k + c]);
        ASSERT_EQ(coder->row(r)[c], want) << "row " << r << " column " << c;
      }
    }
  }
}

// lost has one flag per shard, data first and then parity. An empty view marks a shard as missing,
// which is why the shard length is passed separately. The result has a filled entry for each lost
// data shard and an empty one for each data shard that was present; lost parity is not returned.
void expect_rebuilds(const RsCoder& coder, const std::vector<Bytes>& data, const std::vector<Bytes>& parity,
                     const std::vector<bool>& lost) {
  const std::size_t k = coder.data_shards();
  std::vector<ByteView> shards;
  for (std::size_t i = 0; i < k; ++i) shards.push_back(lost[i] ? ByteView{} : ByteView(data[i]));
  for (std::size_t j = 0; j < parity.size(); ++j) shards.push_back(lost[k + j] ? ByteView{} : ByteView(parity[j]));
  auto rebuilt = coder.rebuild(shards, data[0].size());
  ASSERT_TRUE(rebuilt);
  for (std::size_t i = 0; i < k; ++i) {
    if (lost[i])
      EXPECT_EQ((*rebuilt)[i], data[i]) << "shard " << i;
    else
      EXPECT_TRUE((*rebuilt)[i].empty());
  }
}

TEST(RsCoder, EveryErasurePatternWithinReachRebuilds) {
  std::mt19937 gen(11);
  for (auto [k, m] : {std::pair<std::size_t, std::size_t>{4, 2}, {5, 3}}) {
    auto coder = RsCoder::create(k, m);
    ASSERT_TRUE(coder);
    const auto data = random_shards(k, 20, gen);
    const auto parity = encode(*coder, data);
    const std::size_t n = k + m;
    // Bit i of the mask stands for shard i: with k = 4, mask 0b010001 loses data shard 0 and
    // parity shard 0. Masks with more than m bits are skipped, leaving 22 of 64 patterns for (4,
    // 2). Mask 0 checks that nothing is rebuilt when nothing is lost.
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
      if (static_cast<std::size_t>(__builtin_popcount(mask)) > m) continue;
      std::vector<bool> lost(n);
      for (std::size_t i = 0; i < n; ++i) lost[i] = (mask >> i) & 1;
      expect_rebuilds(*coder, data, parity, lost);
    }
  }
}

TEST(RsCoder, RandomErasuresOfALargeGroupRebuild) {
  std::mt19937 gen(13);
  auto coder = RsCoder::create(200, 55);
  ASSERT_TRUE(coder);
  const auto data = random_shards(200, 64, gen);
  const auto parity = encode(*coder, data);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::size_t> order(255);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The standard does not fix how shuffle draws from the generator, so the patterns can differ
    // between standard libraries even with the same seed.
    std::shuffle(order.begin(), order.end(), gen);
    std::vector<bool> lost(255);
    // Losing 55 of 255 leaves exactly the 200 shards a rebuild needs, in a random mix of data and
    // parity.
    for (std::size_t i = 0; i < 55; ++i) lost[order[i]] = true;
    expect_rebuilds(*coder, data, parity, lost);
  }
}

// The rebuild inverts only the block of the lost shards; the data must come
// back byte for byte whichever shards were lost, from one shard to the most
// a group allows, and with lost parity shards beside the lost data.
TEST(RsCoder, RebuiltBytesEqualTheOriginals) {
  struct Case {
    std::size_t k, m, lost_data, lost_parity;
  };
  // The two losses of a case must not add up to more than m. {200, 40, 1, 39} uses all 40; {100,
  // 155, 100, 55} loses all the data and rebuilds from the 100 parity shards left.
  const Case cases[] = {
      {1, 1, 1, 0},     {1, 3, 1, 2},    {2, 1, 1, 0},     {10, 2, 2, 0},    {10, 4, 2, 2},
      {50, 10, 5, 3},   {200, 40, 20, 0}, {200, 40, 20, 20}, {200, 40, 1, 39}, {200, 55, 55, 0},
      {100, 155, 100, 55}, {200, 1, 1, 0},
  };
  std::mt19937 gen(17);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k=" << c.k << " m=" << c.m << " lost " << c.lost_data << "+" << c.lost_parity);
    auto coder = RsCoder::create(c.k, c.m);
    ASSERT_TRUE(coder);
    const auto data = random_shards(c.k, 1202, gen);
    const auto parity = encode(*coder, data);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::size_t> d(c.k), p(c.m);
      for (std::size_t i = 0; i < c.k; ++i) d[i] = i;
      // Parity numbers start at k, so entries of d and p both index lost directly.
      for (std::size_t j = 0; j < c.m; ++j) p[j] = c.k + j;
      std::shuffle(d.begin(), d.end(), gen);
      std::shuffle(p.begin(), p.end(), gen);
      std::vector<bool> lost(c.k + c.m);
      for (std::size_t i = 0; i < c.lost_data; ++i) lost[d[i]] = true;
      for (std::size_t j = 0; j < c.lost_parity; ++j) lost[p[j]] = true;
      expect_rebuilds(*coder, data, parity, lost);
    }
  }
}

TEST(RsCoder, RefusesWhatItCannotDo) {
  EXPECT_FALSE(RsCoder::create(0, 1));
  EXPECT_FALSE(RsCoder::create(1, 0));
  // 256 shards in all are one too many; the tests above create groups of 255.
  EXPECT_FALSE(RsCoder::create(200, 56));
  auto coder = RsCoder::create(3, 2);
  ASSERT_TRUE(coder);
  Bytes a(8), b(8), c(7), p(8), q(8);
  std::vector<std::span<std::uint8_t>> out{p, q};
  EXPECT_FALSE(coder->encode(std::vector<ByteView>{a, b}, out));     // too few data shards
  EXPECT_FALSE(coder->encode(std::vector<ByteView>{a, b, c}, out));  // one too short
  std::vector<std::span<std::uint8_t>> one{p};
  // The three data shards are well formed here, so what is refused is the single output where the
  // coder has two parity shards.
  EXPECT_FALSE(coder->encode(std::vector<ByteView>{a, b, a}, one));
  // Three of five lost: beyond reach.
  EXPECT_FALSE(coder->rebuild(std::vector<ByteView>{a, {}, {}, {}, q}, 8));
  // A present shard of the wrong length.
  EXPECT_FALSE(coder->rebuild(std::vector<ByteView>{a, c, {}, p, q}, 8));
}

TEST(RsCoder, TheThreadCacheKeepsFourMostRecentlyUsed) {
  auto first = cached_coder(3, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(cached_coder(3, 1), first);  // a hit
  cached_coder(4, 1);
  cached_coder(5, 1);
  cached_coder(6, 1);
  EXPECT_EQ(cached_coder(3, 1), first);  // still among four, and now the newest
  // After the hit the order is 3, 6, 5, 4. The next three requests push out 4, 5 and 6, and the
  // one for 10 pushes out 3.
  cached_coder(7, 1);
  cached_coder(8, 1);
  cached_coder(9, 1);
  cached_coder(10, 1);
  EXPECT_NE(cached_coder(3, 1), first);  // pushed out, made again
  EXPECT_EQ(cached_coder(250, 10), nullptr);
}

TEST(RsCoder, ACacheKeepsItsLimitMostRecentlyUsedFirst) {
  RsCoderCache cache(2);
  const auto a = cache.get(200, 40);
  ASSERT_TRUE(a);
  EXPECT_EQ(cache.get(200, 40), a);
  const auto b = cache.get(200, 41);  // another m is another matrix
  ASSERT_TRUE(b);
  EXPECT_NE(b, a);
  EXPECT_EQ(cache.get(200, 40), a);  // a hit makes it the newest
  cache.get(10, 2);                  // pushes out (200, 41)
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get(200, 40), a);
  // This coder is made anew and takes the place of (10, 2), since (200, 40) was used just before.
  EXPECT_NE(cache.get(200, 41), b);
  EXPECT_EQ(cache.get(0, 1), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace kestrune::core::service::media
