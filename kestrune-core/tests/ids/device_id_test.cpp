// Device ids read out of what people type and written back in groups.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrune-core/ids/device_id.hpp"

namespace kestrune::core::ids {
namespace {

TEST(ParseDeviceId, DigitsAnywhereInTheText) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"123456789", 123456789},
      {"123 456 789", 123456789},
      {"123-456-789", 123456789},
      {"ID: 123456789", 123456789},
      {"  1.2.3.4.5.6.7.8.9  ", 123456789},
      // Non-ASCII bytes between digits are skipped like any other byte.
      {"123\xC2\xA0" "456\xE2\x80\x89" "789", 123456789},
      {"1\xFF" "23456789", 123456789},
      {"100000000", 100000000},
      {"999999999", 999999999},
      {"999 999 999", 999999999},
      // Below the range once the leading zero counts for nothing.
      {"012345678", std::nullopt},
      {"12345678", std::nullopt},
      {"99999999", std::nullopt},
      {"1000000000", std::nullopt},
      {"1234567890", std::nullopt},
      {"4294967295", std::nullopt},
      // Overflow of the multiplication, and of the addition.
      {"42949672950", std::nullopt},
      {"4294967296", std::nullopt},
      {"00000000000123456789", 123456789},
      {"", std::nullopt},
      {"no digits", std::nullopt},
      {"0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_id(c.text), c.id) << c.text;
}

TEST(FormatDeviceId, ThreeGroupsInRangePlainOtherwise) {
  struct Case {
    std::uint32_t id;
    const char* text;
  };
  const Case cases[] = {
      {123456789, "123 456 789"}, {100000007, "100 000 007"}, {100000000, "100 000 000"},
      {987654321, "987 654 321"}, {999999999, "999 999 999"}, {100050001, "100 050 001"},
      {99999999, "99999999"},     {1000000000, "1000000000"}, {0, "0"},
      {4294967295u, "4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_device_id(c.id), c.text) << c.id;
}

TEST(DeviceId, FormattedIdsReadBack) {
  for (std::uint32_t id : {100000000u, 100000007u, 123456789u, 500000500u, 999999999u}) {
    EXPECT_EQ(parse_device_id(format_device_id(id)), id);
  }
}

}  // namespace
}  // namespace kestrune::core::ids
