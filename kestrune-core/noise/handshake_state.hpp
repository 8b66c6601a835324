#pragma once
// The Noise HandshakeState for the two interactive patterns this system
// speaks, IK and IX, over 25519 / ChaChaPoly / SHA256. A state is built from
// the protocol name, our static private key, the responder's static key
// (IK initiator only) and the prologue; it then writes and reads the two
// handshake messages in turn and, once both are done, gives the handshake
// hash, the remote static key and the raw split keys.

#include <optional>
#include <string_view>

#include "kestrune-core/noise/symmetric_state.hpp"
#include "platform/random.hpp"

namespace kestrune::core::noise {

inline constexpr std::string_view kProtocolIK = "Noise_IK_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kProtocolIX = "Noise_IX_25519_ChaChaPoly_SHA256";

enum class HandshakePattern : std::uint8_t { IK, IX };
enum class Role : std::uint8_t { Initiator, Responder };

// Exactly the two names above; anything else is UnknownPattern.
Result<HandshakePattern, NoiseError> parse_protocol_name(std::string_view name);
std::string_view protocol_name(HandshakePattern pattern);

struct HandshakeParams {
  std::string_view protocol_name;
  crypto::X25519Key local_private_key{};
  // The responder's static key; required by the IK initiator, unused otherwise.
  std::optional<crypto::X25519Key> remote_public_key;
  ByteView prologue;
  // Fixes our ephemeral private key (known-answer tests). Otherwise one is
  // drawn from the random source when the state is built.
  std::optional<crypto::X25519Key> local_ephemeral_private_key;
};

// Either key order of a finished handshake, named from our side.
struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

class HandshakeState {
 public:
  // UnknownPattern for a protocol name we do not speak; InvalidMessage for
  // an IK initiator without the responder's key.
  static Result<HandshakeState, NoiseError> create(
      Role role, const HandshakeParams& params,
      platform::RandomSource& random = platform::os_random());

  ~HandshakeState();
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  // Produces the next handshake message carrying `payload`. InvalidMessage
  // when it is not our turn, the handshake is over or has failed, or the
  // message would exceed the Noise limit.
  Result<Bytes, NoiseError> write_message(ByteView payload);
  // Consumes the peer's next handshake message and returns its payload.
  // Any failure leaves the state failed: it must be dropped.
  Result<Bytes, NoiseError> read_message(ByteView message);

  Role role() const { return role_; }
  HandshakePattern pattern() const { return pattern_; }
  bool is_my_turn() const;
  bool is_finished() const { return finished_; }
  bool has_failed() const { return failed_; }

  // The current hash h; the final handshake hash once finished.
  const crypto::Sha256Digest& handshake_hash() const { return symmetric_.handshake_hash(); }
  // The peer's static key, once the pattern has given it.
  const std::optional<crypto::X25519Key>& remote_static() const { return rs_; }
  const crypto::X25519Key& local_static_public() const { return s_pub_; }
  const crypto::X25519Key& local_ephemeral_public() const { return e_pub_; }
  // Only once finished.
  std::optional<SplitKeys> raw_split() const;
  std::optional<TransportCiphers> transport() const;

 private:
  HandshakeState(Role role, HandshakePattern pattern, std::string_view name);
  // Marks the state failed and forgets its secrets.
  Err<NoiseError> fail();
  void complete();
  // MixKey(DH(...)) for one of the four DH tokens; false when a key is missing.
  bool mix_dh(std::uint8_t token);

  Role role_;
  HandshakePattern pattern_;
  SymmetricState symmetric_;
  crypto::X25519Key s_priv_{};
  crypto::X25519Key s_pub_{};
  crypto::X25519Key e_priv_{};
  crypto::X25519Key e_pub_{};
  std::optional<crypto::X25519Key> rs_;
  std::optional<crypto::X25519Key> re_;
  std::size_t next_message_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  SplitKeys split_{};
};

}  // namespace kestrune::core::noise
