/*
 * Turns a compile-time description of a type into its JSON reader and writer. The macros define a
 * constexpr function that returns the description; a concept detects that function and selects the
 * matching codec, which walks the description with index sequences. Codecs call each other through
 * Codec<T>, so nested types compose, and they share one Reader or Writer passed by reference. A
 * read returns false on failure and the message stays in the Reader, so callers just pass false
 * upwards until from_text takes the error out. A failed read may leave its target partly filled.
 */
#pragma once
// Record binding: a type is described once and gets its reader and writer.
//
//   struct TunnelTarget { std::string id; std::string host; std::uint16_t port = 0; bool tls = false; };
//   KR_JSON_RECORD(TunnelTarget, "struct TunnelTarget",
//                  json::field("id", &TunnelTarget::id), json::field("host", &TunnelTarget::host),
//                  json::field("port", &TunnelTarget::port),
//                  json::field("tls", &TunnelTarget::tls, json::kDefault));
//
//   enum class NetworkMode : std::uint8_t { Auto, P2pOnly, RelayOnly };
//   KR_JSON_ENUM(NetworkMode, json::name(NetworkMode::Auto, "auto"), ...);
//
//   using Message = std::variant<Auth, NeedPassword, ..., PakeStart, ...>;
//   KR_JSON_VARIANT(Message, json::newtype<Auth>("Auth", &Auth::text), json::unit<NeedPassword>("NeedPassword"),
//                   ..., json::payload<PakeStart>("PakeStart"), ...);
//
// The macros go in the namespace of the type (they define a function found by
// argument-dependent lookup). Any other type gets its own form by specialising
// Codec<T> with `static bool read(Reader&, T&)` and `static void write(Writer&, const T&)`;
// a single field can take its own codec with json::field<MyCodec>(...).
//
// Reads fill a default-constructed value: a field absent under kDefault keeps
// its member initialiser.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/fatal.hpp"
#include "kestrune-core/json/error.hpp"
#include "kestrune-core/json/reader.hpp"
#include "kestrune-core/json/writer.hpp"

namespace kestrune::core::json {

// Declared without a body, so a type that has neither a description nor a specialisation fails to
// compile when it is read or written. Enable gives specialisations a place for an enable_if
// condition.
template <class T, class Enable = void>
struct Codec;

// Deduces T from the argument, so a caller need not name the codec.
template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}
template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// One JSON text holding one T, with only whitespace after it.
template <class T>
Result<T> from_text(std::string_view text, std::size_t depth_budget = kDefaultDepth) {
  Reader r(text, depth_budget);
  T out{};
  // finish runs after a successful read and rejects text that follows the value. Either failure
  // leaves its message in the reader, from where it is taken as the result's error.
  if (!Codec<T>::read(r, out) || !r.finish()) return kestrune::err(r.take_error());
  return out;
}

// The writer collects the whole text in memory and hands it over at the end.
template <class T>
std::string to_text(const T& v, Style style = Style::Compact) {
  Writer w(style);
  Codec<T>::write(w, v);
  return w.take();
}

