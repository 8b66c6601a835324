#pragma once
// JSON writer: compact in the order values are given, compact with object keys
// sorted by bytes, or pretty with two spaces per level. Commas, colons and
// indentation are the writer's job; callers only say what comes next.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core::json {

enum class Style : std::uint8_t { Compact, SortedKeys, Pretty };

// Shortest text that reads back as the same double / float; ".0" marks an
// integral value; non-finite values are written as null.
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);
// A JSON string literal, quotes included. Every string we write is valid
// UTF-8: an invalid sequence in `s` is written as U+FFFD.
void append_quoted(std::string& out, std::string_view s);

// Buffer-level forms of the above: write at p (room for at least 32 bytes for
// numbers, 6 * size + 2 for strings) and return the end.
char* write_double(char* p, double v);
char* write_float(char* p, float v);
namespace detail {
// A finite, non-zero double as write_double writes it, always through
// to_chars (its fast path for few decimals is checked against this).
char* write_double_general(char* p, double v);
}  // namespace detail
char* write_quoted(char* p, std::string_view s);

// True when a text is written between quotes as it stands.
constexpr bool needs_no_escape(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

class Writer {
 public:
  static constexpr std::size_t kInitialCapacity = 128;

  explicit Writer(Style style = Style::Compact) : style_(style) { out_.resize(kInitialCapacity); }

  Style style() const { return style_; }

  void null_value() {
    before_value();
    put("null", 4);
    need_comma_ = true;
  }
  void boolean(bool b) {
    before_value();
    if (b) {
      put("true", 4);
    } else {
      put("false", 5);
    }
    need_comma_ = true;
  }
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void f64(double v) {
    before_value();
    len_ = static_cast<std::size_t>(write_double(room(32), v) - out_.data());
    need_comma_ = true;
  }
  void f32(float v) {
    before_value();
    len_ = static_cast<std::size_t>(write_float(room(32), v) - out_.data());
    need_comma_ = true;
  }
  void string(std::string_view s) {
    before_value();
    len_ = static_cast<std::size_t>(write_quoted(room(s.size() * 6 + 2), s) - out_.data());
    need_comma_ = true;
  }
  // A string known to need no escapes (a constant name).
  void plain_string(std::string_view s) {
    before_value();
    char* p = room(s.size() + 2);
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '"';
    len_ += s.size() + 2;
    need_comma_ = true;
  }
  // One complete JSON value given as text, inserted as it stands.
  void raw(std::string_view json) {
    before_value();
    put(json.data(), json.size());
    need_comma_ = true;
  }

  void begin_object() {
    before_value();
    put('{');
    ++depth_;
    need_comma_ = false;
    if (style_ == Style::SortedKeys) push_frame();
  }
  void key(std::string_view k) {
    if (style_ != Style::Compact) return styled_key(k);
    char* p = room(k.size() * 6 + 4);
    if (need_comma_) *p++ = ',';
    p = write_quoted(p, k);
    *p++ = ':';
    len_ = static_cast<std::size_t>(p - out_.data());
    need_comma_ = false;
    after_key_ = true;
  }
  // A key known to need no escapes (a field name).
  void plain_key(std::string_view k) {
    if (style_ != Style::Compact) return styled_key(k);
    char* p = room(k.size() + 4);
    if (need_comma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = '"';
    *p++ = ':';
    len_ = static_cast<std::size_t>(p - out_.data());
    need_comma_ = false;
    after_key_ = true;
  }
  void end_object() {
    --depth_;
    if (style_ != Style::Compact) close_styled_object();
    put('}');
    need_comma_ = true;
  }
  void begin_array() {
    before_value();
    put('[');
    ++depth_;
    need_comma_ = false;
  }
  void end_array() {
    --depth_;
    if (style_ == Style::Pretty && need_comma_) newline();
    put(']');
    need_comma_ = true;
  }

  // Empty again, for the next value; the buffer keeps its size, so a writer
  // kept for many small texts allocates once.
  void clear() {
    len_ = 0;
    need_comma_ = false;
    after_key_ = false;
    depth_ = 0;
    frames_.clear();
  }

  std::string_view str() const { return {out_.data(), len_}; }
  std::size_t capacity() const { return out_.size(); }
  std::string take() {
    out_.resize(len_);
    len_ = 0;
    return std::move(out_);
  }

 private:
  // out_ is kept at its full capacity; len_ bytes of it are written.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const char* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    len_ += n;
  }
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (need_comma_) put(',');
    if (style_ == Style::Pretty && depth_ > 0) newline();
  }
  void newline();
  void styled_key(std::string_view k);
  void close_styled_object();
  void push_frame();

  struct Member {
    std::string key;
    std::size_t start;  // offset of the member's key
  };
  struct Frame {
    std::size_t content_start;
    std::vector<Member> members;
  };
  void sort_members(Frame& frame);

  std::string out_;
  std::size_t len_ = 0;
  Style style_;
  bool need_comma_ = false;
  bool after_key_ = false;
  std::size_t depth_ = 0;
  std::vector<Frame> frames_;  // SortedKeys only
};

}  // namespace kestrune::core::json
