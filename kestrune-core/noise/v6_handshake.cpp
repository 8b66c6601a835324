/*
 * Wraps the Noise state machine into the steps of a v6 connection: start_v6_initiator() makes the
 * first message, respond_v6() checks it and writes the answer, and read_v6_answer() completes the
 * initiator's side. Both ends build the same prologue from their own view of the session, so a
 * mismatch makes the handshake fail. Peer keys are tested for low order around the Noise calls,
 * which do not test them. Both sides end in finish_v6(), which copies the result out of the
 * finished state.
 */
#include "kestrune-core/noise/v6_handshake.hpp"

#include <algorithm>

#include "common/byte_order.hpp"
#include "kestrune-proto/v6_extension.hpp"

namespace kestrune::core::noise {
namespace {

// These constants are defined here and again in the extension code; the build stops if the two
// sets drift apart.
static_assert(kPatternIK == proto::v6_extension::kPatternIk);
static_assert(kPatternIX == proto::v6_extension::kPatternIx);
static_assert(kExtensionVersion == proto::v6_extension::kVersion);
static_assert(kIkFirstMessageLen <= proto::v6_extension::kMaxMessage &&
              kIxAnswerLen <= proto::v6_extension::kMaxMessage);

}  // namespace

// Layout: label 0-10, version 11, pattern 12, initiator relay 13-16, responder relay 17-20,
// session 21-28, key 29-60, salt 61-92, 93 bytes in all. Both ends hash these bytes, so moving a
// field breaks compatibility.
Prologue build_prologue(std::uint8_t pattern, const PrologueContext& ctx,
                        const crypto::X25519Key& initiator_key, const Salt& initiator_salt) {
  static_assert(kPrologueLabel.size() == 11);
  Prologue p{};
  std::copy(kPrologueLabel.begin(), kPrologueLabel.end(), p.begin());
  p[11] = kExtensionVersion;
  p[12] = pattern;
  store_be(p.data() + 13, ctx.initiator_relay_id);
  store_be(p.data() + 17, ctx.responder_relay_id);
  store_be(p.data() + 21, ctx.session_id);
  std::copy(initiator_key.begin(), initiator_key.end(), p.begin() + 29);
  std::copy(initiator_salt.begin(), initiator_salt.end(), p.begin() + 61);
  return p;
}

// X25519 clamps its scalar to a multiple of 8, which sends each small-order point to zero. The
// fixed scalar is therefore enough for the test and needs no secret. The size check comes first
// because the copy below fills a 32-byte array.
bool is_low_order(ByteView key) {
  if (key.size() != crypto::kX25519Len) return true;
  crypto::X25519Key scalar;
  scalar.fill(0x01);
  crypto::X25519Key point;
  std::copy(key.begin(), key.end(), point.begin());
  return crypto::is_all_zero(crypto::x25519(scalar, point));
}

std::optional<std::string_view> protocol_for_pattern(std::uint8_t pattern) {
  if (pattern == kPatternIK) return kProtocolIK;
  if (pattern == kPatternIX) return kProtocolIX;
  return std::nullopt;
}

Result<V6Start, NoiseError> start_v6_initiator(const V6Identity& self,
                                               const std::optional<crypto::X25519Key>& pinned_key,
                                               const PrologueContext& ctx, const Salt& our_salt,
                                               platform::RandomSource& random) {
  const std::uint8_t pattern = pinned_key ? kPatternIK : kPatternIX;
  // params.prologue is only a view of this array, so it must live until create() has hashed it.
  const Prologue prologue = build_prologue(pattern, ctx, self.public_key, our_salt);
  HandshakeParams params;
  params.protocol_name = *protocol_for_pattern(pattern);
  params.local_private_key = self.secret_key;
  params.remote_public_key = pinned_key;
  params.prologue = prologue;
  KR_TRY(HandshakeState hs, HandshakeState::create(Role::Initiator, params, random));
  KR_TRY(Bytes message, hs.write_message({}));
  if (message.size() > kMaxV6MessageLen) return err(NoiseError::InvalidMessage);
  // The extension is built while message still holds its bytes; the return below moves them away.
  Bytes extension = proto::v6_extension::build(pattern, message);
  return V6Start{V6InitiatorState{std::move(hs), pattern}, std::move(message),
                 std::move(extension)};
}

Result<V6HandshakeResult, NoiseError> read_v6_answer(V6InitiatorState state, ByteView answer) {
  // Both patterns begin the answer with the ephemeral key in clear, so it can be tested before any
  // DH uses it. The length test must come first, or first() would reach past the end of a short
  // answer.
  if (answer.size() < crypto::kX25519Len || is_low_order(answer.first(crypto::kX25519Len))) {
    return err(NoiseError::LowOrderKey);
  }
  // The answer's payload is empty by agreement; whatever it holds is ignored.
  KR_TRY_VOID(state.handshake.read_message(answer));
  return finish_v6(state.handshake);
}

Result<V6HandshakeResult, NoiseError> respond_v6(const crypto::X25519Key& secret_key,
                                                 const PrologueContext& ctx,
                                                 const crypto::X25519Key& initiator_clear_key,
                                                 const Salt& initiator_salt, std::uint8_t pattern,
                                                 ByteView first_message,
                                                 platform::RandomSource& random) {
  if (first_message.size() < crypto::kX25519Len ||
      is_low_order(first_message.first(crypto::kX25519Len))) {
    return err(NoiseError::LowOrderKey);
  }
  const Prologue prologue = build_prologue(pattern, ctx, initiator_clear_key, initiator_salt);
  auto name = protocol_for_pattern(pattern);
  if (!name) return err(NoiseError::UnknownPattern);

  HandshakeParams params;
  params.protocol_name = *name;
  params.local_private_key = secret_key;
  params.prologue = prologue;
  KR_TRY(HandshakeState hs, HandshakeState::create(Role::Responder, params, random));
  KR_TRY_VOID(hs.read_message(first_message));

  // In IK this key was decrypted from the message; in IX it arrived in clear.
  const auto& rs = hs.remote_static();
  if (!rs) return err(NoiseError::InvalidMessage);
  if (is_low_order(*rs)) return err(NoiseError::LowOrderKey);
  // The first IX message has nothing encrypted, so a prologue built from a different clear key
  // would go unnoticed there. This comparison catches it before an answer is written. In IK such a
  // difference already fails in read_message().
  if (*rs != initiator_clear_key) return err(NoiseError::StaticKeyMismatch);

  // Writing the second message also completes the handshake, so finish_v6() can only follow it.
  // The answer has 48 bytes for IK and 96 for IX.
  KR_TRY(Bytes answer, hs.write_message({}));
  if (answer.size() > kMaxV6MessageLen) return err(NoiseError::InvalidMessage);
  KR_TRY(V6HandshakeResult result, finish_v6(hs));
  result.answer = std::move(answer);
  return result;
}

Result<V6HandshakeResult, NoiseError> finish_v6(const HandshakeState& handshake) {
  if (!handshake.is_finished()) return err(NoiseError::InvalidMessage);
  const auto& rs = handshake.remote_static();
  if (!rs) return err(NoiseError::InvalidMessage);
  // For an IX initiator this is the first test of the responder's static key, which arrived in the
  // answer. For the responder it repeats the test made before answering.
  if (is_low_order(*rs)) return err(NoiseError::LowOrderKey);
  const auto split = handshake.raw_split();
  if (!split) return err(NoiseError::InvalidMessage);
  V6HandshakeResult result;
  result.peer_static_key = *rs;
  result.handshake_hash = handshake.handshake_hash();
  // The order is the same on both sides, initiator's sending key first; the caller picks its
  // direction by role.
  result.first_split_key = split->initiator_to_responder;
  result.second_split_key = split->responder_to_initiator;
  return result;
}

}  // namespace kestrune::core::noise
