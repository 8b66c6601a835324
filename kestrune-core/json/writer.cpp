#include "kestrune-core/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrune::core::json {

namespace {

// Lays out the shortest digits as plain decimal where that stays short
// (decimal exponents from -5 to 16), else as d.ddde<exp>.
void layout_shortest(std::string& out, const char* sci, std::size_t len) {
  // sci is to_chars scientific output: [-]d[.ddd]e(+|-)xx
  const char* p = sci;
  const char* end = sci + len;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  std::size_t n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  const int k = exp10 + 1;  // position of the decimal point after the first digit
  const int nd = static_cast<int>(n);
  if (k >= nd && k <= 16) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(k - nd), '0');
    out.append(".0", 2);
  } else if (k > 0 && k <= 16) {
    out.append(digits, static_cast<std::size_t>(k));
    out.push_back('.');
    out.append(digits + k, n - static_cast<std::size_t>(k));
  } else if (k > -5 && k <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-k), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, k - 1);
    out.append(eb, r.ptr);
  }
}

template <class F>
void append_shortest(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  if (v == 0) {
    if (std::signbit(v)) {
      out.append("-0.0", 4);
    } else {
      out.append("0.0", 3);
    }
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_shortest(out, buf, static_cast<std::size_t>(r.ptr - buf));
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
// No quote, backslash or control byte among the 8 (non-ASCII passes as itself).
inline bool plain8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  // Bytes >= 0x80 must not count as "below 0x20": mask them out of that test.
  const std::uint64_t lt20 = (v - kOnes * 0x20) & ~v & kHighs;
  return (has_zero_byte(v ^ (kOnes * '"')) | has_zero_byte(v ^ (kOnes * '\\')) | lt20) == 0;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_double(std::string& out, double v) { append_shortest(out, v); }
void append_float(std::string& out, float v) { append_shortest(out, v); }

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (;;) {
    while (end - p >= 8 && plain8(p)) p += 8;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  out.append(run, end);
  out.push_back('"');
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(depth_ * 2, ' ');
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  ++depth_;
  need_comma_ = false;
  if (style_ == Style::SortedKeys) frames_.push_back(Frame{out_.size(), {}});
}

void Writer::key(std::string_view k) {
  if (need_comma_) out_.push_back(',');
  if (style_ == Style::Pretty) newline();
  if (style_ == Style::SortedKeys) frames_.back().members.push_back(Member{std::string(k), out_.size()});
  append_quoted(out_, k);
  if (style_ == Style::Pretty) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  need_comma_ = false;
  after_key_ = true;
}

void Writer::end_object() {
  --depth_;
  if (style_ == Style::Pretty && need_comma_) newline();
  if (style_ == Style::SortedKeys) {
    sort_members(frames_.back());
    frames_.pop_back();
  }
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  ++depth_;
  need_comma_ = false;
}

void Writer::end_array() {
  --depth_;
  if (style_ == Style::Pretty && need_comma_) newline();
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::sort_members(Frame& frame) {
  auto& m = frame.members;
  if (m.size() < 2) return;
  // Each member runs from its key to just before the comma of the next one.
  std::vector<std::string_view> parts;
  parts.reserve(m.size());
  std::vector<std::size_t> order(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) {
    const std::size_t stop = i + 1 < m.size() ? m[i + 1].start - 1 : out_.size();
    parts.emplace_back(out_.data() + m[i].start, stop - m[i].start);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return m[a].key < m[b].key; });
  std::string sorted;
  sorted.reserve(out_.size() - frame.content_start);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) sorted.push_back(',');
    sorted.append(parts[order[i]]);
  }
  out_.replace(frame.content_start, out_.size() - frame.content_start, sorted);
}

}  // namespace kestrune::core::json
