// The v6 handshake steps: sizes, the prologue binding, and each error kind.

#include <gtest/gtest.h>

#include <functional>

#include "kestrune-core/noise/v6_handshake.hpp"
#include "platform/sim/random.hpp"

namespace kestrune::core::noise {
namespace {

// Drives the v6 handshake through its three steps, start, respond and read the answer, and checks
// either the agreed keys or the kind of error. The fixture holds both identities, the prologue
// inputs and one seeded random source; its helpers read those members when called, so changing one
// between the steps gives the two sides different prologues. Reading the answer consumes the
// initiator's state, so each started handshake can be read once. Identities come from a fill byte,
// and different fills stand for different parties.
V6Identity identity(std::uint8_t fill) {
  V6Identity id;
  id.secret_key.fill(fill);
  id.public_key = crypto::x25519_public(id.secret_key);
  return id;
}

Salt salt(std::uint8_t fill) {
  Salt s;
  s.fill(fill);
  return s;
}

// Points of small order on Curve25519 (u-coordinates), and 0 / 1.
const std::vector<std::string_view>& low_order_points() {
  // Tests below pick entries 2 and 3 by index, so new points belong at the end.
  static const std::vector<std::string_view> p = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  return p;
}

// Takes 64 hex digits. The points are stored as text so that a failing one can be printed as it
// stands in the list.
crypto::X25519Key key_of(std::string_view hex_text) {
  Bytes b;
  EXPECT_TRUE(from_hex(hex_text, b));
  crypto::X25519Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// GoogleTest builds a new fixture for each test, so a changed member does not reach the next test.
// Within one test it does, and loops have to restore what they change.
struct NoiseV6Handshake : ::testing::Test {
  V6Identity viewer = identity(0x31);
  V6Identity host = identity(0x42);
  // The order is session id, initiator relay id, responder relay id. The prologue writes the
  // session id last.
  PrologueContext ctx{0x1122334455667788ull, 7001, 7002};
  Salt viewer_salt = salt(0xA5);
  platform::sim::SeededRandom random{11};

  // The pin alone selects the pattern: with the host's key known the handshake is IK, without it
  // IX.
  Result<V6Start, NoiseError> start(bool pinned) {
    std::optional<crypto::X25519Key> pin;
    if (pinned) pin = host.public_key;
    return start_v6_initiator(viewer, pin, ctx, viewer_salt, random);
  }
  // The pattern and the first message are separate arguments, so a test can pair a good message
  // with a wrong pattern byte. The viewer's public key stands for the key sent in clear.
  Result<V6HandshakeResult, NoiseError> respond(std::uint8_t pattern, ByteView first) {
    return respond_v6(host.secret_key, ctx, viewer.public_key, viewer_salt, pattern, first,
                      random);
  }
};

// The offsets add up as 11 bytes of label, 1 of version, 1 of pattern, 4 + 4 of relay ids, 8 of
// session id, 32 of key and 32 of salt: 93 in all.
TEST(NoiseV6Prologue, LayoutIsLabelVersionPatternIdsSessionKeySalt) {
  crypto::X25519Key k;
  // Counting bytes make a shifted or reversed key visible, which one repeated byte would not.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  const auto p = build_prologue(kPatternIX, {0x0102030405060708ull, 0xA1A2A3A4, 0xB1B2B3B4}, k,
                                salt(0xEE));
  ASSERT_EQ(p.size(), 93u);
  EXPECT_EQ(as_text(ByteView(p).first(11)), kPrologueLabel);
  // Version 6, pattern 2 for IX, then the three ids with the high byte first. Different digits in
  // each id show a swap or a wrong byte order.
  EXPECT_EQ(to_hex(ByteView(p).subspan(11, 18)), "0602a1a2a3a4b1b2b3b40102030405060708");
  EXPECT_EQ(to_hex(ByteView(p).subspan(29, 32)), to_hex(k));
  EXPECT_EQ(to_hex(ByteView(p).subspan(61, 32)), to_hex(salt(0xEE)));
}

TEST(NoiseV6LowOrder, RejectsSmallSubgroupPointsAndWrongLengths) {
  for (auto hex_text : low_order_points()) EXPECT_TRUE(is_low_order(key_of(hex_text))) << hex_text;
  EXPECT_FALSE(is_low_order(identity(1).public_key));
  EXPECT_FALSE(is_low_order(identity(2).public_key));
  // Anything that is not 32 bytes long counts as low order, whatever it holds. That is why
  // messages too short for a key are reported as LowOrderKey further down.
  EXPECT_TRUE(is_low_order(Bytes(31, 9)));
  EXPECT_TRUE(is_low_order(Bytes(33, 9)));
}

// Message lengths with empty payloads. IK sends 32 + 48 + 16 = 96 bytes (ephemeral, sealed static
// key, payload tag) and gets 32 + 16 = 48 back. IX sends 32 + 32 = 64 in clear and gets 32 + 48 +
// 16 = 96 back.
struct Sizes {
  bool pinned;
  std::uint8_t pattern;
  std::size_t first;
  std::size_t answer;
};

TEST_F(NoiseV6Handshake, BothPatternsAgreeOnKeysAndHaveTheirSizes) {
  for (Sizes s : {Sizes{true, kPatternIK, 96, 48}, Sizes{false, kPatternIX, 64, 96}}) {
    auto started = start(s.pinned);
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started->state.pattern, s.pattern);
    EXPECT_EQ(started->first_message.size(), s.first);
    // The extension is a 5-byte header followed by the first message: 101 bytes for IK, 69 for IX.
    ASSERT_EQ(started->extension.size(), 5 + s.first);
    EXPECT_EQ(to_hex(ByteView(started->extension).first(5)),
              to_hex(Bytes{'K', 'R', '6', 6, s.pattern}));
    EXPECT_TRUE(std::equal(started->first_message.begin(), started->first_message.end(),
                           started->extension.begin() + 5));

    auto resp = respond(s.pattern, started->first_message);
    ASSERT_TRUE(resp.ok()) << int(resp.error());
    EXPECT_EQ(resp->answer.size(), s.answer);
    // Both patterns carry the initiator's static key in the first message, so the responder knows
    // its peer already at this step.
    EXPECT_EQ(resp->peer_static_key, viewer.public_key);

    auto init = read_v6_answer(std::move(started->state), resp->answer);
    ASSERT_TRUE(init.ok()) << int(init.error());
    EXPECT_EQ(init->peer_static_key, host.public_key);
    // Both sides return the same result type, but only the responder has an answer to send.
    EXPECT_TRUE(init->answer.empty());
    EXPECT_EQ(init->handshake_hash, resp->handshake_hash);
    EXPECT_EQ(init->first_split_key, resp->first_split_key);
    EXPECT_EQ(init->second_split_key, resp->second_split_key);
    EXPECT_NE(init->first_split_key, init->second_split_key);

    // The initiator sends with the first key, the responder opens with it.
    CipherState tx(init->first_split_key), rx(resp->first_split_key);
    const Bytes text = {'o', 'k'};
    // Sender and receiver both begin at nonce 0, so this first message opens only if the two split
    // keys have the same role on both sides.
    EXPECT_EQ(rx.decrypt_with_ad({}, tx.encrypt_with_ad({}, text).value()).value(), text);
  }
}

// A prologue that differs in any field: IK fails at the responder (its first
// message is already encrypted), IX at the initiator's read of the answer.
TEST_F(NoiseV6Handshake, PrologueMismatchIsAnInvalidMessage) {
  // Each change touches one prologue field through the fixture, so a field left out of the
  // prologue would show up as a handshake that still succeeds.
  const std::vector<std::pair<const char*, std::function<void(NoiseV6Handshake&)>>> changes = {
      {"session id", [](NoiseV6Handshake& f) { f.ctx.session_id ^= 1; }},
      {"initiator relay id", [](NoiseV6Handshake& f) { f.ctx.initiator_relay_id = 0; }},
      {"responder relay id", [](NoiseV6Handshake& f) { f.ctx.responder_relay_id += 1; }},
      {"salt", [](NoiseV6Handshake& f) { f.viewer_salt[31] ^= 0x80; }},
  };
  for (const auto& [what, change] : changes) {
    for (bool pinned : {true, false}) {
      auto started = start(pinned);
      ASSERT_TRUE(started.ok());
      // The initiator has already bound the unchanged values, so the change reaches only the
      // responder. The values are put back straight after respond(), before any check can leave
      // the loop body; otherwise the next start() would use the changed ones and both sides would
      // agree again.
      const PrologueContext saved_ctx = ctx;
      const Salt saved_salt = viewer_salt;
      change(*this);
      auto resp = respond(started->state.pattern, started->first_message);
      ctx = saved_ctx;
      viewer_salt = saved_salt;
      if (pinned) {
        ASSERT_FALSE(resp.ok()) << what;
        EXPECT_EQ(resp.error(), NoiseError::InvalidMessage) << what;
        continue;
      }
      // IX's first message carries no tag, so the responder has nothing to check the prologue
      // against and answers normally.
      ASSERT_TRUE(resp.ok()) << what;
      auto init = read_v6_answer(std::move(started->state), resp->answer);
      ASSERT_FALSE(init.ok()) << what;
      EXPECT_EQ(init.error(), NoiseError::InvalidMessage) << what;
    }
  }
  // The initiator's clear key is in the prologue too.
  auto started = start(true);
  ASSERT_TRUE(started.ok());
  // The sealed static key fails to open before it could be compared with the clear one, so the
  // error is InvalidMessage and not StaticKeyMismatch.
  auto resp = respond_v6(host.secret_key, ctx, identity(0x77).public_key, viewer_salt, kPatternIK,
                         started->first_message, random);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error(), NoiseError::InvalidMessage);
}

