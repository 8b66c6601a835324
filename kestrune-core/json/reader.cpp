/*
 * Reads JSON values one after another from the text between begin_ and end_, with pos_ as the
 * cursor. A typed read goes through expect, which tells the kind from the first byte, and then
 * through a scan function that checks the syntax and builds the value. Containers are opened by
 * begin_array or begin_object, then walked by array_next or object_next, with one value read after
 * each call that sets more. The first failure is stored in failed_ and error_, and later reads
 * then return false without moving on. After the outermost value, finish checks that nothing but
 * whitespace is left.
 */
#include "kestrune-core/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kestrune-core/json/byte_scan.hpp"
#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/utf8.hpp"

namespace kestrune::core::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

Error Reader::make_error(std::size_t offset, std::string_view message) const {
  const std::size_t size = static_cast<std::size_t>(end_ - begin_);
  // Keeps the loop below from reading past end_.
  if (offset > size) offset = size;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::string(message), line, offset - line_start + 1};
}

// Keeps only the first error, since later ones are usually consequences of it. The result is false
// in every case, so callers can return the call directly.
bool Reader::fail_at(std::size_t offset, std::string_view message) {
  if (!failed_) {
    failed_ = true;
    error_ = make_error(offset, message);
  }
  return false;
}

// Puts the key in front of the stored message and leaves line and column alone. When nested
// readers each call it on the way out, the path builds from the inside outwards: "`a`: `b`:
// expected value". Without a stored error it changes nothing.
bool Reader::name_failed_member(std::string_view key) {
  if (failed_) {
    std::string named;
    // The 4 covers two backquotes, the colon and the space.
    named.reserve(key.size() + 4 + error_.message.size());
    named.append("`").append(key).append("`: ").append(error_.message);
    error_.message = std::move(named);
  }
  return false;
}

namespace {

// "<kind of error><what was found>, expected <expected>".
std::string mismatch(std::string_view kind, std::string_view found, std::string_view expected) {
  std::string m(kind);
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

// How an error names a number it did not expect.
std::string describe(const Number& n) {
  switch (n.form) {
    case Number::Form::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Form::Negative: return "integer `" + std::to_string(n.i) + "`";
    case Number::Form::Float: break;
  }
  std::string what = "floating point `";
  append_double(what, n.f);
  what += "`";
  return what;
}

}  // namespace

// For a value of the right kind that lies outside what the caller accepts; invalid_type is for the
// wrong kind.
bool Reader::invalid_value(std::string_view unexpected, std::string_view expected) {
  return fail(mismatch(msg::kInvalidValue, unexpected, expected));
}

// Reads a scalar so that the message can quote it: `true` where a string is wanted gives "invalid
// type: boolean `true`, expected a string". If the scalar is itself malformed, its syntax error is
// reported instead. Arrays and objects are named but not read. The reads here cannot come back to
// this function, because peek has already confirmed the kind they expect.
bool Reader::invalid_type(std::string_view expected) {
  if (failed_) return false;
  Kind kind;
  if (!peek(kind)) return false;
  // Saved before the reads below move pos_, so the error points at the start of the value.
  const std::size_t at = value_start_;
  std::string what;
  switch (kind) {
    case Kind::Null: what = "null"; break;
    case Kind::Bool: {
      bool b = false;
      if (!read_bool(b)) return false;
      what = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      Number n;
      if (!read_number(n)) return false;
      what = describe(n);
      break;
    }
    case Kind::String: {
      std::string_view s;
      if (!read_string(s)) return false;
      what = "string " + text::debug_quote(s);
      break;
    }
    case Kind::Array: what = "sequence"; break;
    case Kind::Object: what = "map"; break;
  }
  return fail_at(at, mismatch(msg::kInvalidType, what, expected));
}

// Skips whitespace but leaves the value itself unread, so it can be called repeatedly. The first
// byte alone decides: "nul" counts as Null here and fails only in scan_literal. It also sets
// value_start_, which read_float relies on to find the text of the number.
bool Reader::peek(Kind& kind) {
  if (failed_) return false;
  if (!skip_whitespace()) return fail_at(offset(), msg::kEofValue);
  value_start_ = offset();
  switch (*pos_) {
    case 'n': kind = Kind::Null; return true;
    case 't':
    case 'f': kind = Kind::Bool; return true;
    case '"': kind = Kind::String; return true;
    case '[': kind = Kind::Array; return true;
    case '{': kind = Kind::Object; return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      kind = Kind::Number;
      return true;
    default:
      return fail_at(offset(), msg::kExpectedValue);
  }
}

// On success pos_ is on the first byte of the value, as the scan functions require. On a mismatch
// invalid_type records the error and returns false.
bool Reader::expect(Kind kind, std::string_view expected) {
  Kind got;
  if (!peek(got)) return false;
  return got == kind || invalid_type(expected);
}

// The byte after the word is not checked: in "nullx" the x is left for the next array_next,
// object_next or finish to reject.
bool Reader::scan_literal(std::string_view word) {
  const std::size_t left = static_cast<std::size_t>(end_ - pos_);
  // A wrong byte takes precedence over the end of the text: "nux" fails at the x as a bad literal,
  // while "nu" is reported as an early end.
  if (left < word.size()) {
    for (std::size_t i = 0; i < left; ++i) {
      if (pos_[i] != word[i]) return fail_at(offset() + i, msg::kInvalidLiteral);
    }
    return fail_at(static_cast<std::size_t>(end_ - begin_), msg::kEofValue);
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_[i] != word[i]) return fail_at(offset() + i, msg::kInvalidLiteral);
  }
  pos_ += word.size();
  return true;
}

