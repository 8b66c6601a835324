/*
 * Covers URL parsing and writing, the form encoding of key and value pairs, and appending such
 * pairs to a parsed URL. URLs are judged by their serialized text, so parser and serializer are
 * tested together. Pairs are checked in each direction alone and then in a round trip.
 */
#include <gtest/gtest.h>

#include "kestrune-core/text/url.hpp"

namespace kestrune::core::text {
namespace {

TEST(Url, ParsesAndWritesBackAsABrowserWould) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> href;  // none: no URL
  };
  // Dot segments are resolved even when written %2e%2E and cannot climb above the root, while %73
  // stays as typed. Port 443 vanishes for https but 8080 stays, and 65536 is one past the largest
  // port. Backslashes act as slashes; inner tabs and newlines are dropped.
  const Case cases[] = {
      {"http://127.0.0.1/sso?code=a&state=b", "http://127.0.0.1/sso?code=a&state=b"},
      {"http://127.0.0.1/a/../sso", "http://127.0.0.1/sso"},
      {"http://127.0.0.1/./sso/.", "http://127.0.0.1/sso/"},
      {"http://127.0.0.1/x/%2e%2E/sso", "http://127.0.0.1/sso"},
      {"http://127.0.0.1/../../sso", "http://127.0.0.1/sso"},
      {"http://127.0.0.1/x/..", "http://127.0.0.1/"},
      {"http://127.0.0.1/s%73o", "http://127.0.0.1/s%73o"},  // escapes in the path stay
      {"http://127.0.0.1/a b<\"", "http://127.0.0.1/a%20b%3C%22"},
      {"http://127.0.0.1/\xc3\xa9", "http://127.0.0.1/%C3%A9"},
      {"http://127.0.0.1/a?x y'#f g", "http://127.0.0.1/a?x%20y%27#f%20g"},
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"http://example.com:8080//", "http://example.com:8080//"},
      {"  http://a.test/\tb\n ", "http://a.test/b"},
      {"http:\\\\a.test\\x\\y", "http://a.test/x/y"},
      {"http://u:p@a.test/", "http://u:p@a.test/"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      {"http://127.000.0.1/", "http://127.0.0.1/"},
      {"http://a.test:/", "http://a.test/"},
      {"http://", std::nullopt},
      {"http://a.test:65536/", std::nullopt},
      {"http://a.test:8x/", std::nullopt},
      {"http://a b/", std::nullopt},
      {"http://u@/", std::nullopt},
      {"http://1.2.3.256/", std::nullopt},
      {"http://1.2.3/", std::nullopt},
      {"mailto:a@b", std::nullopt},
      {"/sso", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    // A refused row has nothing to serialize, so it ends here.
    if (!c.href) {
      EXPECT_FALSE(url) << c.in;
      continue;
    }
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->serialize(), *c.href) << c.in;
  }
}

TEST(Url, FormPairsEncodeAndDecode) {
  // A blank turns into "+", so a literal plus has to be written %2B to survive decoding.
  EXPECT_EQ(form_encode({{"email", "a b+c@x.test"}, {"r", "http://127.0.0.1:5/sso"}, {"k", "*-._~"}}),
            "email=a+b%2Bc%40x.test&r=http%3A%2F%2F127.0.0.1%3A5%2Fsso&k=*-._%7E");
  EXPECT_EQ(form_encode({{"email", ""}}), "email=");
  struct Case {
    std::string_view query;
    FormPairs pairs;
  };
  // Only the first "=" splits, so "a=1=2" has the value "1=2". The empty part in "&&" gives no
  // pair, a part without "=" gets an empty value, broken escapes stay as text, and a decoded byte
  // that is not UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=x+y%20z", {{"a", "x y z"}}},
      {"a=%2B&&b", {{"a", "+"}, {"b", ""}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a=%zz%4", {{"a", "%zz%4"}}},
      {"a=%FF", {{"a", "\xef\xbf\xbd"}}},
      {"%C3%A9=%E2%82%AC", {{"\xc3\xa9", "\xe2\x82\xac"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.query), c.pairs) << c.query;
  // What one writes the other reads back.
  const FormPairs round{{"x", " &=+%\xc3\xa9"}, {"", "y"}};
  EXPECT_EQ(form_decode(form_encode(round)), round);
}

TEST(Url, QueryPairsAreAppended) {
  auto url = parse_url("http://a.test/start");
  ASSERT_TRUE(url);
  // The first append has to open the query with "?", the second has to go on with "&" and keep the
  // pairs already there.
  append_query_pairs(*url, {{"client", "app"}, {"email", ""}});
  EXPECT_EQ(url->serialize(), "http://a.test/start?client=app&email=");
  append_query_pairs(*url, {{"z", "1"}});
  EXPECT_EQ(url->serialize(), "http://a.test/start?client=app&email=&z=1");
}

}  // namespace
}  // namespace kestrune::core::text
