#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "kestrune-core/service/password.hpp"
#include "platform/sim/random.hpp"

namespace kestrune::core::service {
namespace {

TEST(ServicePassword, Normalize) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" - -  --", ""},                                          // only spaces and dashes
      {"AbC-123", "abc123"},
      {"ABCD-EFGH", "abcdefgh"},                                 // capitals
      {"abcd efgh", "abcdefgh"},                                 // a space for the dash
      {"abcdefgh", "abcdefgh"},                                  // nothing for the dash
      {"\t  abcd-efgh \t", "abcdefgh"},                          // leading and trailing tabs and spaces
      {" a b\tc\r\n-d- ", "abcd"},
      {"x\xe3\x80\x80y\xc2\xa0z\xe2\x80\xa8w", "xyzw"},         // ideographic space, no-break space, line separator
      {"\xc3\x84\xc3\x96", "\xc3\xa4\xc3\xb6"},                 // ÄÖ
      {"\xc4\xb0", "i\xcc\x87"},                                // İ becomes two characters
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},                 // no final-sigma rule per character
      {"\xe2\x80\x94", "\xe2\x80\x94"},                         // an em dash is not '-'
      {"01IiLlOo", "01iilloo"},                                 // the alphabet is not checked
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_password(c.in), c.out) << c.in;
}

bool has_shape(const std::string& p) {
  if (p.size() != kOneTimeLength + 1 || p[4] != '-') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i == 4) continue;
    if (kOneTimeAlphabet.find(p[i]) == std::string_view::npos) return false;
  }
  return true;
}

TEST(ServicePassword, GeneratedPasswordsHaveTheShape) {
  std::set<char> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string p = generate_password();
    ASSERT_TRUE(has_shape(p)) << p;
    const std::string norm = normalize_password(p);
    EXPECT_EQ(norm, p.substr(0, 4) + p.substr(5));
    std::string upper = p;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    upper[4] = ' ';
    EXPECT_EQ(normalize_password("\t" + upper + " "), norm);
    seen.insert(p.begin(), p.end());
  }
  // 4000 draws reach every character of the alphabet (and the dash).
  EXPECT_EQ(seen.size(), kOneTimeAlphabet.size() + 1);
}

TEST(ServicePassword, DrawsAboveTheLastWholeRoundAreDrawnAgain) {
  platform::sim::ScriptedRandom random;
  // 255, 250 and 248 would favour the first characters; 0 is the first accepted draw.
  random.push({255, 250, 248, 0, 30, 31, 247, 61, 62, 100, 92});
  EXPECT_EQ(generate_password(random), "a9a9-9ah9");
}

}  // namespace
}  // namespace kestrune::core::service
