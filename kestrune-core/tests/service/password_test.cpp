#include <gtest/gtest.h>

#include "kestrune-core/service/password.hpp"

namespace kestrune::core::service {
namespace {

TEST(ServicePassword, Normalize) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AbC-123", "abc123"},
      {" a b\tc\r\n-d- ", "abcd"},
      {"x\xe3\x80\x80y\xc2\xa0z\xe2\x80\xa8w", "xyzw"},         // ideographic space, no-break space, line separator
      {"\xc3\x84\xc3\x96", "\xc3\xa4\xc3\xb6"},                 // ÄÖ
      {"\xc4\xb0", "i\xcc\x87"},                                // İ becomes two characters
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},                 // no final-sigma rule per character
      {"\xe2\x80\x94", "\xe2\x80\x94"},                         // an em dash is not '-'
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_password(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrune::core::service
