#pragma once
// JSON writer: compact in the order values are given, compact with object keys
// sorted by bytes, or pretty with two spaces per level. Commas, colons and
// indentation are the writer's job; callers only say what comes next.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core::json {

enum class Style : std::uint8_t { Compact, SortedKeys, Pretty };

// Shortest text that reads back as the same double / float; ".0" marks an
// integral value; non-finite values are written as null.
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);
// A JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view s);

class Writer {
 public:
  static constexpr std::size_t kInitialCapacity = 128;

  explicit Writer(Style style = Style::Compact) : style_(style) { out_.reserve(kInitialCapacity); }

  Style style() const { return style_; }

  void null_value() {
    before_value();
    out_.append("null", 4);
    need_comma_ = true;
  }
  void boolean(bool b) {
    before_value();
    if (b) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
    need_comma_ = true;
  }
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void f64(double v) {
    before_value();
    append_double(out_, v);
    need_comma_ = true;
  }
  void f32(float v) {
    before_value();
    append_float(out_, v);
    need_comma_ = true;
  }
  void string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
    need_comma_ = true;
  }
  // One complete JSON value given as text, inserted as it stands.
  void raw(std::string_view json) {
    before_value();
    out_.append(json);
    need_comma_ = true;
  }

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (need_comma_) out_.push_back(',');
    if (style_ == Style::Pretty && depth_ > 0) newline();
  }
  void newline();
  struct Member {
    std::string key;
    std::size_t start;  // offset of the member's key in out_
  };
  struct Frame {
    std::size_t content_start;
    std::vector<Member> members;
  };
  void sort_members(Frame& frame);

  std::string out_;
  Style style_;
  bool need_comma_ = false;
  bool after_key_ = false;
  std::size_t depth_ = 0;
  std::vector<Frame> frames_;  // SortedKeys only
};

}  // namespace kestrune::core::json
