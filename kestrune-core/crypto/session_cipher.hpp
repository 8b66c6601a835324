#pragma once
// The cipher state of one peer session: keys per direction, the role that goes
// into every nonce, the shared replay window and the one version 6 rekey.
// Immutable once built apart from the replay window; share it by shared_ptr.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/crypto/errors.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/crypto/replay_window.hpp"
#include "platform/clock.hpp"

namespace kestrune::core::crypto {

// The node that sent Hello is the initiator (viewer side); the one that answered the responder.
enum class Role : std::uint8_t { Initiator = 0, Responder = 1 };

inline constexpr Role peer_role(Role r) {
  return static_cast<Role>(static_cast<std::uint8_t>(r) ^ 1);
}

// Kinds of punch tag, byte 2 of the punch nonce.
enum class PunchKind : std::uint8_t { Punch = 0, PunchAck = 1 };

// Hashed into every version 5 session key; must be the same on every node.
inline constexpr std::string_view kV5SessionLabel = "kestrune-session-v5-key";
static_assert(kV5SessionLabel.size() == 23);

// How long the receive key from before the rekey still opens payloads.
inline constexpr std::chrono::seconds kPreviousKeyGrace{5};

using Salt = std::array<std::uint8_t, 32>;
using HandshakeHash = std::array<std::uint8_t, 32>;

class SessionCipher;
class AeadKeyPool;
using SessionCipherRef = std::shared_ptr<const SessionCipher>;

class SessionCipher {
  struct Token {};

 public:
  // Version 5: one key for both directions from X25519 of the static keys.
  // Fails with LowOrder when the shared secret is all zeros.
  static Result<SessionCipherRef, CryptoError> from_v5(
      const X25519Key& own_secret, const X25519Key& own_public, const X25519Key& peer_public,
      const Salt& hello_salt, const Salt& hello_ack_salt, std::uint64_t session_id, Role role,
      const platform::Clock& clock = platform::system_clock());

  // Version 6: the split keys of a finished Noise handshake, in the fixed
  // direction order, and its handshake hash; rekeyable once.
  static SessionCipherRef from_v6(const HandshakeHash& handshake_hash,
                                  const AeadKey& initiator_to_responder,
                                  const AeadKey& responder_to_initiator, Role role,
                                  const platform::Clock& clock = platform::system_clock());

  SessionCipher(Token, const platform::Clock& clock);
  ~SessionCipher();
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  Role role() const { return role_; }
  std::uint8_t version() const { return version_; }
  bool rekeyable() const { return rekeyable_; }
  const std::shared_ptr<ReplayWindow>& replay_window() const { return window_; }

 private:
  friend void seal_into(const SessionCipher&, std::uint64_t, std::span<std::uint8_t>);
  friend void seal_pieces_into(const SessionCipher&, std::uint64_t, ByteView, ByteView, std::span<std::uint8_t>);
  friend Result<std::size_t, CryptoError> open_into(const SessionCipher&, std::uint64_t, ByteView,
                                                     std::span<std::uint8_t>);
  friend AeadTag seal_empty(const SessionCipher&, PunchKind, std::uint32_t);
  friend bool verify_empty(const SessionCipher&, PunchKind, std::uint32_t, const AeadTag&);
  friend std::optional<SessionCipherRef> rekey(const SessionCipher&, ByteView);

  // The previous receive key counts only while the clock is before the deadline.
  bool previous_key_live() const;
  // Once the keys are set: contexts bound to them, so a datagram only sets its nonce.
  void bind_keys();

  const platform::Clock* clock_;
  std::optional<AeadKey> previous_rx_;
  platform::MonoTime previous_rx_deadline_{};
  std::shared_ptr<ReplayWindow> window_;
  AeadKey tx_{};
  AeadKey rx_{};
  Role role_ = Role::Initiator;
  bool rekeyable_ = false;
  AeadKey split_initiator_to_responder_{};
  AeadKey split_responder_to_initiator_{};
  HandshakeHash handshake_hash_{};
  std::uint8_t version_ = 5;
  std::unique_ptr<AeadKeyPool> tx_pool_;
  std::unique_ptr<AeadKeyPool> rx_pool_;
};

// The 12-byte nonces: payloads carry the sequence number, punch tags their
// kind and 32-bit number; byte 1 keeps the two apart.
AeadNonce payload_nonce(Role sealer, std::uint64_t seq);
AeadNonce punch_nonce(Role sealer, PunchKind kind, std::uint32_t seq);

// Seals the buffer in place under the tx key; it grows by the 16-byte tag,
// reallocating only when its spare capacity is smaller than that.
void seal_in_place(const SessionCipher& cipher, std::uint64_t seq, Bytes& buffer);
// Seals the first size - 16 bytes of `sealed` in place and writes the tag
// into its last 16 (a datagram framed around the payload).
void seal_into(const SessionCipher& cipher, std::uint64_t seq, std::span<std::uint8_t> sealed);
// The same for a payload given as two pieces read where they are: `sealed`
// is their joined size plus the tag, and gets the same bytes seal_into gives
// the joined payload, without the payload being copied in first.
void seal_pieces_into(const SessionCipher& cipher, std::uint64_t seq, ByteView head, ByteView body,
                      std::span<std::uint8_t> sealed);

// The one open behind both forms below: the sealed payload into `out`, the
// plaintext's size, which must not overlap it. On success the plaintext's size
// and seq recorded; on failure `out` holds nothing of it.
Result<std::size_t, CryptoError> open_into(const SessionCipher& cipher, std::uint64_t seq, ByteView sealed,
                                           std::span<std::uint8_t> out);

// Opens a sealed payload (ciphertext then tag) in place. On success the first
// `returned` bytes are the plaintext and seq is recorded in the replay window;
// on failure the buffer is untouched.
Result<std::size_t, CryptoError> open(const SessionCipher& cipher, std::uint64_t seq,
                                      std::span<std::uint8_t> sealed);
// The same on an owned buffer, which shrinks to the plaintext.
Result<void, CryptoError> open(const SessionCipher& cipher, std::uint64_t seq, Bytes& buffer);

// Opens a sealed payload that stays where it is (a receive buffer) into a
// new buffer of the plaintext's size: one pass, no copy of the ciphertext.
Result<Bytes, CryptoError> open_copy(const SessionCipher& cipher, std::uint64_t seq, ByteView sealed);

// The tag that authenticates a signed punch (or its answer) of this end.
AeadTag seal_empty(const SessionCipher& cipher, PunchKind kind, std::uint32_t seq);
// True when tag is the peer's punch tag for (kind, seq).
bool verify_empty(const SessionCipher& cipher, PunchKind kind, std::uint32_t seq,
                  const AeadTag& tag);

// The one version 6 rekey, mixing `extra` (the CPace session key) into the
// keys. None for a version 5 cipher or one already rekeyed. The old cipher
// stays valid; the new one shares its replay window and accepts the old
// receive key for kPreviousKeyGrace.
std::optional<SessionCipherRef> rekey(const SessionCipher& cipher, ByteView extra);

}  // namespace kestrune::core::crypto
