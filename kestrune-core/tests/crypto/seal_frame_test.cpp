/*
 * Seals a short payload with the initiator's cipher into a Data datagram for a direct peer
 * address, then decodes it and opens it with the responder's cipher, as the receiving end would.
 */
#include <gtest/gtest.h>

#include <variant>

#include "crypto/test_hex.hpp"
#include "kestrune-core/crypto/seal_frame.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::crypto {
namespace {

using test::filled;

TEST(SealFrame, DirectDatagramCarriesTheSealedPayload) {
  auto viewer = SessionCipher::from_v6(filled<32>(1), filled<32>(2), filled<32>(3), Role::Initiator);
  auto host = SessionCipher::from_v6(filled<32>(1), filled<32>(2), filled<32>(3), Role::Responder);
  proto::SessionRoute route;
  route.session = 0xABCDEF;
  route.peer_addr = proto::SocketV4{{127, 0, 0, 1}, 4242};
  const Bytes plain = {'h', 'e', 'l', 'l', 'o'};

  auto dgram = seal_frame(route, *viewer, 31, plain);
  EXPECT_EQ(dgram.to, route.peer_addr);
  auto msg = proto::decode_peer_msg(dgram.bytes);
  ASSERT_TRUE(msg);
  const auto* data = std::get_if<proto::Data>(&*msg);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->session, route.session);
  EXPECT_EQ(data->seq, 31u);
  // open decrypts in place and drops the 16-byte tag, so it needs a buffer of its own; five plain
  // bytes travel as 21.
  Bytes payload(data->payload.begin(), data->payload.end());
  EXPECT_EQ(payload.size(), plain.size() + kAeadTagLen);
  ASSERT_TRUE(open(*host, data->seq, payload));
  EXPECT_EQ(payload, plain);
}

}  // namespace
}  // namespace kestrune::core::crypto
