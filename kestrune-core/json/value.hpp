#pragma once
// A free-form JSON value. Objects keep their members in insertion order;
// numbers keep the integer / fraction distinction of their text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::json {

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T n) : v_(integer(n)) {}
  Value(double d) : v_(Number{Number::Form::Float, 0, 0, d}) {}
  Value(Number n) : v_(n) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  // Parses one JSON text, only whitespace after it. A repeated key keeps the
  // later value, in the place of the first.
  static Result<Value> parse(std::string_view text, std::size_t depth_budget = kDefaultDepth,
                             LoneSurrogates lone = LoneSurrogates::Refuse);
  std::string to_text(Style style = Style::Compact) const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Only integers written without fraction or exponent, within range.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number.
  std::optional<double> as_f64() const;

  // Object members by key (nullptr when absent or not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the member's value in place, or appends the member. A null value
  // becomes an object first.
  Value& set(std::string_view key, Value v);
  // The member, appended as null when absent. A null value becomes an object first.
  Value& operator[](std::string_view key);
  // Appends to an array; a null value becomes an array first.
  void push_back(Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  static Number integer(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) return Number{Number::Form::Negative, 0, static_cast<std::int64_t>(n), static_cast<double>(n)};
    }
    return Number{Number::Form::Unsigned, static_cast<std::uint64_t>(n), 0, static_cast<double>(n)};
  }
  // Index order matches Kind.
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_{nullptr};
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out);
  static void write(Writer& w, const Value& v);
};

// A typed record from a parsed value (e.g. a command argument). Errors carry no place.
template <class T>
Result<T> from_value(const Value& v, std::size_t depth_budget = kDefaultDepth) {
  auto text = v.to_text();
  auto r = from_text<T>(text, depth_budget);
  if (!r.ok()) {
    Error e = std::move(r).error();
    e.line = 0;
    e.column = 0;
    return kestrune::err(std::move(e));
  }
  return r;
}

template <class T>
Value to_value(const T& v) {
  auto parsed = Value::parse(to_text(v), std::numeric_limits<std::size_t>::max() / 2);
  if (!parsed.ok()) fatal("json: a written value does not read back");
  return std::move(parsed).value();
}

}  // namespace kestrune::core::json
