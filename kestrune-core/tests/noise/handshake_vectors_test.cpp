// Known-answer tests: the published IK and IX vectors (fixed keys and
// ephemerals, payloads in both handshake messages, then transport messages
// alternating initiator and responder).

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/noise/handshake_state.hpp"

namespace kestrune::core::noise {
namespace {

// Replays fixed IK and IX transcripts through both roles and compares their output with known
// bytes. The text helpers decode the table, and the parameterised test picks one entry by index.
// The first two messages go through the handshake calls; once both sides are finished, the later
// ones go through the cipher states that transport() hands out. Handshake hash and nonces carry
// over from message to message, so the entries in a table row have to stay in sending order.
Bytes hex(std::string_view s) {
  Bytes b;
  EXPECT_TRUE(from_hex(s, b)) << s;
  return b;
}

// Decodes a key from 64 hex digits, which gives the 32 bytes an X25519 key holds. Private and
// public keys both come through here.
crypto::X25519Key key(std::string_view s) {
  auto b = hex(s);
  crypto::X25519Key k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// One message in hex. The ciphertext is the whole wire message, not just the sealed payload: IK's
// first one is a 32-byte ephemeral, a 48-byte sealed static key and the 16-byte payload with its
// 16-byte tag, 112 bytes in all. A transport message is only payload plus tag, so 11 bytes become
// 27.
struct Message {
  std::string_view payload;
  std::string_view ciphertext;
};

// Static and ephemeral fields hold private keys, except init_remote_static, which is the
// responder's public key. The views point at string literals, so they stay valid for the whole
// run.
struct Vector {
  std::string_view protocol;
  std::string_view prologue;
  std::string_view init_static;
  std::string_view init_ephemeral;
  std::string_view init_remote_static;  // empty for IX
  std::string_view resp_static;
  std::string_view resp_ephemeral;
  // Not part of the published set: computed from the same inputs by an
  // independent implementation.
  std::string_view handshake_hash;
  // Entries 0 and 1 are the handshake; from 2 on they are transport messages, with even indexes
  // sent by the initiator.
  std::vector<Message> messages;
};

// Built on the first call and kept, so references to its entries stay valid. The position matters:
// the test parameter is an index into it, and the suite's name function calls index 0 IK.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"Noise_IK_25519_ChaChaPoly_SHA256",
       "4a6f686e2047616c74",
       "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1",
       "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
       "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62",
       "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
       "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
       "0b0f68fb0c27e03ce9b97565995ed4838cc0581b762ef72b062f6a546419fad7",
       {
           {"4c756477696720766f6e204d69736573",
            "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944718da798efbcd915285202"
            "04f904b9bd6c7413dccdc214d951e15253e39987f18146e8cd0873654207148333479d4d16c289f0294b29"
            "960a72f48e0b7bba2e89083169825e59642148d492020664ccf7"},
           {"4d757272617920526f746862617264",
            "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088435361e70b2ed446e6c9ec38"
            "7d1d6b3b840f194e373979d241b203c4acafccf5"},
           {"462e20412e20486179656b", "050e9f3c8fac16b68dbce8f8c4bfbf6617c897f9ada4aa29aa19c8"},
           {"4361726c204d656e676572", "344233a6cabb7141d80f3da2fedc311d9646bbb0f505afe403a667"},
           {"4a65616e2d426170746973746520536179",
            "62cdeeb172ad7ade7aa7d9e069da5790f12331bfa00177787a1d0810c67dc3b2b4"},
           {"457567656e2042f6686d20766f6e2042617765726b",
            "029bead1b40992327044d409d9a1f3ad8f36c3c452775d557e18bbeb2e8dfcead32d514024"},
       }},
      {"Noise_IX_25519_ChaChaPoly_SHA256",
       "4a6f686e2047616c74",
       "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1",
       "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
       "",
       "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
       "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
       "c95696b7e335ad2ef3b5a35cb407b40c6376ee4f39c4619ffa37929b6dd8026d",
       {
           {"4c756477696720766f6e204d69736573",
            "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79446bc3822a2aa7f4e6981d65"
            "38692b3cdf3e6df9eea6ed269eb41d93c22757b75a4c756477696720766f6e204d69736573"},
           {"4d757272617920526f746862617264",
            "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843db451ba0cc81ba55f01e5a"
            "eb04e3748f337344ed2a494219a3fae8ef756f95054f06f10bbe3e8a27bdf263fc314e16c300bf822646c3"
            "4d35641d9635ea993c4694966ab721281c5093bc5d3831bf0a"},
           {"462e20412e20486179656b", "90a3ae2a6f1c0f3c2b7a81c5ddfb3a068376a18b9267745459497b"},
           {"4361726c204d656e676572", "a54a54e469da6914ec8edeb1f2c1fc7434ab6a4834a0736b34fd9e"},
           {"4a65616e2d426170746973746520536179",
            "8c4238fcd84fb9bb2be8cd2e3de1bb0098ad04b67c5b2f51275db91aa3641eca38"},
           {"457567656e2042f6686d20766f6e2042617765726b",
            "39a819a8befe3e151ccb045ad6adb3590f3326936e8402e1e896435b3d543fe4cd423af3b7"},
       }},
  };
  return v;
}

