/*
 * Reads whole strings as an unsigned integer or a float, and refuses them if a character is left
 * over. The integer parser checks for overflow before each digit. The float parser checks the
 * grammar itself, leaves the rounding to std::from_chars, and settles out-of-range results from
 * the power of ten of the first significant digit.
 */
#include "kestrune-core/text/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrune::core::text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The second argument has to be lower case already; only the first is folded, and only its ASCII
// letters.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Where a number out of a float's range lies: the power of ten of its first
// significant digit, saturated; nothing when every digit is zero.
std::optional<std::int64_t> leading_power_of_ten(std::string_view mantissa, std::int64_t exponent) {
  std::int64_t position = -1;  // power of ten of the digit before the point, counted back
  const std::size_t point = mantissa.find('.');
  const std::size_t int_digits = point == std::string_view::npos ? mantissa.size() : point;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    // In "12.5" the 1 has int_digits 2 and i 0, giving 1; in "0.05" the 5 has int_digits 1 and i
    // 3, giving -2.
    position = i < int_digits ? static_cast<std::int64_t>(int_digits - i - 1)
                              : -static_cast<std::int64_t>(i - int_digits);
    // A quarter of the range leaves room to add position without overflow.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 4;
    if (exponent > kLimit) return kLimit;
    if (exponent < -kLimit) return -kLimit;
    return position + exponent;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Asks whether v * 10 + d would pass the maximum without computing it, since unsigned
    // arithmetic would wrap silently.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<float> parse_decimal_f32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  // The words come before the digit scan, which would refuse them for having no digits.
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return sign * std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_case(s, "nan")) return std::numeric_limits<float>::quiet_NaN();

  // Mantissa: digits, at most one point, a digit somewhere.
  std::size_t i = 0;
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  const std::string_view mantissa = s.substr(0, i);
  std::int64_t exponent = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    // An exponent mark needs at least one digit, so "1e" and "1e+" end here.
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      // Past this bound further digits are still checked but no longer counted, so a long exponent
      // stays huge without overflowing.
      if (exponent < std::numeric_limits<std::int64_t>::max() / 20) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }

  float value = 0.0f;
  // The sign was removed above because from_chars takes no leading plus; it is put back by
  // multiplication, which also keeps -0.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc{} && end == s.data() + s.size()) return sign * value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars gives the same error for too large and too small. Such values lie far from 1, so
  // the sign of the power decides: "1e39" gives 39 and infinity, "1e-60" gives -60 and zero.
  const std::optional<std::int64_t> power = leading_power_of_ten(mantissa, exponent);
  if (power && *power >= 0) return sign * std::numeric_limits<float>::infinity();
  return sign * 0.0f;
}

}  // namespace kestrune::core::text
