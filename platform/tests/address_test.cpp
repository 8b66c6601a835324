#include "platform/address.hpp"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

TEST(SocketAddress, TextReadsBack) {
  const char* texts[] = {
      "192.168.1.20:9000", "[fe80::1%3]:9000", "[::1]:5", "[::]:0", "[2001:db8::1:0:0:1]:1",
      "[::ffff:192.168.1.1]:7",
      // A compatible IPv4 address ends in its dotted form, as inet_ntop writes it.
      "[::1.2.3.4]:7",
  };
  for (const char* text : texts) {
    const auto a = SocketAddress::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->to_string(), text);
  }
  EXPECT_FALSE(SocketAddress::parse("[1.2.3.4]:5"));
  EXPECT_FALSE(SocketAddress::parse("::1:5"));
}

TEST(SocketAddress, OrderAndEqualityAreExact) {
  const auto a = SocketAddress::v6(SocketAddress::loopback_v6(5).ip, 5, 0, 1);
  EXPECT_NE(a, SocketAddress::loopback_v6(5));  // the scope counts
  EXPECT_LT(SocketAddress::loopback_v4(5), SocketAddress::loopback_v6(5));
  EXPECT_TRUE(SocketAddress::parse("[::ffff:1.2.3.4]:5")->is_v4_mapped());
}

}  // namespace
}  // namespace kestrune::platform
