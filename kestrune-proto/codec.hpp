#pragma once
// The compact binary encoding of node datagrams: fixed-width little-endian
// integers, bool as one byte, fixed arrays as they are, uint64 length prefixes
// for strings / bytes / lists, one tag byte for optional values, a uint32
// variant index for unions. No names, no padding, no framing.
//
// Each record lists its fields once with KESTRUNE_WIRE_FIELDS; the Wire<T>
// templates derive the size pass, the write pass and the read pass from that
// list, so a message layout exists in exactly one place.
//
// Borrowing: a ByteView field decodes to a view into the input buffer (no
// copy, lives as long as the input); Bytes and std::string fields are copied.
// Every length prefix is checked against the bytes that remain before
// anything is allocated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/byte_order.hpp"
#include "common/bytes.hpp"
#include "common/fatal.hpp"
#include "common/result.hpp"

namespace kestrune::proto {

inline constexpr std::string_view kSerializeFailed = "protocol messages are always serializable";
inline constexpr std::string_view kInvalidValuePrefix = "invalid value: ";
// Followed by the number of variants of the union.
inline constexpr std::string_view kVariantIndexExpected = "variant index 0 <= i < ";

struct DecodeError {
  enum class Kind : std::uint8_t { UnexpectedEnd, InvalidUtf8, InvalidBool, InvalidOptionTag, InvalidValue };
  Kind kind = Kind::UnexpectedEnd;
  std::uint8_t byte = 0;      // the byte read, for InvalidBool and InvalidOptionTag
  std::uint64_t index = 0;    // the union index read, for InvalidValue
  std::uint32_t variants = 0; // the union's variant count, for InvalidValue
  std::string_view expected;  // a union's own expectation text (static), replaces the variant count

  // "invalid value: integer `8`, expected variant index 0 <= i < 8" and the like.
  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

bool valid_utf8(ByteView bytes);

// ---- writer and reader -----------------------------------------------------

// Writes into a buffer of fixed size; never grows it. A write that does not fit
// marks the writer failed and writes nothing more.
class Writer {
 public:
  Writer(std::uint8_t* begin, std::size_t size) : pos_(begin), end_(begin + size), begin_(begin) {}
  void put(const void* data, std::size_t n) {
    if (!ok_ || n > static_cast<std::size_t>(end_ - pos_)) {
      ok_ = false;
      return;
    }
    if (n != 0) std::memcpy(pos_, data, n);
    pos_ += n;
  }
  template <class U>
  void put_le(U v) {
    std::uint8_t b[sizeof(U)];
    store_le(b, v);
    put(b, sizeof(U));
  }
  // Passes over n bytes, leaving them as they are (room the caller fills).
  void skip(std::size_t n) {
    if (!ok_ || n > static_cast<std::size_t>(end_ - pos_)) {
      ok_ = false;
      return;
    }
    pos_ += n;
  }
  bool ok() const { return ok_; }
  std::size_t written() const { return static_cast<std::size_t>(pos_ - begin_); }