namespace detail {

std::string quoted_name(std::string_view name);  // `name`
std::string length_expectation(std::string_view description, std::size_t fields);
bool fail_duplicate(Reader& r, std::string_view key);
bool fail_missing(Reader& r, std::string_view key);
bool fail_length(Reader& r, std::size_t got, std::string_view description, std::size_t fields);
bool fail_unknown_variant(Reader& r, std::string_view got, const std::string_view* names, std::size_t count);
bool fail_char(Reader& r, std::string_view got);

// Lets field() recognise an optional member and relax its flags.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The type name used in range and type errors. It goes by size and sign, not by the C++ type, so
// long and long long share a name wherever both have 8 bytes.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------- scalars

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// Takes the integer types and leaves out bool and the character types, which std::is_integral also
// accepts. bool and char32_t have codecs of their own further down or above; the other excluded
// ones have none here and do not compile.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                 !std::is_same_v<T, char32_t> && !std::is_same_v<T, char16_t> &&
                                 !std::is_same_v<T, char8_t> && !std::is_same_v<T, wchar_t>>> {
  static bool read(Reader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      // The reader gets the limits of T and checks against them, so the narrowing cast below
      // cannot change the value. For std::int8_t the limits are -128 and 127 and the name is "i8".
      if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integer_name<T>())) {
        return false;
      }
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      // An unsigned type needs the upper limit alone: 255 with the name "u8" for std::uint8_t.
      if (!r.read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>())) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_double(out, "f64"); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<float> {
  static bool read(Reader& r, float& out) { return r.read_float(out, "f32"); }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// A string holding exactly one Unicode scalar value.
template <>
struct Codec<char32_t> {
  static bool read(Reader& r, char32_t& out);
  static void write(Writer& w, char32_t v);
};

// ---------------------------------------------------------------- containers

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    Kind k;
    if (!r.peek(k)) return false;
    // Null has to be recognised before the inner codec runs, because that codec would take it as a
    // value of its own type. It also clears a value that out held before.
    if (k == Kind::Null) {
      out.reset();
      return r.read_null();
    }
    // The value is constructed in place and then read into, so after a failure the optional may
    // hold a partly read value.
    return Codec<T>::read(r, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null_value();
    }
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool read(Reader& r, std::vector<T, A>& out) {
    Kind k;
    if (!r.peek(k)) return false;
    if (k != Kind::Array) return r.invalid_type("a sequence");
    if (!r.begin_array()) return false;
    // Earlier elements are dropped once the array has begun; a value of the wrong type leaves them
    // untouched.
    out.clear();
    bool more = false;
    // The loop stops at the closing bracket and also when the reader fails; the failed() check
    // after it tells the two apart.
    while (r.array_next(more) && more) {
      if constexpr (std::is_same_v<T, bool>) {
        bool b = false;  // std::vector<bool> hands out proxies, not references
        if (!r.read_bool(b)) return false;
        out.push_back(b);
      } else {
        // The element is appended first and read in place, which avoids a move. It needs a default
        // constructor.
        if (!Codec<T>::read(r, out.emplace_back())) return false;
      }
    }
    return !r.failed();
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static bool read(Reader& r, std::array<T, N>& out) {
    Kind k;
    if (!r.peek(k)) return false;
    // Built up front because the wrong type, too many elements and too few elements all quote it.
    const std::string expected = "an array of length " + std::to_string(N);
    if (k != Kind::Array) return r.invalid_type(expected);
    if (!r.begin_array()) return false;
    bool more = false;
    std::size_t i = 0;
    while (r.array_next(more) && more) {
      if (i == N) {
        // Count the rest for the message.
        std::size_t got = N;
        // array_next has already announced element N, so the loop skips first and asks afterwards.
        // Five elements for an array of 3 take got from 3 to 4 to 5, and the message reports 5.
        do {
          if (!r.skip_value()) return false;
          ++got;
        } while (r.array_next(more) && more);
        if (r.failed()) return false;
        return r.fail(std::string(msg::kInvalidLength) + std::to_string(got) + ", expected " + expected);
      }
      if (!Codec<T>::read(r, out[i])) return false;
      ++i;
    }
    // Checked before the length, so that a syntax error in the middle is not replaced by a message
    // about too few elements.
    if (r.failed()) return false;
    // Only a short array gets here with i different from N, as a longer one returned inside the
    // loop.
    if (i != N) return r.fail(std::string(msg::kInvalidLength) + std::to_string(i) + ", expected " + expected);
    return true;
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// An object of free keys. A repeated key keeps the later value.
template <class V, class C, class A>
struct Codec<std::map<std::string, V, C, A>> {
  static bool read(Reader& r, std::map<std::string, V, C, A>& out) {
    Kind k;
    if (!r.peek(k)) return false;
    if (k != Kind::Object) return r.invalid_type("a map");
    if (!r.begin_object()) return false;
    out.clear();
    std::string_view key;
    bool more = false;
    while (r.object_next(key, more) && more) {
      V value{};
      // Copied before the value is read: the key is a view, and its text may be gone once the
      // reader has moved on.
      std::string owned_key(key);
      if (!Codec<V>::read(r, value)) return false;
      // Stored after the value was read in full, so a failing member adds no entry.
      out.insert_or_assign(std::move(owned_key), std::move(value));
    }
    return !r.failed();
  }
  static void write(Writer& w, const std::map<std::string, V, C, A>& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      Codec<V>::write(w, value);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------- records

enum FieldFlags : unsigned {
  kRequired = 0,
  kDefault = 1u,      // absent key: the member keeps its initialiser
  kOmitDefault = 2u,  // writer leaves the key out while the member equals its initialiser
  kKeyRequired = 4u,  // an optional whose key must be present (null still reads as none)
};

// One member of a record: its JSON name, a pointer to the member, its flags and, as a type, the
// codec that reads and writes it.
template <class T, class M, class C>
struct Field {
  using record_type = T;
  using member_type = M;
  using codec = C;
  std::string_view name;
  M T::*member;
  unsigned flags;
};

// An optional member is not required unless kKeyRequired says so: absent and
// null both read as none.
template <class C = void, class T, class M>
constexpr auto field(std::string_view name, M T::*member, unsigned flags = kRequired) {
  using Co = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  // Adding kDefault to the flags lets the missing-key check treat an optional like any other
  // member with a default. Its member initialiser then decides what an absent key means, which is
  // none unless the record says otherwise.
  if constexpr (detail::is_optional<M>::value) {
    if (!(flags & kKeyRequired)) flags |= kDefault;
  }
  return Field<T, M, Co>{name, member, flags};
}

// Holds the fields in declaration order, and that order counts: it is the order of writing, of the
// array form and of the bits that mark keys as seen.
template <class T, class... F>
struct RecordDesc {
  std::string_view description;  // "struct StreamReq", "struct variant Message::PakeStart"
  std::tuple<F...> fields;
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view description, F... fields) {
  // T is given by the macro while the fields deduce theirs, so a member pointer copied from
  // another record is caught here.
  static_assert((std::is_same_v<typename F::record_type, T> && ...), "a field of another record");
  return RecordDesc<T, F...>{description, std::tuple<F...>{fields...}};
}

// The pointer parameter serves to pick the overload and is not read, which is why a null pointer
// will do. __VA_OPT__ drops the comma for a record without fields.
#define KR_JSON_RECORD(Type, Description, ...)                                 \
  [[maybe_unused]] constexpr auto kestrune_json_record(const Type*) {          \
    return ::kestrune::core::json::record<Type>(Description __VA_OPT__(, ) __VA_ARGS__);     \
  }

// True when argument-dependent lookup finds the function for T. The macro therefore has to come
// before the first use of Codec<T>, in the namespace of T.
template <class T>
concept DescribedRecord = requires { kestrune_json_record(static_cast<const T*>(nullptr)); };

template <class T>
struct RecordCodec {
  static constexpr auto desc = kestrune_json_record(static_cast<const T*>(nullptr));
  static constexpr std::size_t N = std::tuple_size_v<decltype(desc.fields)>;
  // read_members marks the keys it has seen in one 64-bit word, one bit for each field.
  static_assert(N <= 64, "records are limited to 64 fields");
  using Indices = std::make_index_sequence<N>;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> names_of(std::index_sequence<I...>) {
    return {std::get<I>(desc.fields).name...};
  }
  template <std::size_t... I>
  static constexpr std::array<unsigned, N> flags_of(std::index_sequence<I...>) {
    return {std::get<I>(desc.fields).flags...};
  }
  // Plain arrays beside the tuple, so loops can look a name or flag up with a run-time index,
  // which a tuple does not allow.
  static constexpr std::array<std::string_view, N> kNames = names_of(Indices{});
  static constexpr std::array<unsigned, N> kFlags = flags_of(Indices{});

  template <std::size_t I>
  static bool read_one(Reader& r, T& out) {
    const auto& f = std::get<I>(desc.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    // Uses the field's own codec rather than Codec<M>, so a codec given to field<C>() takes effect
    // here.
    return F::codec::read(r, out.*(f.member));
  }
  template <std::size_t... I>
  static bool read_index(Reader& r, T& out, std::size_t idx, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = read_one<I>(r, out), true) : false) || ...);
    return ok;
  }
  static bool read_field(Reader& r, T& out, std::size_t idx) { return read_index(r, out, idx, Indices{}); }

  // Accepts a record in two forms, chosen by the kind of the next value; the writer below produces
  // the object form.
  static bool read(Reader& r, T& out) {
    Kind k;
    if (!r.peek(k)) return false;
    if (k == Kind::Object) return read_object(r, out);
    if (k == Kind::Array) return read_array(r, out);
    return r.invalid_type(desc.description);
  }

  // The object form; keys not declared are skipped with their value.
  static bool read_object(Reader& r, T& out) {
    if (!r.begin_object()) return false;
    return read_members(r, out, nullptr);
  }

  // Whether a member of this name is declared.
  static constexpr bool declares(std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
      if (kNames[i] == name) return true;
    }
    return false;
  }

  // The members of an object already begun, up to its end. A member named
  // `refused` (when given) fails the read, unworded: the caller reads again.
  static bool read_members(Reader& r, T& out, const std::string_view* refused) {
    // Bit i is set once the key of field i has been met. Field 2 has bit 4, so after fields 0 and
    // 2 the word is 5.
    std::uint64_t seen = 0;
    std::string_view key;
    bool more = false;
    while (r.object_next(key, more) && more) {
      // N stands for a name that no field has, since valid positions end at N - 1.
      std::size_t idx = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (kNames[i] == key) {
          idx = i;
          break;
        }
      }
      if (idx == N) {
        // Tested among the undeclared keys only, so a declared member of that name would be read
        // as a member. tag_first_fits keeps such records away from this path.
        if (refused != nullptr && key == *refused) return false;
        if (!r.skip_value()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << idx;
      // Found before the second value is read, so the first value stays in the member.
      if (seen & bit) return detail::fail_duplicate(r, key);
      seen |= bit;
      // The declared name, not `key`: an escaped key's text may be gone by now.
      if (!read_field(r, out, idx)) return r.name_failed_member(kNames[idx]);
    }
    // The loop also ends when the reader fails, and the missing-key check must not put its own
    // message over that error.
    if (r.failed()) return false;
    for (std::size_t i = 0; i < N; ++i) {
      // The first missing field in declaration order is the one reported, whatever the order of
      // keys in the text.
      if (!(seen & (std::uint64_t{1} << i)) && !(kFlags[i] & kDefault)) return detail::fail_missing(r, kNames[i]);
    }
    return true;
  }

  // The array form: values in declaration order; missing trailing values count
  // as missing keys, and a short array names the position of the first
  // required one (later than the values read when defaults come between).
  static bool read_array(Reader& r, T& out) {
    if (!r.begin_array()) return false;
    bool more = false;
    std::size_t i = 0;
    for (; i < N; ++i) {
      if (!r.array_next(more)) return false;
      // The array closed early; i is now the number of values read.
      if (!more) break;
      if (!read_field(r, out, i)) return false;
    }
    if (i < N) {
      for (std::size_t j = i; j < N; ++j) {
        // Example: of 4 fields the middle two have defaults and the array holds 1 value. The scan
        // passes positions 1 and 2 and stops at the required field 3, so the reported length is 3.
        if (!(kFlags[j] & kDefault)) return detail::fail_length(r, j, desc.description, N);
      }
      return true;
    }
    // All fields are filled; this step has to find the closing bracket and take it, or the caller
    // would continue inside the array.
    if (!r.array_next(more)) return false;
    if (!more) return true;
    // Starts at N because the surplus element just announced is not counted yet; each one skipped
    // adds 1, so 2 extra values after 3 fields give 5.
    std::size_t got = N;
    do {
      if (!r.skip_value()) return false;
      ++got;
    } while (r.array_next(more) && more);
    if (r.failed()) return false;
    return detail::fail_length(r, got, desc.description, N);
  }

  template <std::size_t I>
  static void write_one(Writer& w, const T& v) {
    const auto& f = std::get<I>(desc.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    // The flags are constants here, so a record that does not use kOmitDefault needs neither a
    // default instance nor an equality operator for its members.
    if constexpr ((std::get<I>(desc.fields).flags & kOmitDefault) != 0) {
      // One default-constructed record serves all later calls as the reference.
      static const T initial{};
      // A key left out here has to be optional for the reader too. kOmitDefault does not bring
      // that with it, so a member that is not optional needs kDefault as well, or the text written
      // fails to read back as a missing field.
      if (v.*(f.member) == initial.*(f.member)) return;
    }
    // Decided at compile time from the name itself, so a name without special characters skips the
    // escaping at run time.
    if constexpr (needs_no_escape(std::get<I>(desc.fields).name)) {
      w.plain_key(f.name);
    } else {
      w.key(f.name);
    }
    F::codec::write(w, v.*(f.member));
  }
  template <std::size_t... I>
  static void write_all(Writer& w, const T& v, std::index_sequence<I...>) {
    (write_one<I>(w, v), ...);
  }
  // The members alone, for forms that put a tag member first.
  static void write_fields(Writer& w, const T& v) { write_all(w, v, Indices{}); }
  // The braces stay out of write_fields so that a tagged union can open the object and put its tag
  // in front.
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

// The description concepts for records, enumerations, variants and tagged unions are unrelated, so
// a type that satisfies two of them makes Codec<T> ambiguous and does not compile.
template <DescribedRecord T>
struct Codec<T> : RecordCodec<T> {};

// ---------------------------------------------------------------- unit enumerations

template <class E>
struct EnumName {
  E value;
  std::string_view name;
  bool alias;  // accepted when read, never written
};
// Makes the entry used for both reading and writing. Several entries may name the same value; the
// first one that is not an alias is written.
template <class E>
constexpr EnumName<E> name(E value, std::string_view n) {
  return {value, n, false};
}
template <class E>
constexpr EnumName<E> alias(E value, std::string_view n) {
  return {value, n, true};
}

// The order of the entries decides which name is written and how an error lists them.
template <class E, std::size_t N>
struct EnumDesc {
  std::array<EnumName<E>, N> names;
};
template <class E, class... A>
constexpr EnumDesc<E, sizeof...(A)> enumeration(A... names) {
  return EnumDesc<E, sizeof...(A)>{{names...}};
}

#define KR_JSON_ENUM(Type, ...)                                                \
  [[maybe_unused]] constexpr auto kestrune_json_enum(const Type*) {            \
    return ::kestrune::core::json::enumeration<Type>(__VA_ARGS__);             \
  }

template <class T>
concept DescribedEnum = requires { kestrune_json_enum(static_cast<const T*>(nullptr)); };

template <class E>
struct EnumCodec {
  static constexpr auto desc = kestrune_json_enum(static_cast<const E*>(nullptr));
  static constexpr std::size_t N = desc.names.size();
  // Holds aliases too, so the message for an unknown name lists them among the expected ones.
  static constexpr std::array<std::string_view, N> kNames = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = desc.names[i].name;
    return a;
  }();

  // Tries the entries in order and leaves out unchanged when none matches.
  static bool lookup(Reader& r, std::string_view got, E& out) {
    for (const auto& n : desc.names) {
      if (n.name == got) {
        out = n.value;
        return true;
      }
    }
    return detail::fail_unknown_variant(r, got, kNames.data(), N);
  }

  // Takes a plain string or an object with a single key whose value is null; both go through the
  // same lookup.
  static bool read(Reader& r, E& out) {
    Kind k;
    if (!r.peek(k)) return false;
    if (k == Kind::String) {
      std::string_view s;
      return r.read_string(s) && lookup(r, s, out);
    }
    if (k != Kind::Object) return r.invalid_type(msg::kStringOrMap);
    // {"name": null}
    if (!r.begin_object()) return false;
    std::string_view key;
    bool more = false;
    if (!r.object_next(key, more)) return false;
    // An empty object names no value.
    if (!more) return r.fail(msg::kExpectedOneKey);
    // Done before the null is read, while the view of the key is still valid.
    if (!lookup(r, key, out)) return false;
    if (!r.read_null()) return false;
    // Moves past the closing brace as well as looking for a second key. Without this step the
    // reader would stay inside the object.
    if (!r.object_next(key, more)) return false;
    if (more) return r.fail(msg::kExpectedOneKey);
    return true;
  }
  // Skips aliases, so a value described by aliases alone ends in fatal, as does a number cast to E
  // that no entry has. Each value that may be written needs one entry made with name().
  static std::string_view name_of(E v) {
    for (const auto& n : desc.names) {
      if (n.value == v && !n.alias) return n.name;
    }
    fatal("json: enumeration value without a name");
  }
  static void write(Writer& w, E v) { w.string(name_of(v)); }
};

template <DescribedEnum E>
struct Codec<E> : EnumCodec<E> {};

// ---------------------------------------------------------------- tagged unions

// A variant alternative without payload: "Name", also {"Name": null} when read.
template <class A>
struct UnitAlt {
  using type = A;
  std::string_view name;
};
// {"Name": <A written by Codec<A>>}; a record A makes a struct variant.
template <class A, class C>
struct PayloadAlt {
  using type = A;
  using codec = C;
  std::string_view name;
};
// {"Name": <one member of A>}
template <class A, class M, class C>
struct NewtypeAlt {
  using type = A;
  using codec = C;
  std::string_view name;
  M A::*member;
};

template <class A>
constexpr UnitAlt<A> unit(std::string_view name) {
  return {name};
}
// C can be replaced to give one alternative a form of its own without touching Codec<A>.
template <class A, class C = Codec<A>>
constexpr PayloadAlt<A, C> payload(std::string_view name) {
  return {name};
}
// The member pointer supplies M, and with C left at void the member's usual codec is used. The
// wrapping record A does not show in the JSON: Auth with text "x" is written as {"Auth":"x"}.
template <class A, class C = void, class M>
constexpr auto newtype(std::string_view name, M A::*member) {
  using Co = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return NewtypeAlt<A, M, Co>{name, member};
}

template <class V, class... Alt>
struct VariantDesc {
  std::tuple<Alt...> alts;
};

template <class V, class... Alt>
constexpr VariantDesc<V, Alt...> variant_of(Alt... alts) {
  // Counts the descriptions; their order is checked in Alternatives.
  static_assert(sizeof...(Alt) == std::variant_size_v<V>, "one description per alternative");
  return VariantDesc<V, Alt...>{std::tuple<Alt...>{alts...}};
}

#define KR_JSON_VARIANT(Type, ...)                                             \
  [[maybe_unused]] constexpr auto kestrune_json_variant(const Type*) {         \
    return ::kestrune::core::json::variant_of<Type>(__VA_ARGS__);              \
  }

template <class T>
concept DescribedVariant = requires { kestrune_json_variant(static_cast<const T*>(nullptr)); };

namespace detail {
// Gives each description type a number that if constexpr can test: 0 for no payload, 1 for a whole
// payload, 2 for one member of it.
template <class Alt>
struct AltKind;
template <class A>
struct AltKind<UnitAlt<A>> {
  static constexpr int value = 0;
};
template <class A, class C>
struct AltKind<PayloadAlt<A, C>> {
  static constexpr int value = 1;
};
template <class A, class M, class C>
struct AltKind<NewtypeAlt<A, M, C>> {
  static constexpr int value = 2;
};

// The alternatives a variant's description lists (each with its `type` and
// `name`), which must follow the variant's own order.
template <class V, class AltTuple>
struct Alternatives {
  static constexpr std::size_t N = std::variant_size_v<V>;
  using Indices = std::make_index_sequence<N>;
  template <std::size_t I>
  using AltAt = std::tuple_element_t<I, AltTuple>;

  template <std::size_t... I>
  static constexpr bool order_matches(std::index_sequence<I...>) {
    // Positions tie everything together: the index found by name is also the index passed to
    // emplace and get. Two swapped descriptions would read one type under the name of the other,
    // so this is checked at compile time.
    return (std::is_same_v<typename AltAt<I>::type, std::variant_alternative_t<I, V>> && ...);
  }
  static_assert(order_matches(Indices{}), "alternatives described out of the variant's order");

  // Unpacks the tuple into an array, so that a name can be searched for with a run-time index.
  static constexpr std::array<std::string_view, N> names_of(const AltTuple& alts) {
    return std::apply([](const auto&... a) { return std::array<std::string_view, N>{a.name...}; }, alts);
  }

  // Writes the alternative `v` holds with `Codec::write_alt<I>`.
  template <class Codec>
  static void write_held(Writer& w, const V& v) {
    // Such a variant holds no alternative, and its index would match none below, so nothing would
    // be written and the JSON would be broken without notice.
    if (v.valueless_by_exception()) fatal("json: writing a valueless variant");
    const std::size_t idx = v.index();
    // Finds the alternative whose compile-time index equals idx and calls the codec's write_alt
    // for it; the fold stops at the first match.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((idx == I ? (Codec::template write_alt<I>(w, v), true) : false) || ...);
    }(Indices{});
  }
};
}  // namespace detail

// Externally tagged: "Unit", {"Unit": null}, {"Name": payload}. Alternatives are
// described in the variant's own order.
template <class V>
struct VariantCodec {
  static constexpr auto desc = kestrune_json_variant(static_cast<const V*>(nullptr));
  using Alts = detail::Alternatives<V, std::remove_cvref_t<decltype(desc.alts)>>;
  static constexpr std::size_t N = Alts::N;
  using Indices = typename Alts::Indices;
  template <std::size_t I>
  using AltAt = typename Alts::template AltAt<I>;
  static constexpr std::array<std::string_view, N> kNames = Alts::names_of(desc.alts);

  // Returns N when the name is unknown, and callers test for that before they dispatch.
  static std::size_t find(std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
      if (kNames[i] == name) return i;
    }
    return N;
  }

  // Handles a name that came as a plain string. It is enough for an alternative without payload;
  // the others fail with a message that says whether a struct or a newtype variant was expected,
  // depending on whether the payload is a described record.
  template <std::size_t I>
  static bool read_bare(Reader& r, V& out) {
    using Alt = AltAt<I>;
    if constexpr (detail::AltKind<Alt>::value == 0) {
      out.template emplace<I>();
      return true;
    } else if constexpr (detail::AltKind<Alt>::value == 1 && DescribedRecord<typename Alt::type>) {
      return r.fail(std::string(msg::kInvalidType) + "unit variant, expected struct variant");
    } else {
      return r.fail(std::string(msg::kInvalidType) + "unit variant, expected newtype variant");
    }
  }
  // Handles the value behind the name in the object form. The alternative is put in place first
  // and read into directly, so after a failure out already holds the new alternative.
  template <std::size_t I>
  static bool read_payload(Reader& r, V& out) {
    using Alt = AltAt<I>;
    auto& alt = out.template emplace<I>();
    if constexpr (detail::AltKind<Alt>::value == 0) {
      (void)alt;
      // A unit alternative takes null here and nothing else.
      return r.read_null();
    } else if constexpr (detail::AltKind<Alt>::value == 1) {
      return Alt::codec::read(r, alt);
    } else {
      // The member pointer comes from the description, as the type of the alternative does not
      // tell which member carries the payload.
      return Alt::codec::read(r, alt.*(std::get<I>(desc.alts).member));
    }
  }
  // Picks the alternative by run-time index as read_index does for fields: the fold ends at the
  // match, and ok holds the result of the read.
  template <std::size_t... I>
  static bool dispatch(Reader& r, V& out, std::size_t idx, bool bare, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = bare ? read_bare<I>(r, out) : read_payload<I>(r, out), true) : false) || ...);
    return ok;
  }

  static bool read(Reader& r, V& out) {
    Kind k;
    if (!r.peek(k)) return false;
    if (k == Kind::String) {
      std::string_view s;
      if (!r.read_string(s)) return false;
      const std::size_t idx = find(s);
      // Reported before dispatch, which would return false for this index without any message.
      if (idx == N) return detail::fail_unknown_variant(r, s, kNames.data(), N);
      return dispatch(r, out, idx, true, Indices{});
    }
    if (k != Kind::Object) return r.invalid_type(msg::kStringOrMap);
    if (!r.begin_object()) return false;
    std::string_view key;
    bool more = false;
    if (!r.object_next(key, more)) return false;
    if (!more) return r.fail(msg::kExpectedOneKey);
    // The key is looked up right away, since reading the payload may invalidate its text.
    const std::size_t idx = find(key);
    if (idx == N) return detail::fail_unknown_variant(r, key, kNames.data(), N);
    if (!dispatch(r, out, idx, false, Indices{})) return false;
    // Makes sure that the object ends after its one member and takes the closing brace.
    // {"Auth":"x","Other":1} fails here although its first member was read.
    if (!r.object_next(key, more)) return false;
    if (more) return r.fail(msg::kExpectedOneKey);
    return true;
  }

  // Mirrors the two read forms: a bare string without payload, otherwise an object with the name
  // as its one key.
  template <std::size_t I>
  static void write_alt(Writer& w, const V& v) {
    using Alt = AltAt<I>;
    const auto& a = std::get<I>(desc.alts);
    const auto& alt = std::get<I>(v);
    if constexpr (detail::AltKind<Alt>::value == 0) {
      (void)alt;
      w.string(a.name);
    } else {
      w.begin_object();
      if constexpr (needs_no_escape(std::get<I>(desc.alts).name)) {
        w.plain_key(a.name);
      } else {
        w.key(a.name);
      }
      if constexpr (detail::AltKind<Alt>::value == 1) {
        Alt::codec::write(w, alt);
      } else {
        Alt::codec::write(w, alt.*(a.member));
      }
      w.end_object();
    }
  }
  // Passes this codec as the template argument, so the shared search calls back into write_alt
  // above.
  static void write(Writer& w, const V& v) { Alts::template write_held<VariantCodec>(w, v); }
};

