// The Noise state machine around the happy path: names, turns, tampering,
// nonce limits.

#include <gtest/gtest.h>

#include "kestrune-core/noise/handshake_state.hpp"
#include "platform/sim/random.hpp"

namespace kestrune::core::noise {
namespace {

crypto::X25519Key fixed_key(std::uint8_t fill) {
  crypto::X25519Key k;
  k.fill(fill);
  return k;
}

struct Pair {
  HandshakeState init;
  HandshakeState resp;
};

Pair make_states(std::string_view protocol, ByteView prologue) {
  platform::sim::SeededRandom random(7);
  HandshakeParams ip;
  ip.protocol_name = protocol;
  ip.local_private_key = fixed_key(0x11);
  ip.remote_public_key = crypto::x25519_public(fixed_key(0x22));
  ip.prologue = prologue;
  HandshakeParams rp;
  rp.protocol_name = protocol;
  rp.local_private_key = fixed_key(0x22);
  rp.prologue = prologue;
  auto i = HandshakeState::create(Role::Initiator, ip, random);
  auto r = HandshakeState::create(Role::Responder, rp, random);
  if (!i.ok() || !r.ok()) fatal("test pair");
  return Pair{std::move(i).value(), std::move(r).value()};
}

TEST(NoiseHandshakeState, RefusesProtocolNamesItDoesNotSpeak) {
  for (std::string_view name :
       {"Noise_XX_25519_ChaChaPoly_SHA256", "Noise_IK_25519_AESGCM_SHA256",
        "Noise_IK_448_ChaChaPoly_SHA256", "Noise_IX_25519_ChaChaPoly_BLAKE2s",
        "noise_ik_25519_chachapoly_sha256", "Noise_IKpsk2_25519_ChaChaPoly_SHA256", ""}) {
    HandshakeParams p;
    p.protocol_name = name;
    p.remote_public_key = fixed_key(9);
    auto hs = HandshakeState::create(Role::Initiator, p);
    ASSERT_FALSE(hs.ok()) << name;
    EXPECT_EQ(hs.error(), NoiseError::UnknownPattern) << name;
  }
}

TEST(NoiseHandshakeState, IkInitiatorNeedsTheResponderKey) {
  HandshakeParams p;
  p.protocol_name = kProtocolIK;
  auto hs = HandshakeState::create(Role::Initiator, p);
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error(), NoiseError::InvalidMessage);
  // The responder learns the key from the first message.
  EXPECT_TRUE(HandshakeState::create(Role::Responder, p).ok());
}

TEST(NoiseHandshakeState, OutOfTurnAndFinishedStatesRefuseMessages) {
  const Bytes prologue = {1, 2, 3};
  auto pair = make_states(kProtocolIX, prologue);
  EXPECT_FALSE(pair.init.raw_split());
  // The responder cannot speak first.
  auto early = pair.resp.write_message({});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), NoiseError::InvalidMessage);
  EXPECT_TRUE(pair.resp.has_failed());

  pair = make_states(kProtocolIX, prologue);
  auto m1 = pair.init.write_message({});
  ASSERT_TRUE(m1.ok());
  EXPECT_FALSE(pair.init.write_message({}).ok());  // its turn is over
  ASSERT_TRUE(pair.resp.read_message(*m1).ok());
  auto m2 = pair.resp.write_message({});
  ASSERT_TRUE(m2.ok());
  ASSERT_TRUE(pair.resp.is_finished());
  EXPECT_FALSE(pair.resp.write_message({}).ok());
  EXPECT_FALSE(pair.resp.read_message(*m1).ok());
  // Extra calls after the end leave the finished handshake as it was.
  EXPECT_FALSE(pair.resp.has_failed());
  EXPECT_TRUE(pair.resp.raw_split());
}