bool Reader::read_null() {
  if (!expect(Kind::Null, "unit")) return false;
  return scan_literal("null");
}

bool Reader::read_bool(bool& out) {
  if (!expect(Kind::Bool, "a boolean")) return false;
  if (*pos_ == 't') {
    out = true;
    return scan_literal("true");
  }
  out = false;
  return scan_literal("false");
}

namespace {
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// With out == nullptr only the syntax is checked (skipping).
bool Reader::scan_number(Number* out) {
  // Expects pos_ on a minus sign or a digit, as peek leaves it. The start is kept because the
  // conversion to double works on the whole text, sign included.
  const char* start = pos_;
  bool negative = false;
  if (*pos_ == '-') {
    negative = true;
    ++pos_;
    if (pos_ == end_) return fail_at(offset(), msg::kEofValue);
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  if (*pos_ == '0') {
    ++pos_;
    // A leading zero must stand alone, so "01" fails at the 1.
    if (pos_ < end_ && is_digit(*pos_)) return fail_at(offset(), msg::kInvalidNumber);
  } else if (is_digit(*pos_)) {
    while (pos_ < end_ && is_digit(*pos_)) {
      const auto d = static_cast<std::uint64_t>(*pos_ - '0');
      // Once the magnitude passes 64 bits, overflow stays set and mag is meaningless, but the
      // digits are still consumed. For 18446744073709551616 the last addition overflows, and the
      // number is read as a double instead.
      if (!overflow && (__builtin_mul_overflow(mag, 10u, &mag) || __builtin_add_overflow(mag, d, &mag))) {
        overflow = true;
      }
      ++pos_;
    }
  } else {
    return fail_at(offset(), msg::kInvalidNumber);
  }
  bool is_float = false;
  if (pos_ < end_ && *pos_ == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == end_) return fail_at(offset(), msg::kEofValue);
    if (!is_digit(*pos_)) return fail_at(offset(), msg::kInvalidNumber);
    while (pos_ < end_ && is_digit(*pos_)) ++pos_;
  }
  if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
    if (pos_ == end_) return fail_at(offset(), msg::kEofValue);
    if (!is_digit(*pos_)) return fail_at(offset(), msg::kInvalidNumber);
    while (pos_ < end_ && is_digit(*pos_)) ++pos_;
  }
  // Skipping ends before any range check, so 1e999 can be skipped although reading it fails.
  if (out == nullptr) return true;
  // Both integer forms also fill f, which lets read_double use it whatever the form.
  if (!is_float && !overflow) {
    if (!negative) {
      out->form = Number::Form::Unsigned;
      out->u = mag;
      out->f = static_cast<double>(mag);
      return true;
    }
    // "-0" has no integer meaning of its own; it reads as the double -0.0.
    if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
      out->form = Number::Form::Negative;
      // The magnitude 2^63 fits int64 only as a negative number, so it cannot be converted and
      // then negated like the others.
      out->i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(mag);
      out->f = static_cast<double>(out->i);
      return true;
    }
  }
  // Reached by fractions, exponents, integers too large for their 64-bit form, and "-0".
  out->form = Number::Form::Float;
  double v = 0;
  auto [ptr, ec] = std::from_chars(start, pos_, v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as a (signed) zero or subnormal; only overflow is an error.
    std::string copy(start, pos_);
    // from_chars reports too large and too small with the same code and leaves v unchanged.
    // strtod, which needs a terminated string, tells them apart: 1e400 becomes infinity and fails,
    // 1e-400 becomes 0 and is accepted.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return fail_at(static_cast<std::size_t>(start - begin_), msg::kNumberOutOfRange);
  } else if (ec != std::errc() || ptr != pos_) {
    return fail_at(static_cast<std::size_t>(start - begin_), msg::kInvalidNumber);
  }
  out->f = v;
  return true;
}

