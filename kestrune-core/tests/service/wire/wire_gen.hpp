/*
 * Gen fills a value by walking its type at compile time: scalars are drawn from a seeded engine,
 * and containers, variants and records recurse into their parts. check_record_forms writes such a
 * value in each JSON form and passes the text to the caller's read function. It expects either the
 * value, the value with absent fields reset, or an error. Writers and expectations both draw on
 * RecordCodec, so a field added to a record description is covered with no change here. Each draw
 * advances the engine, so an added draw shifts the values that follow it.
 */
#pragma once
// Generated values for every wire type, and hand-made JSON forms of records
// (array form, a key left out, a key twice, an undeclared key), built from the
// same record descriptions the codecs use.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::core::service::wire::testing {

namespace json = kestrune::core::json;

// Names and texts a peer may send on purpose: traversal, control characters,
// quotes, backslashes, line separators, non-ASCII and astral characters.
inline const std::vector<std::string>& hostile_texts() {
  static const std::vector<std::string> texts = {
      "",        "../../x",    "..\\..\\x", "a\"b",       "back\\slash", "\x01\x02\x1f", "tab\there\nnew",
      "\x7f",    "caf\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "/etc/passwd", "C:\\Windows\\x", "nul\\u0000",
      "\xc2\x85", "{\"Data\":1}", " spaces "};
  return texts;
}

class Gen {
 public:
  // The same seed repeats the same values on one standard library; the distributions may differ
  // between libraries.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  template <class T>
  T make() {
    // Value-initialised, so a payload that no branch of fill_members matches keeps its initial
    // state instead of holding garbage.
    T v{};
    fill(v);
    return v;
  }

  // The order of the branches matters. bool and char32_t are integral types too, so they must be
  // tested before is_integral_v or they would be filled as plain numbers.
  template <class T>
  void fill(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = bit();
    } else if constexpr (std::is_same_v<T, char32_t>) {
      // Draws 0 to 0x10FFFF. The range 0xD800 to 0xDFFF holds surrogates, which are not characters
      // of their own, so those become 0xE9.
      std::uint32_t c = below(0x110000);
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xE9;
      v = c;
    } else if constexpr (std::is_integral_v<T>) {
      fill_integer(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      // Only finite numbers are made. A NaN never equals itself and would fail each comparison
      // after a round trip.
      switch (below(4)) {
        case 0: v = 0; break;
        case 1: v = static_cast<T>(below(1000)); break;
        case 2: v = static_cast<T>(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_)); break;
        default: v = static_cast<T>(std::uniform_real_distribution<double>(0, 1)(rng_)); break;
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      // One text, or in half of the draws two joined together.
      v = hostile_texts()[below(static_cast<std::uint32_t>(hostile_texts().size()))];
      if (bit()) v += hostile_texts()[below(static_cast<std::uint32_t>(hostile_texts().size()))];
    } else if constexpr (json::detail::is_optional<T>::value) {
      if (bit()) {
        fill(v.emplace());
      } else {
        v.reset();
      }
    } else if constexpr (is_vector<T>::value) {
      v.clear();
      // Zero to three elements, so empty lists are covered too.
      for (std::uint32_t n = below(4); n > 0; --n) {
        typename T::value_type e{};
        fill(e);
        v.push_back(std::move(e));
      }
    } else if constexpr (is_pair<T>::value) {
      fill(v.first);
      fill(v.second);
    } else if constexpr (std::is_enum_v<T>) {
      // Picks from the codec's name table, so only values that have a written name come out.
      constexpr auto& names = json::EnumCodec<T>::desc.names;
      v = names[below(static_cast<std::uint32_t>(names.size()))].value;
    } else if constexpr (std::is_same_v<T, InputEvent>) {
      // The cast reaches the std::variant base, which variant_size_v and emplace<I> work on.
      fill_variant(static_cast<InputEventVariant&>(v));
    } else if constexpr (std::is_same_v<T, DataMsg>) {
      fill_variant(static_cast<DataMsgVariant&>(v));
    } else if constexpr (json::DescribedRecord<T>) {
      fill_record(v, std::make_index_sequence<json::RecordCodec<T>::N>{});
    } else {
      fill_members(v);
    }
  }

  template <class V>
  void fill_variant(V& v) {
    pick(v, below(static_cast<std::uint32_t>(std::variant_size_v<V>)), std::make_index_sequence<std::variant_size_v<V>>{});
  }
  // emplace needs its index at compile time, but idx is drawn at run time. The fold compares idx
  // with each I, fills the one that matches and stops there, because || does not go on after true.
  template <class V, std::size_t... I>
  void pick(V& v, std::size_t idx, std::index_sequence<I...>) {
    (void)((idx == I ? (fill(v.template emplace<I>()), true) : false) || ...);
  }

  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 would wrap and open up the full 32-bit
  // range.
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool bit() { return below(2) == 1; }

