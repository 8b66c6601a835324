/*
 * Checks the timestamp parser against one table, where a value is the expected count of
 * nanoseconds since the Unix epoch and an empty optional means the text must be refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "kestrune-core/text/rfc3339.hpp"

namespace kestrune::core::text {
namespace {

TEST(Rfc3339, ReadsTheInternetFormAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> unix_ns;  // none: refused
  };
  // Scales seconds to nanoseconds; kBase * kS is about 1.77e18, which fits the signed 64-bit
  // maximum of about 9.22e18.
  constexpr std::int64_t kS = 1'000'000'000;
  // 2026-03-05T09:05:00Z
  constexpr std::int64_t kBase = 1772701500;
  // An offset is taken off to reach UTC: 10:05 at +01:00 and 04:35 at -04:30 are both 09:05Z.
  // Fraction digits past the ninth are cut, so .123456789123 adds 123456789 ns.
  const Case cases[] = {
      {"2026-03-05T09:05:00Z", kBase * kS},
      {"2026-03-05t09:05:00Z", kBase * kS},
      {"2026-03-05T09:05:00.5Z", kBase * kS + 500'000'000},
      {"2026-03-05T09:05:00.123456789123Z", kBase * kS + 123'456'789},
      {"2026-03-05T10:05:00+01:00", kBase * kS},
      {"2026-03-05T04:35:00-04:30", kBase * kS},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800 * kS},
      {"2026-03-05T09:05:00", std::nullopt},        // no zone
      {"2026-03-05 09:05:00Z", std::nullopt},       // a blank for "T"
      {"2026-03-05T09:05Z", std::nullopt},          // no seconds
      {"2026-03-05T09:05:00.Z", std::nullopt},      // an empty fraction
      {"2026-03-05T09:05:00+0100", std::nullopt},   // offset without its colon
      {"2026-03-05T09:05:00Zjunk", std::nullopt},
      {" 2026-03-05T09:05:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},       // not a leap year
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-03-05T24:00:00Z", std::nullopt},
      {"2026-03-05T09:60:00Z", std::nullopt},
      {"2026-03-05T09:05:00+24:00", std::nullopt},
      {"26-03-05T09:05:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_rfc3339(c.text);
    // Must stop the test on a mismatch, since the optional is dereferenced below whenever a result
    // exists.
    ASSERT_EQ(got.has_value(), c.unix_ns.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->time_since_epoch().count(), *c.unix_ns) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrune::core::text