bool Reader::read_number(Number& out) { return expect_number(out, "a number"); }

bool Reader::expect_number(Number& out, std::string_view expected) {
  return expect(Kind::Number, expected) && scan_number(&out);
}

// Accepts 0 to max and writes out only on success. The form follows the spelling, not the value:
// 1.0 and 1e2 are floating point and give a type error, whereas -1 or a number above max gives a
// value error.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  if (!expect_number(n, expected)) return false;
  switch (n.form) {
    case Number::Form::Unsigned:
      if (n.u > max) return invalid_value(describe(n), expected);
      out = n.u;
      return true;
    case Number::Form::Negative:
      return invalid_value(describe(n), expected);
    case Number::Form::Float:
      return fail(mismatch(msg::kInvalidType, describe(n), expected));
  }
  return false;
}

// max must not be negative, because it is converted to unsigned for the comparison. That is also
// why a negative number needs checking against min only.
bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  Number n;
  if (!expect_number(n, expected)) return false;
  switch (n.form) {
    case Number::Form::Unsigned:
      if (n.u > static_cast<std::uint64_t>(max)) return invalid_value(describe(n), expected);
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Form::Negative:
      if (n.i < min) return invalid_value(describe(n), expected);
      out = n.i;
      return true;
    case Number::Form::Float:
      return fail(mismatch(msg::kInvalidType, describe(n), expected));
  }
  return false;
}

// Takes integers too; those beyond 2^53 may be rounded to the nearest double.
bool Reader::read_double(double& out, std::string_view expected) {
  Number n;
  if (!expect_number(n, expected)) return false;
  out = n.f;
  return true;
}

bool Reader::read_float(float& out, std::string_view expected) {
  Number n;
  if (!expect_number(n, expected)) return false;
  if (n.is_integer()) {
    out = static_cast<float>(n.f);  // 64-bit integers are well inside the range
    return true;
  }
  // From the text itself: a double in between would round twice.
  const char* start = begin_ + value_start_;
  float f = 0;
  const auto [ptr, ec] = std::from_chars(start, pos_, f);
  if (ec == std::errc::result_out_of_range) {
    // The double read earlier shows which end of the range was missed: 1e39 is too large for a
    // float and fails, while 1e-50 goes on to become zero.
    if (std::fabs(n.f) >= 1) return fail(msg::kNumberOutOfRange);
    f = static_cast<float>(n.f);  // below the smallest float: zero, as for doubles
  } else if (ec != std::errc() || ptr != pos_) {
    return fail(msg::kInvalidNumber);
  }
  out = f;
  return true;
}

// The caller must make sure that four bytes are readable at p. Each digit shifts the earlier ones
// up by four bits, so "20AC" grows through 0x2, 0x20 and 0x20A to 0x20AC. An error points at the
// offending digit.
bool Reader::parse_hex4(const char* p, unsigned& out) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fail_at(static_cast<std::size_t>(p + i - begin_), msg::kInvalidHexEscape);
    }
  }
  out = v;
  return true;
}

namespace {
constexpr unsigned kReplacementCharacter = 0xFFFD;
}  // namespace