// The initiator cannot tell that the pinned key belongs to someone else, so the start succeeds.
// The responder computes a different shared secret and fails on the first sealed field.
TEST_F(NoiseV6Handshake, IkToTheWrongResponderIsAnInvalidMessage) {
  auto started = start_v6_initiator(viewer, identity(0x55).public_key, ctx, viewer_salt, random);
  ASSERT_TRUE(started.ok());
  auto resp = respond(kPatternIK, started->first_message);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error(), NoiseError::InvalidMessage);
}

TEST_F(NoiseV6Handshake, UnknownPatternByte) {
  // The message itself is valid, so the pattern byte is the only reason left to refuse it.
  auto started = start(false);
  ASSERT_TRUE(started.ok());
  for (std::uint8_t pattern : {0, 3, 0xFF}) {
    auto resp = respond(pattern, started->first_message);
    ASSERT_FALSE(resp.ok()) << int(pattern);
    EXPECT_EQ(resp.error(), NoiseError::UnknownPattern) << int(pattern);
  }
}

TEST_F(NoiseV6Handshake, LowOrderEphemeralsFailBeforeAnyNoiseWork) {
  for (bool pinned : {true, false}) {
    auto started = start(pinned);
    ASSERT_TRUE(started.ok());
    const std::uint8_t pattern = started->state.pattern;
    // Short messages and low-order first keys, even with an unknown pattern.
    EXPECT_EQ(respond(pattern, Bytes(31, 0x42)).error(), NoiseError::LowOrderKey);
    // Both the key and the pattern are wrong here, and LowOrderKey is the answer, so the key is
    // checked before the pattern.
    EXPECT_EQ(respond(3, Bytes(32, 0)).error(), NoiseError::LowOrderKey);
    for (auto point : low_order_points()) {
      Bytes m = started->first_message;
      auto k = key_of(point);
      // The ephemeral is the first 32 bytes in both patterns. The rest of the message stays as it
      // was.
      std::copy(k.begin(), k.end(), m.begin());
      auto resp = respond(pattern, m);
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error(), NoiseError::LowOrderKey) << point;
    }

    auto resp = respond(pattern, started->first_message);
    ASSERT_TRUE(resp.ok());
    Bytes answer = resp->answer;
    // The answer also starts with an ephemeral, so the initiator has to make the same check on its
    // side.
    std::fill(answer.begin(), answer.begin() + 32, 0);
    auto init = read_v6_answer(std::move(started->state), answer);
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error(), NoiseError::LowOrderKey);
  }
  // The loop moved its states away, so the short answer needs a handshake of its own.
  auto started = start(false);
  ASSERT_TRUE(started.ok());
  auto short_answer = read_v6_answer(std::move(started->state), Bytes(20, 0x42));
  EXPECT_EQ(short_answer.error(), NoiseError::LowOrderKey);
}