// The parameter is an index into vectors(), so a new entry also needs a new value and a name where
// the suite is instantiated.
class NoiseVectors : public ::testing::TestWithParam<std::size_t> {};

// Both roles run against each other, and every byte each writes is compared
// with the published ciphertext, so a fault on either side shows.
TEST_P(NoiseVectors, ReproducesEveryMessage) {
  const Vector& v = vectors()[GetParam()];
  // Both sides hash the same prologue bytes. If they differed, the first authenticated message
  // would not open.
  const Bytes prologue = hex(v.prologue);

  HandshakeParams ip;
  ip.protocol_name = v.protocol;
  ip.local_private_key = key(v.init_static);
  // Noise normally draws a fresh ephemeral for each handshake. Fixing it on both sides is what
  // makes the ciphertexts repeatable.
  ip.local_ephemeral_private_key = key(v.init_ephemeral);
  // IK needs the responder's static key before the first message. In IX the initiator learns it
  // from the second one, so nothing is set here.
  if (!v.init_remote_static.empty()) ip.remote_public_key = key(v.init_remote_static);
  ip.prologue = prologue;
  HandshakeParams rp;
  rp.protocol_name = v.protocol;
  rp.local_private_key = key(v.resp_static);
  rp.local_ephemeral_private_key = key(v.resp_ephemeral);
  rp.prologue = prologue;

  auto init = HandshakeState::create(Role::Initiator, ip);
  auto resp = HandshakeState::create(Role::Responder, rp);
  ASSERT_TRUE(init.ok());
  ASSERT_TRUE(resp.ok());

  // Handshake: initiator, then responder.
  for (std::size_t i = 0; i < 2; ++i) {
    // The roles swap on each pass: at i = 0 the initiator writes and the responder reads, at i = 1
    // the other way round. These are references because each call moves the handshake state on.
    HandshakeState& writer = i == 0 ? *init : *resp;
    HandshakeState& reader = i == 0 ? *resp : *init;
    ASSERT_TRUE(writer.is_my_turn());
    auto msg = writer.write_message(hex(v.messages[i].payload));
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(to_hex(*msg), v.messages[i].ciphertext) << "handshake message " << i;
    // The reader gets the ciphertext from the table, not the one just written, so reading is
    // checked independently of the writer's output.
    auto payload = reader.read_message(hex(v.messages[i].ciphertext));
    ASSERT_TRUE(payload.ok()) << "handshake message " << i;
    EXPECT_EQ(to_hex(*payload), v.messages[i].payload);
  }
  // IK and IX both end after two messages. The split and the transport states are available only
  // from a finished handshake, so the test stops here if either side is not done.
  ASSERT_TRUE(init->is_finished());
  ASSERT_TRUE(resp->is_finished());
  EXPECT_EQ(to_hex(init->handshake_hash()), v.handshake_hash);
  EXPECT_EQ(to_hex(resp->handshake_hash()), v.handshake_hash);
  // The table holds the private keys, so the expected public ones are derived. In IX this shows
  // that each side learned the other's key from the messages; in IK the initiator had it from the
  // start.
  EXPECT_EQ(init->remote_static(), crypto::x25519_public(key(v.resp_static)));
  EXPECT_EQ(resp->remote_static(), crypto::x25519_public(key(v.init_static)));

  auto isplit = init->raw_split();
  auto rsplit = resp->raw_split();
  ASSERT_TRUE(isplit && rsplit);
  // The split keys are named by direction, not by send and receive, so the same field must match
  // on both sides.
  EXPECT_EQ(isplit->initiator_to_responder, rsplit->initiator_to_responder);
  EXPECT_EQ(isplit->responder_to_initiator, rsplit->responder_to_initiator);
  // Each direction counts its nonces from 0, so one shared key would use the same key and nonce
  // twice.
  EXPECT_NE(isplit->initiator_to_responder, isplit->responder_to_initiator);

  auto it = init->transport();
  auto rt = resp->transport();
  ASSERT_TRUE(it && rt);
  for (std::size_t i = 2; i < v.messages.size(); ++i) {
    const bool from_initiator = i % 2 == 0;
    // References, not copies: the nonce lives in the cipher state. Message 2 is the initiator's
    // nonce 0 and message 4 its nonce 1; a copy would start from 0 again and message 4 would not
    // match.
    CipherState& send = from_initiator ? it->send : rt->send;
    CipherState& recv = from_initiator ? rt->receive : it->receive;
    auto sealed = send.encrypt_with_ad({}, hex(v.messages[i].payload));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(to_hex(*sealed), v.messages[i].ciphertext) << "transport message " << i;
    // Opens the table's ciphertext, as in the handshake loop, so a wrong sender does not hide what
    // the receiver does.
    auto opened = recv.decrypt_with_ad({}, hex(v.messages[i].ciphertext));
    ASSERT_TRUE(opened.ok()) << "transport message " << i;
    EXPECT_EQ(to_hex(*opened), v.messages[i].payload);
  }
}

INSTANTIATE_TEST_SUITE_P(Published, NoiseVectors, ::testing::Values(0u, 1u),
                         [](const auto& info) {
                           return std::string(info.param == 0 ? "IK" : "IX");
                         });

}  // namespace
}  // namespace kestrune::core::noise