 private:
  template <class T>
  struct is_vector : std::false_type {};
  template <class T, class A>
  struct is_vector<std::vector<T, A>> : std::true_type {};
  template <class T>
  struct is_pair : std::false_type {};
  template <class A, class B>
  struct is_pair<std::pair<A, B>> : std::true_type {};

  template <class T>
  void fill_integer(T& v) {
    // A quarter of the draws gives the type's maximum and a quarter its minimum, which is 0 for
    // unsigned types. The rest fall between lo and hi, cut to the type: 0 to 65535 for 16 unsigned
    // bits, -100000 to 100000 for 32 signed ones. The narrow range also keeps the bounds within
    // long long for 64-bit unsigned types.
    constexpr long long lo = std::is_signed_v<T> ? std::max<long long>(std::numeric_limits<T>::min(), -100000) : 0;
    constexpr long long hi =
        std::numeric_limits<T>::max() > 100000ull ? 100000 : static_cast<long long>(std::numeric_limits<T>::max());
    switch (below(4)) {
      case 0: v = std::numeric_limits<T>::max(); break;
      case 1: v = std::numeric_limits<T>::min(); break;
      default: v = static_cast<T>(std::uniform_int_distribution<long long>(lo, hi)(rng_));
    }
  }
  template <class T, std::size_t... I>
  void fill_record(T& v, std::index_sequence<I...>) {
    // The fold over the comma fills the fields in declaration order, which keeps the draws
    // repeatable.
    constexpr auto& desc = json::RecordCodec<T>::desc;
    (fill(v.*(std::get<I>(desc.fields).member)), ...);
  }
  // Payloads without a record description: the newtypes and the binary-only FileBin.
  template <class T>
  void fill_members(T& v) {
    // Chosen by which member the type has, and the first match wins. A type with none of them
    // compiles and is left untouched, as is right for a payload without data.
    if constexpr (requires { v.value; }) {
      fill(v.value);
    } else if constexpr (requires { v.password; }) {
      fill(v.password);
    } else if constexpr (requires { v.req; }) {
      fill(v.req);
    } else if constexpr (requires { v.event; }) {
      fill(v.event);
    } else if constexpr (requires { v.caps; }) {
      fill(v.caps);
    } else if constexpr (requires { v.windows; }) {
      fill(v.windows);
    } else if constexpr (requires { v.msg; }) {
      fill(v.msg);
    } else if constexpr (requires { v.data; v.index; v.id; }) {
      fill(v.id);
      fill(v.index);
      fill(v.data);
    }
  }

  std::mt19937 rng_;
};

// How a record's object is written by hand.
struct Shape {
  std::optional<std::size_t> leave_out;  // field index
  std::optional<std::size_t> twice;      // field index
  bool undeclared = false;               // an extra key with a nested value, first
};

template <class T>
void write_record_object(json::Writer& w, const T& v, const Shape& shape) {
  using RC = json::RecordCodec<T>;
  w.begin_object();
  if (shape.undeclared) {
    w.key("zz_undeclared");
    // Put first and nested, so the reader has to skip a whole value with its inner brackets before
    // it meets a declared key.
    w.raw(R"({"a":[1,{"b":[null,"x"]}],"c":{}})");
  }
  auto one = [&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    w.key(f.name);
    F::codec::write(w, v.*(f.member));
  };
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           // An empty optional differs from each index, so a default Shape writes every field
           // once. With twice = 1 the second field appears two times in a row.
           if (shape.leave_out != i) one(f);
           if (shape.twice == i) one(f);
           ++i;
         }()),
         ...);
      },
      RC::desc.fields);
  w.end_object();
}

// The first `count` values in declaration order.
template <class T>
void write_record_array(json::Writer& w, const T& v, std::size_t count) {
  using RC = json::RecordCodec<T>;
  w.begin_array();
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           using F = std::remove_cvref_t<decltype(f)>;
           // i goes up for each field, written or not, and is compared before it is raised: a
           // count of 2 writes fields 0 and 1, and 0 gives an empty array.
           if (i++ < count) F::codec::write(w, v.*(f.member));
         }()),
         ...);
      },
      RC::desc.fields);
  w.end_array();
}

// The record with field `idx` back at its initial value.
template <class T>
T with_field_reset(T v, std::size_t idx) {
  using RC = json::RecordCodec<T>;
  const T fresh{};
  std::size_t i = 0;
  // v is a copy, so the caller's record is not changed. Both arms are cast to void because the
  // conditional needs matching types.
  std::apply([&](const auto&... f) { ((i++ == idx ? (void)(v.*(f.member) = fresh.*(f.member)) : (void)0), ...); },
             RC::desc.fields);
  return v;
}

