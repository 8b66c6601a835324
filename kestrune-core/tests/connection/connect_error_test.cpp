// The node's failure texts as the user reads them, byte for byte: the dash is
// U+2014 with a space each side, ids are plain decimal, flags true / false.

#include <gtest/gtest.h>

#include <string>

#include "kestrune-core/connection/connect_error.hpp"

namespace kestrune::core::connection {
namespace {

TEST(ConnectErrorWording, TheTenTextsByTheirBytes) {
  using namespace connect_error;
  // " \xE2\x80\x94 " is space, U+2014 in UTF-8, space.
  struct Case {
    ConnectError error;
    const char* text;
  };
  const Case cases[] = {
      {NotRegistered{}, "not registered with a relay yet"},
      {RelayTimeout{}, "relay did not respond (is it reachable?)"},
      {IncompatibleVersion{}, "incompatible protocol version \xE2\x80\x94 update both ends to the same release"},
      {TargetUnreachable{123456789}, "target 123456789 could not be reached via the relay"},
      {TargetUnreachable{4294967295u}, "target 4294967295 could not be reached via the relay"},
      {DirectFailed{}, "direct P2P connection failed and relay fallback is disabled"},
      {IdentityChanged{100000007}, "identity behind 100000007 changed \xE2\x80\x94 the pinned key no longer matches"},
      {RelayAuthRequired{true, false}, "relay requires authentication (password: true, 2FA: false)"},
      {RelayAuthRequired{false, true}, "relay requires authentication (password: false, 2FA: true)"},
      {RelayAuthFailed{}, "relay authentication failed \xE2\x80\x94 wrong password or 2FA code"},
      {Downgrade{987654321},
       "the host 987654321 answered with an old protocol version, but it uses v6 \xE2\x80\x94 the connection was "
       "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error_text(c.error), c.text) << c.text;

  // The I/O kind is the system's own text for its error.
  const auto refused = std::make_error_code(std::errc::connection_refused);
  EXPECT_EQ(connect_error_text(Io{refused}), refused.message());
  EXPECT_FALSE(refused.message().empty());
}

TEST(ConnectErrorWording, TagsAreTheDeclarationOrder) {
  using namespace connect_error;
  EXPECT_EQ(ConnectError(NotRegistered{}).index(), 0u);
  EXPECT_EQ(ConnectError(DirectFailed{}).index(), 4u);
  EXPECT_EQ(ConnectError(IdentityChanged{}).index(), 5u);
  EXPECT_EQ(ConnectError(Downgrade{}).index(), 8u);
  EXPECT_EQ(ConnectError(Io{}).index(), 9u);
  EXPECT_EQ(std::variant_size_v<ConnectError>, 10u);
}

}  // namespace
}  // namespace kestrune::core::connection
