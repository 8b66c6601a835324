#pragma once
// Strict pull reader over one JSON text: no tree is built, records bind
// straight from the cursor. Every call returns false once an error is recorded;
// the first error stays and carries its line and column.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrune-core/json/error.hpp"

namespace kestrune::core::json {

inline constexpr std::size_t kDefaultDepth = 128;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// How a \u escape of a lone UTF-16 surrogate reads: refused (the wire and the
// stored files), or as U+FFFD (text a page wrote: JSON.stringify escapes half
// of an emoji cut in the middle).
enum class LoneSurrogates : std::uint8_t { Refuse, Replace };

// A number as written. Integers without fraction or exponent keep their exact
// value; anything with a fraction or exponent (or too large for 64 bits) is Float.
struct Number {
  enum class Form : std::uint8_t { Unsigned, Negative, Float };
  Form form = Form::Unsigned;
  std::uint64_t u = 0;  // Form::Unsigned
  std::int64_t i = 0;   // Form::Negative (always < 0)
  double f = 0;         // the value as a double, for every form
  bool is_integer() const { return form != Form::Float; }
};

class Reader {
 public:
  explicit Reader(std::string_view text, std::size_t depth_budget = kDefaultDepth,
                  LoneSurrogates lone = LoneSurrogates::Refuse)
      : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()), depth_left_(depth_budget),
        lone_(lone) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- errors ---
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }
  // Records an error at the start of the value being read; returns false.
  bool fail(std::string_view message) { return fail_at(value_start_, message); }
  bool fail_at(std::size_t offset, std::string_view message);
  // Puts "`key`: " before a recorded error, so a record's failure names the
  // member it failed in; returns false.
  bool name_failed_member(std::string_view key);
  // "invalid type: <the next value>, expected <expected>"; returns false.
  bool invalid_type(std::string_view expected);
  // "invalid value: <unexpected>, expected <expected>"; returns false.
  bool invalid_value(std::string_view unexpected, std::string_view expected);
  // An error for a place in this text, without recording it.
  Error make_error(std::size_t offset, std::string_view message) const;

  // --- position ---
  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }
  std::size_t value_start() const { return value_start_; }
  std::size_t depth_left() const { return depth_left_; }

  // --- values ---
  // Skips whitespace and names the next value by its first byte.
  bool peek(Kind& kind);
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  // A view into the text when the string has no escapes, else into the reader's
  // scratch buffer; valid until the next read.
  bool read_string(std::string_view& out);
  bool read_string(std::string& out);
  // Integers in [0, max] / [min, max]; `expected` names the type in errors ("u16").
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  // Any number.
  bool read_double(double& out, std::string_view expected = "f64");
  // A number within the float range (rounded to the nearest float); beyond it
  // "number out of range", never infinity.
  bool read_float(float& out, std::string_view expected = "f32");

  // Arrays: begin_array(), then array_next(more) before each element; it
  // consumes the closing bracket when more comes back false.
  bool begin_array();
  bool array_next(bool& more);
  // Objects: begin_object(), then object_next(key, more) before each member; it
  // reads the key and the colon. The key stays valid until the next object_next.
  bool begin_object();
  bool object_next(std::string_view& key, bool& more);

  // Checks and passes over the next value whole.
  bool skip_value();
  // Like skip_value, and hands out the value's bytes. Unbudgeted capture checks
  // the syntax at any depth (it does not recurse), for values re-read later
  // under a fresh budget.
  bool capture_value(std::string_view& raw, bool budgeted = true);
  // Only whitespace may remain.
  bool finish();

  // Back to an earlier offset of a value already read without error (a second
  // pass over an object, e.g. to find its tag first).
  void rewind(std::size_t offset) {
    pos_ = begin_ + offset;
    first_ = false;
  }

  // Where the reader stands, to try a quick way first and fall back to the
  // general one: restore forgets what the attempt read and any error it
  // recorded, so the general way words every error as it always does.
  struct Mark {
    const char* pos;
    std::size_t depth_left;
    std::size_t value_start;
    std::size_t skip_depth;
    bool first;
  };
  Mark mark() const { return Mark{pos_, depth_left_, value_start_, skip_stack_.size(), first_}; }
  void restore(const Mark& m) {
    pos_ = m.pos;
    depth_left_ = m.depth_left;
    value_start_ = m.value_start;
    skip_stack_.resize(m.skip_depth);
    first_ = m.first;
    failed_ = false;
    error_ = Error{};
  }

  bool skip_whitespace() {
    while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) ++pos_;
    return pos_ < end_;
  }

 private:
  bool scan_string(std::string_view& out, std::string& scratch);
  bool scan_literal(std::string_view word);
  bool scan_number(Number* out);
  // The next value is of `kind`, or an invalid-type error naming `expected`.
  bool expect(Kind kind, std::string_view expected);
  bool expect_number(Number& out, std::string_view expected);
  bool begin_container(Kind kind, std::string_view expected);
  bool close_container(char closer);
  bool parse_hex4(const char* p, unsigned& out);

  const char* begin_;
  const char* pos_;
  const char* end_;
  std::size_t depth_left_;
  LoneSurrogates lone_;
  std::size_t value_start_ = 0;
  bool first_ = false;  // just after an opening bracket or brace
  bool failed_ = false;
  Error error_;
  std::string scratch_;
  std::string key_scratch_;
  std::string skip_stack_;
};

}  // namespace kestrune::core::json