// IX sends the initiator's static key in clear: a forged first message
// carrying a low-order point (as clear key too) is caught at the responder.
TEST_F(NoiseV6Handshake, IxLowOrderInitiatorStaticIsRefused) {
  auto started = start(false);
  ASSERT_TRUE(started.ok());
  Bytes m = started->first_message;
  const auto bad = key_of(low_order_points()[3]);
  // In IX the static key follows the ephemeral, at bytes 32 to 63. The same point is passed as the
  // clear key, so a mismatch between the two cannot be what refuses it.
  std::copy(bad.begin(), bad.end(), m.begin() + 32);
  auto resp = respond_v6(host.secret_key, ctx, bad, viewer_salt, kPatternIX, m, random);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error(), NoiseError::LowOrderKey);
}

TEST_F(NoiseV6Handshake, IxStaticKeyThatIsNotTheClearKey) {
  // The viewer's Noise key is its own, but the Hello claims another key,
  // and the prologue is built from that claim on both sides.
  const V6Identity other = identity(0x66);
  // The secret key stays the viewer's while the public key is another's. The prologues agree and
  // the Noise messages verify, so only the comparison of the revealed static key with the claimed
  // one can fail.
  V6Identity claimed = viewer;
  claimed.public_key = other.public_key;
  auto started = start_v6_initiator(claimed, std::nullopt, ctx, viewer_salt, random);
  ASSERT_TRUE(started.ok());
  auto resp = respond_v6(host.secret_key, ctx, other.public_key, viewer_salt, kPatternIX,
                         started->first_message, random);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error(), NoiseError::StaticKeyMismatch);
}

