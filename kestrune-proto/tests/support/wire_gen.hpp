/*
 * Builds pseudo-random wire values from a seed: make creates a value and calls fill, whose
 * overloads recurse through records, optionals and variants. Engine and pool are shared by the
 * calls, so results depend on the seed and on call order.
 */
#pragma once
// Random values of any wire type, driven by the same field lists as the codec.
// Borrowed byte fields point into a pool the generator owns.

#include <deque>
#include <random>

#include "kestrune-proto/codec.hpp"

namespace kestrune::proto::testing {

class WireGen {
 public:
  explicit WireGen(std::uint32_t seed) : rng_(seed) {}

  template <class T>
  T make() {
    T v{};
    fill(v);
    return v;
  }
  // A union value holding alternative I.
  template <class V, std::size_t I>
  V make_alt() {
    V v;
    fill(v.template emplace<I>());
    return v;
  }

  // n must be at least 1, because n - 1 would wrap around for 0.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  template <class U>
    requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
  void fill(U& v) {
    // The standard distribution is not defined for 8-bit types, so 64 bits are drawn and cut down
    // to U.
    v = static_cast<U>(std::uniform_int_distribution<std::uint64_t>()(rng_));
  }
  void fill(bool& v) { v = below(2) == 1; }
  template <WireEnum E>
  void fill(E& v) {
    v = static_cast<E>(below(wire_variant_count(E{})));
  }
  template <std::size_t N>
  void fill(std::array<std::uint8_t, N>& v) {
    for (auto& b : v) fill(b);
  }
  Bytes random_bytes() {
    Bytes b(below(40));
    for (auto& x : b) fill(x);
    return b;
  }
  void fill(Bytes& v) { v = random_bytes(); }
  void fill(ByteView& v) {
    pool_.push_back(random_bytes());
    // A deque leaves its elements in place when it grows at the end, so earlier views stay valid.
    v = pool_.back();
  }
  void fill(std::string& v) {
    // Each piece is a complete UTF-8 sequence of one to four bytes, so joined pieces stay valid
    // UTF-8.
    static constexpr std::string_view kPieces[] = {"a", "Z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    v.clear();
    for (std::size_t n = below(8); n > 0; --n) v += kPieces[below(std::size(kPieces))];
  }
  template <class T>
  void fill(std::optional<T>& v) {
    if (below(2) == 0) {
      v.reset();
    } else {
      fill(v.emplace());
    }
  }
  template <WireRecord T>
  void fill(T& v) {
    std::apply([this](auto&... f) { (fill(f), ...); }, v.wire_fields());
  }
  template <class... Ts>
  void fill(std::variant<Ts...>& v) {
    fill_alt(v, below(sizeof...(Ts)), std::index_sequence_for<Ts...>{});
  }
  template <class V, std::size_t... I>
  void fill_alt(V& v, std::size_t i, std::index_sequence<I...>) {
    ((i == I ? (fill(v.template emplace<I>()), 0) : 0), ...);
  }

  std::mt19937 rng_;
  std::deque<Bytes> pool_;
};

inline Bytes hex(std::string_view spaced) {
  std::string s;
  for (char c : spaced)
    if (c != ' ' && c != ',') s += c;
  Bytes out;
  if (!from_hex(s, out)) fatal("bad hex in a test");
  return out;
}

}  // namespace kestrune::proto::testing
