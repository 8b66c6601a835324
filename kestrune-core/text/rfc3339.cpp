/*
 * Turns a date-time text into a UTC point in time by reading fixed positions rather than searching
 * for separators. The first 19 characters hold date and time; an index then moves over the
 * optional fraction and the required zone, and must land exactly on the end of the text. The
 * fields are range-checked before any calendar arithmetic, and the offset is taken off last. Each
 * failed check gives nullopt.
 */
#include "kestrune-core/text/rfc3339.hpp"

#include <cstdint>

namespace kestrune::core::text {

namespace {

// Checks the bounds itself, so callers may pass a position past the end; `out` is written only
// when all n characters are digits.
bool rfc_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool rfc_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; the caller tests the month before it calls.
int rfc_month_days(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && rfc_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<WallTime> parse_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test comes before the first direct index, so s[4] to s[16] exist when they are read.
  if (!rfc_digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !rfc_digits(s, 5, 2, month) || s[7] != '-' ||
      !rfc_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !rfc_digits(s, 11, 2, hour) || s[13] != ':' ||
      !rfc_digits(s, 14, 2, minute) || s[16] != ':' || !rfc_digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // A leap second (60) is allowed by the form and counted as the next second.
  if (month < 1 || month > 12 || day < 1 || day > rfc_month_days(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
    // scale is 0 and further digits add nothing.
    std::int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[at] == 'Z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    if (!rfc_digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !rfc_digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::chrono::sys_days date =
      std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} / std::chrono::day{static_cast<unsigned>(day)};
  // Duration arithmetic carries over: 23:59:60 becomes 00:00:00 of the next day.
  const auto local = date + std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second};
  return WallTime(local - std::chrono::minutes{offset_minutes}) + std::chrono::nanoseconds{nanos};
}

}  // namespace kestrune::core::text