// Reads a whole text into a T, or gives the error's message.
template <class T>
using ReadFn = std::function<json::Result<T>(const std::string&)>;

inline std::string error_of(const json::Error& e) { return e.message; }

// Every object and array form of one record value, read through `read`, which
// wraps the record's JSON in its carrier (a Message, a data message, ...).
template <class T>
void check_record_forms(const T& v, const ReadFn<T>& read) {
  using RC = json::RecordCodec<T>;
  constexpr std::size_t n = RC::N;
  const std::string what(RC::desc.description);
  auto text_of = [](auto&& write) {
    json::Writer w;
    write(w);
    return std::string(w.str());
  };
  auto expect_value = [&](const std::string& text, const T& want) {
    auto got = read(text);
    // ASSERT returns from the lambda only, so a failed form is reported and the remaining forms
    // are still checked. It also requires the lambda to return void.
    ASSERT_TRUE(got.ok()) << what << ": " << text << " -> " << got.error().to_string();
    EXPECT_TRUE(got.value() == want) << what << ": " << text;
  };
  auto expect_error = [&](const std::string& text, const std::string& message) {
    auto got = read(text);
    ASSERT_FALSE(got.ok()) << what << ": " << text;
    EXPECT_EQ(got.error().message, message) << what << ": " << text;
  };

  expect_value(text_of([&](json::Writer& w) { write_record_object(w, v, {}); }), v);
  expect_value(text_of([&](json::Writer& w) { write_record_object(w, v, {.undeclared = true}); }), v);
  expect_value(text_of([&](json::Writer& w) { write_record_array(w, v, n); }), v);

  for (std::size_t i = 0; i < n; ++i) {
    const std::string name(RC::kNames[i]);
    // This flag alone decides whether leaving the field out should read or fail.
    const bool has_default = (RC::kFlags[i] & json::kDefault) != 0;
    const std::string left_out = text_of([&](json::Writer& w) { write_record_object(w, v, {.leave_out = i}); });
    if (has_default) {
      // The absent field has to come back at its initial value, not at the one v holds.
      expect_value(left_out, with_field_reset(v, i));
    } else {
      expect_error(left_out, std::string(json::msg::kMissingField) + "`" + name + "`");
    }
    // Both copies carry the same value, and the repeat must be refused even so, default or not.
    expect_error(text_of([&](json::Writer& w) { write_record_object(w, v, {.twice = i}); }),
                 std::string(json::msg::kDuplicateField) + "`" + name + "`");

    // The first i values only.
    std::optional<std::size_t> first_required;
    // An array of i values lacks fields i to n - 1, so each of those is reset. A required field
    // among them makes the text an error instead. For DisplayInfo, 3 values lack the required
    // `height` and fail, while 4 lack only defaulted fields and read.
    T want = v;
    for (std::size_t j = i; j < n; ++j) {
      if (!(RC::kFlags[j] & json::kDefault) && !first_required) first_required = j;
      want = with_field_reset(want, j);
    }
    const std::string short_array = text_of([&](json::Writer& w) { write_record_array(w, v, i); });
    if (!first_required) {
      expect_value(short_array, want);
    } else {
      // The length given is the values found, or the position of the first
      // required value missing when defaulted ones come before it.
      auto got = read(short_array);
      // Outside the lambdas ASSERT leaves check_record_forms itself, so the remaining fields are
      // skipped for this value.
      ASSERT_FALSE(got.ok()) << what << ": " << short_array;
      const std::string tail = ", expected " + json::detail::length_expectation(RC::desc.description, n);
      const std::string found = std::string(json::msg::kInvalidLength) + std::to_string(i) + tail;
      const std::string at_required = std::string(json::msg::kInvalidLength) + std::to_string(*first_required) + tail;
      // The two texts are the same when field i is itself required.
      EXPECT_TRUE(got.error().message == found || got.error().message == at_required)
          << what << ": " << short_array << " -> " << got.error().message;
    }
  }
  // One value too many.
  std::string long_array = text_of([&](json::Writer& w) { write_record_array(w, v, n); });
  // Inserted before the closing bracket: [1,2] becomes [1,2,0]. A record without fields writes [],
  // where a leading comma would be a syntax error and hide the length check.
  long_array.insert(long_array.size() - 1, n == 0 ? "0" : ",0");
  expect_error(long_array, std::string(json::msg::kInvalidLength) + std::to_string(n + 1) + ", expected " +
                               json::detail::length_expectation(RC::desc.description, n));
}

// The JSON of a value as the codecs write it.
template <class T>
std::string json_of(const T& v) {
  // Writes the bare record without a message around it, for tests that pin a record's own text.
  json::Writer w;
  json::write(w, v);
  return std::string(w.str());
}

// Copies byte for byte without checking the encoding; bytes_of is the reverse.
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace kestrune::core::service::wire::testing