// A malicious responder answering an IK connect pinned to a low-order key
// can complete the handshake (every DH with that key is zero); the finish
// step refuses the result.
TEST_F(NoiseV6Handshake, IkPinnedLowOrderKeyIsRefusedAtTheFinish) {
  const auto bad = key_of(low_order_points()[2]);
  auto started = start_v6_initiator(viewer, bad, ctx, viewer_salt, random);
  ASSERT_TRUE(started.ok());
  const Bytes& m1 = started->first_message;

  // From here the test plays the responder by hand. It has to mix the same values in the same
  // order as the initiator: prologue, pinned key, ephemeral, then the key agreements. One step out
  // of place and the next tag fails.
  const auto prologue = build_prologue(kPatternIK, ctx, viewer.public_key, viewer_salt);
  const crypto::X25519Key zero{};
  crypto::X25519Key ie{};
  std::copy(m1.begin(), m1.begin() + 32, ie.begin());
  SymmetricState ss(kProtocolIK);
  ss.mix_hash(prologue);
  ss.mix_hash(bad);
  ss.mix_hash(ie);
  ss.mix_key(zero);  // es
  // Bytes 32 to 79 are the sealed static key: 32 bytes and a 16-byte tag.
  auto is = ss.decrypt_and_hash(ByteView(m1).subspan(32, 48));
  ASSERT_TRUE(is.ok());
  ss.mix_key(zero);  // ss
  // The last 16 bytes are the tag of the empty payload. They must be processed even so, because
  // the ciphertext goes into the running hash.
  ASSERT_TRUE(ss.decrypt_and_hash(ByteView(m1).subspan(80)).ok());
  crypto::X25519Key re_priv;
  re_priv.fill(0x99);
  const auto re_pub = crypto::x25519_public(re_priv);
  ss.mix_hash(re_pub);
  ss.mix_key(crypto::x25519(re_priv, ie));  // ee
  // The static key just decrypted is the initiator's, needed for the last key agreement of the
  // answer.
  crypto::X25519Key is_key{};
  std::copy(is->begin(), is->end(), is_key.begin());
  ss.mix_key(crypto::x25519(re_priv, is_key));  // se
  Bytes answer(re_pub.begin(), re_pub.end());
  auto tag = ss.encrypt_and_hash({});
  ASSERT_TRUE(tag.ok());
  // The ephemeral and the tag of an empty payload make 48 bytes, the normal length of an IK
  // answer.
  answer.insert(answer.end(), tag->begin(), tag->end());

  auto init = read_v6_answer(std::move(started->state), answer);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error(), NoiseError::LowOrderKey);
}

// IX is used because its initiator can be created without the responder's key. No message has been
// exchanged, so there is no result to finish.
TEST(NoiseV6Finish, UnfinishedHandshakeIsAnInvalidMessage) {
  HandshakeParams p;
  p.protocol_name = kProtocolIX;
  auto hs = HandshakeState::create(Role::Initiator, p);
  ASSERT_TRUE(hs.ok());
  EXPECT_EQ(finish_v6(*hs).error(), NoiseError::InvalidMessage);
}

// The numbers are fixed along with the texts, so reordering the enum fails here.
TEST(NoiseErrorKinds, KindsHaveTheirValuesAndTexts) {
  EXPECT_EQ(static_cast<int>(NoiseError::UnknownPattern), 0);
  EXPECT_EQ(static_cast<int>(NoiseError::InvalidMessage), 1);
  EXPECT_EQ(static_cast<int>(NoiseError::LowOrderKey), 2);
  EXPECT_EQ(static_cast<int>(NoiseError::StaticKeyMismatch), 3);
  EXPECT_EQ(error_text(NoiseError::UnknownPattern), kUnknownPatternText);
  EXPECT_EQ(error_text(NoiseError::InvalidMessage), kInvalidMessageText);
  EXPECT_EQ(error_text(NoiseError::LowOrderKey), kLowOrderKeyText);
  EXPECT_EQ(error_text(NoiseError::StaticKeyMismatch), kStaticKeyMismatchText);
}

}  // namespace
}  // namespace kestrune::core::noise
