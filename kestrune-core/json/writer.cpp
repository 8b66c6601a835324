#include "kestrune-core/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kestrune-core/json/byte_scan.hpp"
#include "kestrune-core/text/utf8.hpp"

namespace kestrune::core::json {

namespace {

// Lays out the shortest digits d1 d2 ... (the value d1.d2... x 10^exp10) as
// plain decimal where that stays short (decimal point from 5 places left of
// the digits to 16 right), else as d.ddde<exp>.
char* layout_digits(char* out, const char* digits, std::size_t n, int exp10) {
  const int k = exp10 + 1;  // position of the decimal point after the first digit
  const int nd = static_cast<int>(n);
  if (k >= nd && k <= 16) {
    std::memcpy(out, digits, n);
    out += n;
    std::memset(out, '0', static_cast<std::size_t>(k - nd));
    out += k - nd;
    *out++ = '.';
    *out++ = '0';
  } else if (k > 0 && k <= 16) {
    std::memcpy(out, digits, static_cast<std::size_t>(k));
    out += k;
    *out++ = '.';
    std::memcpy(out, digits + k, n - static_cast<std::size_t>(k));
    out += n - static_cast<std::size_t>(k);
  } else if (k > -5 && k <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-k));
    out += -k;
    std::memcpy(out, digits, n);
    out += n;
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, n - 1);
      out += n - 1;
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, k - 1).ptr;
  }
  return out;
}

// The same from to_chars' shortest scientific text: [-]d[.ddd]e(+|-)xx.
char* layout_shortest(char* out, const char* sci, std::size_t len) {
  const char* p = sci;
  const char* end = sci + len;
  if (*p == '-') {
    *out++ = '-';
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
  return layout_digits(out, digits, n, exp10);
}

// A positive value with few decimals (a pointer's 0.4321, a size, a rate):
// the first k for which round(a * 10^k) / 10^k is a again gives its
// shortest digits, at a fraction of to_chars' cost. While a * 10^k stays
// below 2^50 the scaled value is within a quarter of that integer, and two
// values k decimals apart cannot both be a, so these are the digits
// to_chars would give. False when no k up to 17 is found there.
bool short_decimal_digits(double a, char* digits, std::size_t& n, int& exp10) {
  constexpr double kLimit = 0x1p50;
  double scale = 1;  // 10^k, exact
  for (int k = 0; k <= 17; ++k, scale *= 10) {
    const double scaled = a * scale;
    if (scaled >= kLimit) return false;
    const double whole = std::nearbyint(scaled);
    if (whole == 0 || whole / scale != a) continue;
    auto u = static_cast<std::uint64_t>(whole);
    char text[20];
    char* end = std::to_chars(text, text + sizeof text, u).ptr;
    const auto total = static_cast<std::size_t>(end - text);
    while (end[-1] == '0') --end;
    n = static_cast<std::size_t>(end - text);
    std::memcpy(digits, text, n);
    exp10 = static_cast<int>(total) - 1 - k;
    return true;
  }
  return false;
}

// Any finite, non-zero value through to_chars.
template <class F>
char* write_shortest_general(char* out, F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout_shortest(out, buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class F>
char* write_shortest(char* out, F v) {
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(out, "-0.0", 4);
      return out + 4;
    }
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  if constexpr (std::is_same_v<F, double>) {
    char digits[20];
    std::size_t n = 0;
    int exp10 = 0;
    if (short_decimal_digits(std::fabs(v), digits, n, exp10)) {
      if (std::signbit(v)) *out++ = '-';
      return layout_digits(out, digits, n, exp10);
    }
  }
  return write_shortest_general(out, v);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

char* write_double(char* p, double v) { return write_shortest(p, v); }
char* detail::write_double_general(char* p, double v) { return write_shortest_general(p, v); }
char* write_float(char* p, float v) { return write_shortest(p, v); }

char* write_quoted(char* out, std::string_view s) {
  *out++ = '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (end - p >= 8 && detail::plain8(p)) {
      std::memcpy(out, p, 8);
      out += 8;
      p += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // What we write is valid UTF-8, so no reader refuses it: a bad sequence becomes U+FFFD.
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const auto* u_end = reinterpret_cast<const unsigned char*>(end);
      const std::size_t n = text::utf8_sequence_length(u, u_end);
      if (n != 0) {
        std::memcpy(out, p, n);
        out += n;
        p += n;
      } else {
        std::memcpy(out, text::kReplacementCharacter.data(), text::kReplacementCharacter.size());
        out += text::kReplacementCharacter.size();
        p += text::utf8_invalid_length(u, u_end);
      }
      continue;
    }
    ++p;
    if (c >= 0x20 && c != '"' && c != '\\') {
      *out++ = static_cast<char>(c);
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\f': *out++ = 'f'; break;
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '\t': *out++ = 't'; break;
      default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xF];
    }
  }
  *out++ = '"';
  return out;
}

void append_double(std::string& out, double v) {
  char buf[40];
  out.append(buf, static_cast<std::size_t>(write_double(buf, v) - buf));
}

void append_float(std::string& out, float v) {
  char buf[40];
  out.append(buf, static_cast<std::size_t>(write_float(buf, v) - buf));
}

void append_quoted(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + s.size() * 6 + 2);
  char* end = write_quoted(out.data() + at, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void Writer::grow(std::size_t n) {
  std::size_t cap = out_.size() * 2;
  if (cap < len_ + n) cap = len_ + n;
  out_.resize(cap);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char* p = room(24);
  len_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
  need_comma_ = true;
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  char* p = room(24);
  len_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
  need_comma_ = true;
}

void Writer::newline() {
  char* p = room(depth_ * 2 + 1);
  *p = '\n';
  std::memset(p + 1, ' ', depth_ * 2);
  len_ += depth_ * 2 + 1;
}

void Writer::push_frame() { frames_.push_back(Frame{len_, {}}); }

void Writer::styled_key(std::string_view k) {
  if (need_comma_) put(',');
  if (style_ == Style::Pretty) newline();
  if (style_ == Style::SortedKeys) frames_.back().members.push_back(Member{std::string(k), len_});
  len_ = static_cast<std::size_t>(write_quoted(room(k.size() * 6 + 2), k) - out_.data());
  if (style_ == Style::Pretty) {
    put(": ", 2);
  } else {
    put(':');
  }
  need_comma_ = false;
  after_key_ = true;
}

void Writer::close_styled_object() {
  if (style_ == Style::Pretty && need_comma_) newline();
  if (style_ == Style::SortedKeys) {
    sort_members(frames_.back());
    frames_.pop_back();
  }
}

void Writer::sort_members(Frame& frame) {
  auto& m = frame.members;
  if (m.size() < 2) return;
  // Each member runs from its key to just before the comma of the next one.
  std::vector<std::size_t> order(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return m[a].key < m[b].key; });
  std::string sorted;
  sorted.reserve(len_ - frame.content_start);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t j = order[i];
    const std::size_t stop = j + 1 < m.size() ? m[j + 1].start - 1 : len_;
    if (i) sorted.push_back(',');
    sorted.append(out_.data() + m[j].start, stop - m[j].start);
  }
  std::memcpy(out_.data() + frame.content_start, sorted.data(), sorted.size());
}

}  // namespace kestrune::core::json
