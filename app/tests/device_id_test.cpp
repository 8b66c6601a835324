#include <gtest/gtest.h>

#include "app/device_id.hpp"

namespace kestrune::app {
namespace {

TEST(IsDeviceId, Table) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"123456789", "123456789"},
      {"123 456 789", "123456789"},
      {" 123\t456\n789 ", "123456789"},
      // No-break space and ideographic space are white space too.
      {"123\xC2\xA0" "456\xE3\x80\x80" "789", "123456789"},
      {"12345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"1234a6789", std::nullopt},
      {"", std::nullopt},
      {"+12345678", std::nullopt},
      // Arabic-Indic digits are digits, but not ASCII ones.
      {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9", std::nullopt},
      // Fullwidth digits neither.
      {"\xEF\xBC\x91" "23456789", std::nullopt},
      {"12345678\xFF", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(is_device_id(in), want) << in;
  }
}

}  // namespace
}  // namespace kestrune::app