// pos_ is on the opening quote.
bool Reader::scan_string(std::string_view& out, std::string& scratch) {
  const char* const open = pos_;
  const char* p = pos_ + 1;
  // Start of the bytes not yet copied to scratch. Until an escape turns up this is the whole
  // string, which can then be returned as a view of the text without copying.
  const char* run = p;
  bool escaped = false;
  for (;;) {
    while (end_ - p >= 8 && detail::plain8(p)) p += 8;
    if (p == end_) return fail_at(static_cast<std::size_t>(end_ - begin_), msg::kEofString);
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass for
    // control characters.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (!escaped) {
        out = std::string_view(run, static_cast<std::size_t>(p - run));
      } else {
        scratch.append(run, p);
        // This view points into scratch, so it holds only until scratch is next changed; the one
        // above points into the text.
        out = scratch;
      }
      pos_ = p + 1;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        escaped = true;
        scratch.clear();
      }
      scratch.append(run, p);
      ++p;
      if (p == end_) return fail_at(static_cast<std::size_t>(end_ - begin_), msg::kEofString);
      switch (*p) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          // The u and four digits must remain, otherwise parse_hex4 would read past the end.
          if (end_ - p < 5) return fail_at(static_cast<std::size_t>(end_ - begin_), msg::kEofString);
          unsigned cp = 0;
          if (!parse_hex4(p + 1, cp)) return false;
          // p now rests on the last hex digit, and the shared step after the switch moves past it.
          // The pair check below therefore looks at p[1] and p[2].
          p += 4;
          const bool replace = lone_ == LoneSurrogates::Replace;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (!replace) return fail_at(static_cast<std::size_t>(p - begin_), msg::kLoneSurrogate);
            cp = kReplacementCharacter;
          } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Seven bytes are the current digit plus a full second escape of six.
            if (end_ - p < 7 || p[1] != '\\' || p[2] != 'u') {
              if (!replace) return fail_at(static_cast<std::size_t>(p - begin_), msg::kLoneSurrogate);
              cp = kReplacementCharacter;
            } else {
              unsigned lo = 0;
              if (!parse_hex4(p + 3, lo)) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                p += 6;
              } else if (!replace) {
                return fail_at(static_cast<std::size_t>(p + 6 - begin_), msg::kLoneSurrogate);
              } else {
                // The escape after it is read on its own.
                cp = kReplacementCharacter;
              }
            }
          }
          text::utf8_append(scratch, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail_at(static_cast<std::size_t>(p - begin_), msg::kInvalidEscape);
      }
      ++p;
      run = p;
      continue;
    }
    if (c < 0x20) return fail_at(static_cast<std::size_t>(p - begin_), msg::kControlInString);
    if (c >= 0x80) {
      // A length of 0 marks a malformed or cut-off sequence. Valid sequences stay part of the
      // current run and are copied with it, if at all.
      const std::size_t n = text::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                       reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail_at(static_cast<std::size_t>(p - begin_), msg::kInvalidUtf8);
      p += n;
      continue;
    }
    ++p;
  }
  (void)open;
}

// The view may point into scratch_, which later string reads and skips reuse. Use it before
// reading on, or take the std::string overload, which copies.
bool Reader::read_string(std::string_view& out) {
  if (!expect(Kind::String, "a string")) return false;
  return scan_string(out, scratch_);
}

bool Reader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string(v)) return false;
  out.assign(v.data(), v.size());
  return true;
}

bool Reader::begin_array() { return begin_container(Kind::Array, "a sequence"); }

bool Reader::begin_object() { return begin_container(Kind::Object, "a map"); }

bool Reader::begin_container(Kind kind, std::string_view expected) {
  if (!expect(kind, expected)) return false;
  // Tested before the decrement, since the unsigned counter would otherwise wrap around.
  if (depth_left_ == 0) return fail_at(offset(), msg::kRecursionLimit);
  --depth_left_;
  ++pos_;
  first_ = true;
  return true;
}

bool Reader::close_container(char closer) {
  (void)closer;
  ++pos_;
  ++depth_left_;
  // One flag serves all depths: a container that has just closed was itself an element of the one
  // around it. In [[],1] the outer array therefore expects a comma after the inner bracket.
  first_ = false;
  return true;
}

// When more is true, pos_ is at the next element, and the caller must read or skip it before
// calling again. When more is false the array is already closed. On failure more is left unset, so
// the return value has to be checked first.
bool Reader::array_next(bool& more) {
  if (failed_) return false;
  if (!skip_whitespace()) return fail_at(offset(), msg::kEofList);
  if (first_) {
    first_ = false;
    if (*pos_ == ']') {
      more = false;
      return close_container(']');
    }
    // No comma is looked for before the first element, so in "[,1]" the comma is rejected when the
    // element is read.
    more = true;
    return true;
  }
  if (*pos_ == ']') {
    more = false;
    return close_container(']');
  }
  if (*pos_ != ',') return fail_at(offset(), msg::kExpectedListCommaOrEnd);
  ++pos_;
  if (!skip_whitespace()) return fail_at(offset(), msg::kEofValue);
  if (*pos_ == ']') return fail_at(offset(), msg::kTrailingComma);
  more = true;
  return true;
}