template <DescribedVariant V>
struct Codec<V> : VariantCodec<V> {};

// ---------------------------------------------------------------- internally tagged unions

// One alternative of an internally tagged union: the tag member carries `name`;
// the other members are the fields of the record A (an empty A has none).
template <class A>
struct TaggedAlt {
  using type = A;
  std::string_view name;
};
template <class A>
constexpr TaggedAlt<A> tagged(std::string_view name) {
  return {name};
}

template <class V, class... Alt>
struct TaggedDesc {
  std::string_view description;  // "internally tagged enum Request"
  std::string_view tag;          // "op"
  std::tuple<Alt...> alts;
};
template <class V, class... Alt>
constexpr TaggedDesc<V, Alt...> tagged_union(std::string_view description, std::string_view tag, Alt... alts) {
  // With the order check in Alternatives, this ties each tag name to one position of the variant.
  static_assert(sizeof...(Alt) == std::variant_size_v<V>, "one description per alternative");
  return TaggedDesc<V, Alt...>{description, tag, std::tuple<Alt...>{alts...}};
}

#define KR_JSON_TAGGED(Type, Description, Tag, ...)                                    \
  [[maybe_unused]] constexpr auto kestrune_json_tagged(const Type*) {                  \
    return ::kestrune::core::json::tagged_union<Type>(Description, Tag, __VA_ARGS__);  \
  }