 private:
  std::uint8_t* pos_;
  std::uint8_t* end_;
  std::uint8_t* begin_;
  bool ok_ = true;
};

// Reads from the front of a borrowed buffer. The first failure is kept in
// error(); every read returns false from then on.
class Reader {
 public:
  explicit Reader(ByteView in) : pos_(in.data()), end_(in.data() + in.size()), begin_(in.data()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  std::size_t consumed() const { return static_cast<std::size_t>(pos_ - begin_); }
  // A view of the next n bytes, consumed.
  bool take(std::size_t n, const std::uint8_t*& out) {
    if (n > remaining()) return fail({.kind = DecodeError::Kind::UnexpectedEnd});
    out = pos_;
    pos_ += n;
    return true;
  }
  template <class U>
  bool get_le(U& v) {
    const std::uint8_t* p = nullptr;
    if (!take(sizeof(U), p)) return false;
    v = load_le<U>(p);
    return true;
  }
  // Reads a uint64 length prefix and checks it against what remains.
  bool get_length(std::size_t& n) {
    std::uint64_t len = 0;
    if (!get_le(len)) return false;
    if (len > remaining()) return fail({.kind = DecodeError::Kind::UnexpectedEnd});
    n = static_cast<std::size_t>(len);
    return true;
  }
  bool fail(DecodeError e) {
    error_ = e;
    return false;
  }
  const DecodeError& error() const { return error_; }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
  DecodeError error_{};
};

// ---- field lists -------------------------------------------------------------

// Declares the wire fields of a record, in wire order.
#define KESTRUNE_WIRE_FIELDS(...)                               \
  auto wire_fields() { return std::tie(__VA_ARGS__); }          \
  auto wire_fields() const { return std::tie(__VA_ARGS__); }

template <class T>
concept WireRecord = requires(T& t, const T& c) {
  t.wire_fields();
  c.wire_fields();
};

// A union's expectation text in InvalidValue; empty means "variant index 0 <= i < N".
template <class V>
struct UnionExpectation {
  static constexpr std::string_view text{};
};

// A value written as a uint64 length followed by its own encoding (a message
// carried inside another without a second buffer). Encode only.
template <class T>
struct Nested {
  const T& value;
};

template <class T>
struct Wire;

template <class T>
std::size_t wire_size(const T& v) {
  return Wire<T>::size(v);
}
template <class T>
void wire_write(Writer& w, const T& v) {
  Wire<T>::write(w, v);
}
template <class T>
bool wire_read(Reader& r, T& v) {
  return Wire<T>::read(r, v);
}

template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
struct Wire<U> {
  static constexpr std::size_t size(const U&) { return sizeof(U); }
  static void write(Writer& w, const U& v) { w.put_le(v); }
  static bool read(Reader& r, U& v) { return r.get_le(v); }
};

template <>
struct Wire<bool> {
  static constexpr std::size_t size(const bool&) { return 1; }
  static void write(Writer& w, const bool& v) { w.put_le(static_cast<std::uint8_t>(v ? 1 : 0)); }
  static bool read(Reader& r, bool& v) {
    std::uint8_t b = 0;
    if (!r.get_le(b)) return false;
    if (b > 1) return r.fail({.kind = DecodeError::Kind::InvalidBool, .byte = b});
    v = b == 1;
    return true;
  }
};

// A closed set of values carried as a uint32 index, like a union without data.
template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  { wire_variant_count(e) } -> std::convertible_to<std::uint32_t>;
};

template <WireEnum E>
struct Wire<E> {
  static constexpr std::size_t size(const E&) { return 4; }
  static void write(Writer& w, const E& v) { w.put_le(static_cast<std::uint32_t>(v)); }
  static bool read(Reader& r, E& v) {
    std::uint32_t i = 0;
    if (!r.get_le(i)) return false;
    const std::uint32_t count = wire_variant_count(E{});
    if (i >= count) return r.fail({.kind = DecodeError::Kind::InvalidValue, .index = i, .variants = count});
    v = static_cast<E>(i);
    return true;
  }
};

template <std::size_t N>
struct Wire<std::array<std::uint8_t, N>> {
  static constexpr std::size_t size(const std::array<std::uint8_t, N>&) { return N; }
  static void write(Writer& w, const std::array<std::uint8_t, N>& v) { w.put(v.data(), N); }
  static bool read(Reader& r, std::array<std::uint8_t, N>& v) {
    const std::uint8_t* p = nullptr;
    if (!r.take(N, p)) return false;
    std::memcpy(v.data(), p, N);
    return true;
  }
};

// Borrowed bytes: the decoded view points into the input.
template <>
struct Wire<ByteView> {
  static std::size_t size(const ByteView& v) { return 8 + v.size(); }
  static void write(Writer& w, const ByteView& v) {
    w.put_le(static_cast<std::uint64_t>(v.size()));
    w.put(v.data(), v.size());
  }
  static bool read(Reader& r, ByteView& v) {
    std::size_t n = 0;
    const std::uint8_t* p = nullptr;
    if (!r.get_length(n) || !r.take(n, p)) return false;
    v = ByteView(p, n);
    return true;
  }
};

// Room for bytes of this length written later: the length, then the room
// left as it is. Encode only.
struct ByteRoom {
  std::size_t size = 0;
};
template <>
struct Wire<ByteRoom> {
  static std::size_t size(const ByteRoom& v) { return 8 + v.size; }
  static void write(Writer& w, const ByteRoom& v) {
    w.put_le(static_cast<std::uint64_t>(v.size));
    w.skip(v.size);
  }
};

// Owned bytes: copied, after the length is known to fit.
template <>
struct Wire<Bytes> {
  static std::size_t size(const Bytes& v) { return 8 + v.size(); }
  static void write(Writer& w, const Bytes& v) { Wire<ByteView>::write(w, ByteView(v)); }
  static bool read(Reader& r, Bytes& v) {
    ByteView view;
    if (!Wire<ByteView>::read(r, view)) return false;
    v.assign(view.begin(), view.end());
    return true;
  }
};

template <>
struct Wire<std::string> {
  static std::size_t size(const std::string& v) { return 8 + v.size(); }
  static void write(Writer& w, const std::string& v) { Wire<ByteView>::write(w, as_bytes(v)); }
  static bool read(Reader& r, std::string& v) {
    ByteView view;
    if (!Wire<ByteView>::read(r, view)) return false;
    if (!valid_utf8(view)) return r.fail({.kind = DecodeError::Kind::InvalidUtf8});
    v.assign(as_text(view));
    return true;
  }
};

template <class T>
struct Wire<std::optional<T>> {
  static std::size_t size(const std::optional<T>& v) { return 1 + (v ? wire_size(*v) : 0); }
  static void write(Writer& w, const std::optional<T>& v) {
    w.put_le(static_cast<std::uint8_t>(v ? 1 : 0));
    if (v) wire_write(w, *v);
  }
  static bool read(Reader& r, std::optional<T>& v) {
    std::uint8_t tag = 0;
    if (!r.get_le(tag)) return false;
    if (tag > 1) return r.fail({.kind = DecodeError::Kind::InvalidOptionTag, .byte = tag});
    if (tag == 0) {
      v.reset();
      return true;
    }
    return wire_read(r, v.emplace());
  }
};

template <WireRecord T>
struct Wire<T> {
  static std::size_t size(const T& v) {
    return std::apply([](const auto&... f) { return (std::size_t{0} + ... + wire_size(f)); }, v.wire_fields());
  }
  static void write(Writer& w, const T& v) {
    std::apply([&w](const auto&... f) { (wire_write(w, f), ...); }, v.wire_fields());
  }
  static bool read(Reader& r, T& v) {
    return std::apply([&r](auto&... f) { return (wire_read(r, f) && ...); }, v.wire_fields());
  }
};

template <class... Ts>
struct Wire<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static std::size_t size(const V& v) {
    return 4 + std::visit([](const auto& a) { return wire_size(a); }, v);
  }
  static void write(Writer& w, const V& v) {
    w.put_le(static_cast<std::uint32_t>(v.index()));
    std::visit([&w](const auto& a) { wire_write(w, a); }, v);
  }
  static bool read(Reader& r, V& v) {
    std::uint32_t i = 0;
    if (!r.get_le(i)) return false;
    if (i >= sizeof...(Ts)) {
      return r.fail({.kind = DecodeError::Kind::InvalidValue,
                     .index = i,
                     .variants = static_cast<std::uint32_t>(sizeof...(Ts)),
                     .expected = UnionExpectation<V>::text});
    }
    return read_alt(r, v, i, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static bool read_alt(Reader& r, V& v, std::uint32_t i, std::index_sequence<I...>) {
    using Fn = bool (*)(Reader&, V&);
    static constexpr Fn table[] = {+[](Reader& rr, V& vv) { return wire_read(rr, vv.template emplace<I>()); }...};
    return table[i](r, v);
  }
};

template <class T>
struct Wire<Nested<T>> {
  static std::size_t size(const Nested<T>& n) { return 8 + wire_size(n.value); }
  static void write(Writer& w, const Nested<T>& n) {
    w.put_le(static_cast<std::uint64_t>(wire_size(n.value)));
    wire_write(w, n.value);
  }
};

// The variant index of T inside the union V, at compile time.
template <class T, class V>
struct variant_index_of;
template <class T, class... Ts>
struct variant_index_of<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t found = sizeof...(Ts);
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (same[i]) found = i;
    return found;
  }();
  static_assert(value < sizeof...(Ts), "type is not a variant of this union");
};

// One variant of union V written without building the union: the index of
// Alt in V, then the fields of `rec` (which may be a borrowed look-alike of Alt).
template <class V, class Alt, class Rec>
struct AsVariant {
  const Rec& rec;
};
template <class V, class Alt, class Rec>
struct Wire<AsVariant<V, Alt, Rec>> {
  static std::size_t size(const AsVariant<V, Alt, Rec>& a) { return 4 + wire_size(a.rec); }
  static void write(Writer& w, const AsVariant<V, Alt, Rec>& a) {
    w.put_le(static_cast<std::uint32_t>(variant_index_of<Alt, V>::value));
    wire_write(w, a.rec);
  }
};

// ---- entry points ------------------------------------------------------------

// One allocation of exactly the encoded size; a mismatch is a broken invariant.
template <class T>
Bytes encode(const T& value) {
  const std::size_t n = wire_size(value);
  Bytes out(n);
  Writer w(out.data(), n);
  wire_write(w, value);
  if (!w.ok() || w.written() != n) fatal(kSerializeFailed);
  return out;
}

// The same into a buffer the caller keeps for the next one (no allocation
// once it has grown to the size); `out` ends up exactly the encoded size.
template <class T>
void encode_into(const T& value, Bytes& out) {
  const std::size_t n = wire_size(value);
  out.resize(n);
  Writer w(out.data(), n);
  wire_write(w, value);
  if (!w.ok() || w.written() != n) fatal(kSerializeFailed);
}

// Decodes one T from the front of `in`; bytes after it are ignored. Borrowed
// fields of the result point into `in`.
template <class T>
Result<T, DecodeError> decode(ByteView in) {
  T value{};
  Reader r(in);
  if (!wire_read(r, value)) return err(r.error());
  return value;
}

}  // namespace kestrune::proto