// Works like array_next, but also reads the key and the colon, leaving pos_ ready for the value.
bool Reader::object_next(std::string_view& key, bool& more) {
  if (failed_) return false;
  if (!skip_whitespace()) return fail_at(offset(), msg::kEofObject);
  if (first_) {
    first_ = false;
    if (*pos_ == '}') {
      more = false;
      return close_container('}');
    }
  } else {
    if (*pos_ == '}') {
      more = false;
      return close_container('}');
    }
    if (*pos_ != ',') return fail_at(offset(), msg::kExpectedObjectCommaOrEnd);
    ++pos_;
    if (!skip_whitespace()) return fail_at(offset(), msg::kEofValue);
    if (*pos_ == '}') return fail_at(offset(), msg::kTrailingComma);
  }
  if (*pos_ != '"') return fail_at(offset(), msg::kKeyMustBeString);
  value_start_ = offset();
  // Keys have their own buffer, so reading a string value does not disturb an escaped key. The
  // next escaped key does overwrite it, even one in a nested object, so a key needed after that
  // must be copied.
  if (!scan_string(key, key_scratch_)) return false;
  if (!skip_whitespace()) return fail_at(offset(), msg::kEofObject);
  if (*pos_ != ':') return fail_at(offset(), msg::kExpectedColon);
  ++pos_;
  more = true;
  return true;
}

// Nesting inside the skipped value counts against the depth limit as in a normal read.
bool Reader::skip_value() {
  std::string_view raw;
  return capture_value(raw, true);
}

// Walks one whole value and returns its exact text, without the whitespace before it. Open
// containers are kept on skip_stack_ instead of recursing, so deep nesting does not use up the
// call stack. Syntax is fully checked, but number ranges are not.
bool Reader::capture_value(std::string_view& raw, bool budgeted) {
  if (failed_) return false;
  if (!skip_whitespace()) return fail_at(offset(), msg::kEofValue);
  const char* start = pos_;
  const std::size_t saved_depth = depth_left_;
  // Puts the nesting limit out of practical reach for this call; both exits restore the saved one.
  if (!budgeted) depth_left_ = std::numeric_limits<std::size_t>::max() / 2;
  // Entries below base are not this call's, so the walk stops there and a failure cuts the stack
  // back to it.
  const std::size_t base = skip_stack_.size();
  std::string_view sv;
  for (;;) {
    Kind kind;
    if (!peek(kind)) break;
    bool ok = true;
    switch (kind) {
      case Kind::Null: ok = scan_literal("null"); break;
      case Kind::Bool: ok = scan_literal(*pos_ == 't' ? "true" : "false"); break;
      case Kind::Number: ok = scan_number(nullptr); break;
      case Kind::String: ok = scan_string(sv, scratch_); break;
      case Kind::Array:
        ok = begin_array();
        // Pushed even if opening failed; the resize after the loop removes it again.
        skip_stack_.push_back('[');
        break;
      case Kind::Object:
        ok = begin_object();
        skip_stack_.push_back('{');
        break;
    }
    if (!ok) break;
    // Move to the next value position, closing finished containers.
    bool next_value = false;
    // In [1,{}] the array first yields 1, then the object. The object closes at once and is
    // popped, the same loop asks the array again, finds its end and pops it too, and the value is
    // complete.
    while (skip_stack_.size() > base) {
      bool more = false;
      if (skip_stack_.back() == '[') {
        if (!array_next(more)) break;
      } else {
        if (!object_next(sv, more)) break;
      }
      if (more) {
        next_value = true;
        break;
      }
      skip_stack_.pop_back();
    }
    // A failed array_next or object_next also leaves next_value false, so without this test an
    // error would pass for a finished value.
    if (failed_) break;
    if (!next_value) {
      depth_left_ = saved_depth;
      raw = std::string_view(start, static_cast<std::size_t>(pos_ - start));
      return true;
    }
  }
  skip_stack_.resize(base);
  depth_left_ = saved_depth;
  return false;
}

// Call it after the outermost value has been read; the error points at the first byte that is not
// whitespace.
bool Reader::finish() {
  if (failed_) return false;
  if (skip_whitespace()) return fail_at(offset(), msg::kTrailingCharacters);
  return true;
}

}  // namespace kestrune::core::json