template <class T>
concept DescribedTagged = requires { kestrune_json_tagged(static_cast<const T*>(nullptr)); };

// An object whose tag member may stand anywhere: a first pass finds the tag,
// a second reads the fields (the tag then is one more undeclared key).
template <class V>
struct TaggedCodec {
  // Description and tag live in the variant's own description; the records of the alternatives do
  // not know about the tag.
  static constexpr auto desc = kestrune_json_tagged(static_cast<const V*>(nullptr));
  using Alts = detail::Alternatives<V, std::remove_cvref_t<decltype(desc.alts)>>;
  static constexpr std::size_t N = Alts::N;
  using Indices = typename Alts::Indices;
  template <std::size_t I>
  using AltAt = typename Alts::template AltAt<I>;
  static constexpr std::array<std::string_view, N> kNames = Alts::names_of(desc.alts);

  // Second pass: the reader stands at the start of the object again and reads it whole.
  // read_object is called instead of read, because an alternative with a tag has no array form.
  template <std::size_t I>
  static bool read_alt(Reader& r, V& out) {
    using A = typename AltAt<I>::type;
    auto& alt = out.template emplace<I>();
    if constexpr (DescribedRecord<A>) {
      return RecordCodec<A>::read_object(r, alt);
    } else {
      static_assert(std::is_empty_v<A>, "a tagged alternative with fields needs a record description");
      (void)alt;
      // An alternative without fields has nothing to fill, but the object must still be consumed.
      return r.skip_value();
    }
  }
  // Runs read_alt for the alternative at idx; the caller has made sure that idx is below N.
  template <std::size_t... I>
  static bool dispatch(Reader& r, V& out, std::size_t idx, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = read_alt<I>(r, out), true) : false) || ...);
    return ok;
  }

  // The members after a leading tag, in the same pass; a second tag fails.
  template <std::size_t I>
  static bool read_rest(Reader& r, V& out) {
    using A = typename AltAt<I>::type;
    auto& alt = out.template emplace<I>();
    if constexpr (DescribedRecord<A>) {
      // The tag name is passed as refused, so a second tag makes this attempt fail and the two
      // passes then report the duplicate.
      return RecordCodec<A>::read_members(r, alt, &desc.tag);
    } else {
      (void)alt;
      std::string_view key;
      bool more = false;
      while (r.object_next(key, more) && more) {
        // Fails without a message on a repeated tag; read() goes back and words the error in the
        // full passes.
        if (key == desc.tag || !r.skip_value()) return false;
      }
      return !r.failed();
    }
  }
  // Alternatives that declare a member named like the tag read it from the
  // tag's own value, which only the two passes do.
  template <std::size_t I>
  static constexpr bool tag_first_fits() {
    using A = typename AltAt<I>::type;
    if constexpr (DescribedRecord<A>) {
      return !RecordCodec<A>::declares(desc.tag);
    } else {
      return true;
    }
  }
  // An alternative that does not fit makes ok false before anything is read, which sends the
  // caller to the two passes.
  template <std::size_t... I>
  static bool dispatch_rest(Reader& r, V& out, std::size_t idx, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = tag_first_fits<I>() && read_rest<I>(r, out), true) : false) || ...);
    return ok;
  }
  // Our own writers put the tag first: one pass then reads the whole object.
  // Anything else (or any error) is left to the two passes.
  static bool read_tag_first(Reader& r, V& out) {
    if (!r.begin_object()) return false;
    std::string_view key;
    bool more = false;
    // An empty object, a reader error and a different first key are treated alike here, because
    // the caller starts again in each case.
    if (!r.object_next(key, more) || !more || key != desc.tag) return false;
    Kind tk;
    std::string_view name;
    // The tag's value has to be a string. Its view is compared with the names below before the
    // reader moves on.
    if (!r.peek(tk) || tk != Kind::String || !r.read_string(name)) return false;
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (kNames[i] == name) idx = i;
    }
    // An unknown name ends the attempt too; the message listing the known names comes from the
    // first of the two passes.
    return idx != N && dispatch_rest(r, out, idx, Indices{});
  }

  static bool read(Reader& r, V& out) {
    Kind k;
    if (!r.peek(k)) return false;
    if (k != Kind::Object) return r.invalid_type(desc.description);
    // Both positions are taken before the quick attempt moves the reader: before undoes that
    // attempt, and start is where the second pass begins.
    const std::size_t start = r.value_start();
    const Reader::Mark before = r.mark();
    // On failure out may already hold some alternative. That does no harm, since read_alt emplaces
    // afresh when the two passes get that far.
    if (read_tag_first(r, out)) return true;
    r.restore(before);
    if (!r.begin_object()) return false;
    std::string_view key;
    bool more = false;
    std::size_t idx = N;
    bool seen = false;
    while (r.object_next(key, more) && more) {
      if (key != desc.tag) {
        // Values of other members are skipped in this pass, so an error in their type shows up in
        // the second one, after the tag has been settled.
        if (!r.skip_value()) return false;
        continue;
      }
      // The search goes on after the tag was found, and this is why: a second tag anywhere in the
      // object must be noticed.
      if (seen) return detail::fail_duplicate(r, key);
      seen = true;
      std::string_view name;
      Kind tk;
      if (!r.peek(tk)) return false;
      if (tk != Kind::String) return r.invalid_type("variant identifier");
      if (!r.read_string(name)) return false;
      for (std::size_t i = 0; i < N; ++i) {
        if (kNames[i] == name) idx = i;
      }
      // Inside the loop, so an unknown name is reported at the tag and not at the end of the
      // object.
      if (idx == N) return detail::fail_unknown_variant(r, name, kNames.data(), N);
    }
    if (r.failed()) return false;
    // Comes after the failed() check, so broken JSON is not reported as a missing tag.
    if (!seen) return detail::fail_missing(r, desc.tag);
    // The first pass has consumed the closing brace, so this is the position just after the
    // object, where the caller must continue.
    const std::size_t end = r.offset();
    r.rewind(start);
    // Reads the same text once more, now with the alternative known. For {"id":1,"op":"stop"} with
    // the tag "op", the first pass finds "stop" and this one reads id.
    if (!dispatch(r, out, idx, Indices{})) return false;
    r.rewind(end);
    return true;
  }

  template <std::size_t I>
  static void write_alt(Writer& w, const V& v) {
    using A = typename AltAt<I>::type;
    // Writes the tag before the fields, which is the order that read_tag_first accepts in a single
    // pass.
    w.begin_object();
    if constexpr (needs_no_escape(desc.tag)) {
      w.plain_key(desc.tag);
    } else {
      w.key(desc.tag);
    }
    if constexpr (needs_no_escape(std::get<I>(desc.alts).name)) {
      w.plain_string(std::get<I>(desc.alts).name);
    } else {
      w.string(std::get<I>(desc.alts).name);
    }
    // An alternative without a record description has no fields, so its object holds the tag
    // alone. The fields are written without braces of their own, beside the tag.
    if constexpr (DescribedRecord<A>) RecordCodec<A>::write_fields(w, std::get<I>(v));
    w.end_object();
  }
  static void write(Writer& w, const V& v) { Alts::template write_held<TaggedCodec>(w, v); }
};

template <DescribedTagged V>
struct Codec<V> : TaggedCodec<V> {};

// ---------------------------------------------------------------- raw values

// A JSON value kept as its text, to be read later (under a fresh nesting
// budget) or passed on unchanged. Written as it stands.
struct RawValue {
  std::string json;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

template <>
struct Codec<RawValue> {
  static bool read(Reader& r, RawValue& out) {
    std::string_view raw;
    // The reader checks where the value ends and returns its text as a view, so numbers, spacing
    // and key order stay as they were.
    if (!r.capture_value(raw)) return false;
    // Copied, so the value can outlive the text being read.
    out.json.assign(raw.data(), raw.size());
    return true;
  }
  // The text goes out as it is, so whoever fills json by hand must put exactly one valid JSON
  // value there; otherwise the surrounding document breaks.
  static void write(Writer& w, const RawValue& v) { w.raw(v.json); }
};

}  // namespace kestrune::core::json