// Every byte of each handshake message is covered: flipping any one makes
// the read fail (IX's first message is clear, so only its second counts;
// IK's are both authenticated).
TEST(NoiseHandshakeState, AnyFlippedByteFailsTheRead) {
  const Bytes prologue = {9};
  for (auto protocol : {kProtocolIK, kProtocolIX}) {
    const std::size_t first = protocol == kProtocolIK ? 0 : 1;
    for (std::size_t msg = first; msg < 2; ++msg) {
      const std::size_t len = protocol == kProtocolIK ? (msg == 0 ? 96 : 48) : 96;
      for (std::size_t at = 0; at < len; ++at) {
        auto pair = make_states(protocol, prologue);
        Bytes a = pair.init.write_message({}).value();
        if (msg == 0) {
          a[at] ^= 0x40;
          auto r = pair.resp.read_message(a);
          ASSERT_FALSE(r.ok()) << protocol << " message 0 byte " << at;
          EXPECT_TRUE(pair.resp.has_failed());
          continue;
        }
        ASSERT_TRUE(pair.resp.read_message(a).ok());
        Bytes b = pair.resp.write_message({}).value();
        b[at] ^= 0x40;
        auto r = pair.init.read_message(b);
        ASSERT_FALSE(r.ok()) << protocol << " message 1 byte " << at;
        EXPECT_EQ(r.error(), NoiseError::InvalidMessage);
        EXPECT_FALSE(pair.init.is_finished());
      }
    }
  }
}

TEST(NoiseHandshakeState, TruncatedAndOversizedMessagesFail) {
  const Bytes prologue;
  for (std::size_t keep : {0u, 31u, 32u, 63u, 95u}) {
    auto pair = make_states(kProtocolIK, prologue);
    Bytes m1 = pair.init.write_message({}).value();
    ASSERT_EQ(m1.size(), 96u);
    m1.resize(keep);
    auto r = pair.resp.read_message(m1);
    ASSERT_FALSE(r.ok()) << keep;
    EXPECT_EQ(r.error(), NoiseError::InvalidMessage);
  }
  auto pair = make_states(kProtocolIX, prologue);
  EXPECT_FALSE(pair.resp.read_message(Bytes(kMaxMessageLen + 1, 1)).ok());
  pair = make_states(kProtocolIX, prologue);
  EXPECT_FALSE(pair.init.write_message(Bytes(kMaxMessageLen, 0)).ok());
}

TEST(NoiseCipherState, NonceRulesAndRekey) {
  crypto::AeadKey k;
  k.fill(3);
  CipherState a(k), b(k);
  const Bytes plain = {'h', 'i'};
  Bytes c0 = a.encrypt_with_ad({}, plain).value();
  // A failed open leaves the nonce where it was, so the right message still opens.
  Bytes bad = c0;
  bad.back() ^= 1;
  EXPECT_FALSE(b.decrypt_with_ad({}, bad).ok());
  EXPECT_EQ(b.nonce(), 0u);
  EXPECT_EQ(b.decrypt_with_ad({}, c0).value(), plain);
  EXPECT_EQ(b.nonce(), 1u);
  // Associated data is bound.
  Bytes c1 = a.encrypt_with_ad(Bytes{1}, plain).value();
  EXPECT_FALSE(b.decrypt_with_ad(Bytes{2}, c1).ok());
  EXPECT_TRUE(b.decrypt_with_ad(Bytes{1}, c1).ok());

  // The last nonce is reserved.
  a.set_nonce(CipherState::kMaxNonce);
  EXPECT_FALSE(a.encrypt_with_ad({}, plain).ok());
  a.set_nonce(CipherState::kMaxNonce - 1);
  EXPECT_TRUE(a.encrypt_with_ad({}, plain).ok());

  // Rekey on both ends keeps them in step but changes the ciphertext.
  CipherState c(k), d(k);
  c.rekey();
  d.rekey();
  Bytes r0 = c.encrypt_with_ad({}, plain).value();
  EXPECT_NE(r0, c0);
  EXPECT_EQ(d.decrypt_with_ad({}, r0).value(), plain);

  // No key: the text passes unchanged.
  CipherState none;
  EXPECT_EQ(none.encrypt_with_ad({}, plain).value(), plain);
}

TEST(NoiseCipherState, NonceIsLittleEndianAfterFourZeroBytes) {
  EXPECT_EQ(to_hex(chachapoly_nonce(0x0102030405060708ull)), "000000000807060504030201");
}

}  // namespace
}  // namespace kestrune::core::noise
