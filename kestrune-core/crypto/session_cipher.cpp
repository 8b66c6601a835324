/*
 * Builds session ciphers and runs payloads and punch tags through them. A factory or rekey fills
 * in the keys and then binds them to one pool for sealing and one for opening. Sealing turns role
 * and sequence number into a nonce; opening uses the peer's role, tries the current receive key,
 * then a still live previous one, and consults the replay window last. Callers choose the sequence
 * numbers and must not repeat one under the same key, because ChaCha20-Poly1305 needs a fresh
 * nonce for each message.
 */
#include "kestrune-core/crypto/session_cipher.hpp"

#include <algorithm>
#include <cstring>

#include "common/byte_order.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/crypto/aead_key_pool.hpp"
#include "kestrune-core/v6/key_schedule.hpp"

namespace kestrune::core::crypto {
namespace {

constexpr std::string_view kSealInvariant =
    "ChaCha20-Poly1305 encryption never fails for valid inputs";
constexpr std::string_view kEmptySealInvariant = "an empty message always seals";

constexpr ByteView kNoAad{};

template <std::size_t N>
const std::array<std::uint8_t, N>& smaller(const std::array<std::uint8_t, N>& a,
                                           const std::array<std::uint8_t, N>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? a : b;
}

// Defined through smaller so that a pair always yields both inputs: for equal arrays smaller
// returns b and this returns a.
template <std::size_t N>
const std::array<std::uint8_t, N>& larger(const std::array<std::uint8_t, N>& a,
                                          const std::array<std::uint8_t, N>& b) {
  return &smaller(a, b) == &a ? b : a;
}

}  // namespace

// Byte 0 separates the directions, which version 5 depends on because both ends seal under one
// key. Responder with seq 1 gives 01, ten zero bytes, then 01.
AeadNonce payload_nonce(Role sealer, std::uint64_t seq) {
  AeadNonce n{};
  n[0] = static_cast<std::uint8_t>(sealer);
  store_be(n.data() + 4, seq);
  return n;
}

// Punch tags use the same key as payloads, whose byte 1 stays 0, so the 1 here prevents a shared
// nonce. Initiator, PunchAck, number 7 gives 00 01 01, eight zero bytes, then 07.
AeadNonce punch_nonce(Role sealer, PunchKind kind, std::uint32_t seq) {
  AeadNonce n{};
  n[0] = static_cast<std::uint8_t>(sealer);
  n[1] = 1;
  n[2] = static_cast<std::uint8_t>(kind);
  store_be(n.data() + 8, seq);
  return n;
}

SessionCipher::SessionCipher(Token, const platform::Clock& clock)
    : clock_(&clock), window_(std::make_shared<ReplayWindow>()) {}

SessionCipher::~SessionCipher() {
  tx_pool_.reset();
  rx_pool_.reset();
  wipe(tx_);
  wipe(rx_);
  // Set only in a cipher that rekey made.
  if (previous_rx_) wipe(*previous_rx_);
  wipe(split_initiator_to_responder_);
  wipe(split_responder_to_initiator_);
  wipe(handshake_hash_);
}

Result<SessionCipherRef, CryptoError> SessionCipher::from_v5(
    const X25519Key& own_secret, const X25519Key& own_public, const X25519Key& peer_public,
    const Salt& hello_salt, const Salt& hello_ack_salt, std::uint64_t session_id, Role role,
    const platform::Clock& clock) {
  X25519Key shared = x25519(own_secret, peer_public);
  if (is_all_zero(shared)) return err(CryptoError::LowOrder);

  std::array<std::uint8_t, 8> id{};
  store_be(id.data(), session_id);
  // Each end sees "own" and "peer" swapped, so keys and salts are hashed in sorted order;
  // otherwise the two ends would derive different keys.
  Sha256Digest key = sha256({as_bytes(kV5SessionLabel), smaller(own_public, peer_public),
                             larger(own_public, peer_public), shared,
                             smaller(hello_salt, hello_ack_salt),
                             larger(hello_salt, hello_ack_salt), id});
  wipe(shared);

  auto c = std::make_shared<SessionCipher>(Token{}, clock);
  std::copy(key.begin(), key.end(), c->tx_.begin());
  std::copy(key.begin(), key.end(), c->rx_.begin());
  wipe(key);
  c->role_ = role;
  c->version_ = 5;
  c->rekeyable_ = false;
  c->bind_keys();
  return SessionCipherRef(std::move(c));
}

SessionCipherRef SessionCipher::from_v6(const HandshakeHash& handshake_hash,
                                        const AeadKey& initiator_to_responder,
                                        const AeadKey& responder_to_initiator, Role role,
                                        const platform::Clock& clock) {
  auto c = std::make_shared<SessionCipher>(Token{}, clock);
  // Both ends pass the keys in the same order; the role alone decides which one sends, so one
  // end's tx_ is the other's rx_.
  const bool initiator = role == Role::Initiator;
  c->tx_ = initiator ? initiator_to_responder : responder_to_initiator;
  c->rx_ = initiator ? responder_to_initiator : initiator_to_responder;
  // Kept by direction, not by tx and rx, because rekey derives from them and both ends must feed
  // in the same order.
  c->split_initiator_to_responder_ = initiator_to_responder;
  c->split_responder_to_initiator_ = responder_to_initiator;
  c->handshake_hash_ = handshake_hash;
  c->role_ = role;
  c->version_ = 6;
  c->rekeyable_ = true;
  c->bind_keys();
  return c;
}

// Must run after tx_ and rx_ have their final values, since the pools are built from them here.
void SessionCipher::bind_keys() {
  tx_pool_ = std::make_unique<AeadKeyPool>(tx_, true);
  rx_pool_ = std::make_unique<AeadKeyPool>(rx_, false);
}

// The comparison is strict: at the deadline itself the old key no longer counts.
bool SessionCipher::previous_key_live() const {
  return previous_rx_ && clock_->now() < previous_rx_deadline_;
}

void seal_into(const SessionCipher& cipher, std::uint64_t seq, std::span<std::uint8_t> sealed) {
  // Without this check the subtraction below would wrap for a span under 16 bytes. With 20 bytes,
  // n is 4 and the tag fills bytes 4 to 19.
  if (sealed.size() < kAeadTagLen) fatal(kSealInvariant);
  const std::size_t n = sealed.size() - kAeadTagLen;
  AeadTag tag;
  if (!cipher.tx_pool_->seal_in_place(payload_nonce(cipher.role_, seq), kNoAad, sealed.first(n), tag))
    fatal(kSealInvariant);
  std::memcpy(sealed.data() + n, tag.data(), kAeadTagLen);
}

void seal_pieces_into(const SessionCipher& cipher, std::uint64_t seq, ByteView head, ByteView body,
                      std::span<std::uint8_t> sealed) {
  if (sealed.size() != head.size() + body.size() + kAeadTagLen) fatal(kSealInvariant);
  const std::size_t n = sealed.size() - kAeadTagLen;
  AeadTag tag;
  if (!cipher.tx_pool_->seal_to(payload_nonce(cipher.role_, seq), kNoAad, head, body, sealed.first(n), tag))
    fatal(kSealInvariant);
  std::memcpy(sealed.data() + n, tag.data(), kAeadTagLen);
}

void seal_in_place(const SessionCipher& cipher, std::uint64_t seq, Bytes& buffer) {
  const std::size_t n = buffer.size();
  if (buffer.capacity() - n < kAeadTagLen) buffer.reserve(n + kAeadTagLen);
  buffer.resize(n + kAeadTagLen);
  seal_into(cipher, seq, std::span(buffer));
}

Result<std::size_t, CryptoError> open_into(const SessionCipher& cipher, std::uint64_t seq, ByteView sealed,
                                           std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagLen) return err(CryptoError::Decrypt);
  const std::size_t n = sealed.size() - kAeadTagLen;
  if (out.size() < n) return err(CryptoError::Decrypt);
  AeadTag tag;
  std::memcpy(tag.data(), sealed.data() + n, kAeadTagLen);
  const AeadNonce nonce = payload_nonce(peer_role(cipher.role_), seq);
  const ByteView body = sealed.first(n);
  const auto plain = out.first(n);
  bool opened = cipher.rx_pool_->open_to(nonce, kNoAad, body, tag, plain);
  // Covers payloads the peer sealed before it switched keys. The nonce is the same for both
  // attempts, as it holds only role and number.
  if (!opened && cipher.previous_key_live())
    opened = aead_open_to(*cipher.previous_rx_, nonce, kNoAad, body, tag, plain);
  if (!opened) return err(CryptoError::Decrypt);
  // Recorded only after the tag has verified; otherwise a forged datagram with a high seq could
  // push the window forward and make genuine ones look too old.
  if (!cipher.window_->accept(seq)) {
    // A replayed payload has already been decrypted into the output, so it is erased before the
    // error returns.
    wipe(plain.data(), plain.size());
    return err(CryptoError::Replay);
  }
  return n;
}

Result<std::size_t, CryptoError> open(const SessionCipher& cipher, std::uint64_t seq,
                                      std::span<std::uint8_t> sealed) {
  // Opened into a scratch area first, so a failure leaves the buffer untouched.
  thread_local Bytes scratch;
  // The scratch area only grows, and the old one is wiped before it is replaced.
  if (scratch.size() < sealed.size()) {
    wipe(scratch.data(), scratch.size());
    scratch = Bytes(sealed.size());
  }
  KR_TRY(std::size_t n, open_into(cipher, seq, sealed, std::span(scratch)));
  // Only the first n bytes are overwritten; the rest of the span keeps its sealed bytes.
  std::memcpy(sealed.data(), scratch.data(), n);
  wipe(scratch.data(), n);
  return n;
}

Result<void, CryptoError> open(const SessionCipher& cipher, std::uint64_t seq, Bytes& buffer) {
  // The explicit span selects the overload above; passing the buffer itself would call this
  // function again.
  KR_TRY(std::size_t n, open(cipher, seq, std::span<std::uint8_t>(buffer)));
  buffer.resize(n);
  return {};
}

// Input shorter than a tag gets an empty buffer here and is then refused by open_into with
// Decrypt.
Result<Bytes, CryptoError> open_copy(const SessionCipher& cipher, std::uint64_t seq, ByteView sealed) {
  // Straight from where the sealed payload lies: no copy of the ciphertext.
  Bytes plain(sealed.size() >= kAeadTagLen ? sealed.size() - kAeadTagLen : 0);
  KR_TRY(std::size_t n, open_into(cipher, seq, sealed, std::span(plain)));
  (void)n;
  return plain;
}

// There is no data to encrypt, so the tag vouches only for what the nonce holds: role, kind and
// number.
AeadTag seal_empty(const SessionCipher& cipher, PunchKind kind, std::uint32_t seq) {
  AeadTag tag;
  if (!aead_try_seal_in_place(cipher.tx_, punch_nonce(cipher.role_, kind, seq), kNoAad, {}, tag))
    fatal(kEmptySealInvariant);
  return tag;
}

// Leaves the replay window alone, so punch numbers never collide with payload numbers and the same
// tag verifies again.
bool verify_empty(const SessionCipher& cipher, PunchKind kind, std::uint32_t seq,
                  const AeadTag& tag) {
  const AeadNonce nonce = punch_nonce(peer_role(cipher.role_), kind, seq);
  if (aead_open_in_place(cipher.rx_, nonce, kNoAad, {}, tag)) return true;
  return cipher.previous_key_live() &&
         aead_open_in_place(*cipher.previous_rx_, nonce, kNoAad, {}, tag);
}

std::optional<SessionCipherRef> rekey(const SessionCipher& cipher, ByteView extra) {
  if (!cipher.rekeyable_) return std::nullopt;
  // Starts from the stored split keys, not tx_ and rx_, so both ends get the same result if they
  // pass the same extra.
  const v6::SessionKeys keys =
      v6::derive_session_keys(cipher.handshake_hash_, cipher.split_initiator_to_responder_,
                              cipher.split_responder_to_initiator_, extra);
  auto c = std::make_shared<SessionCipher>(SessionCipher::Token{}, *cipher.clock_);
  const bool initiator = cipher.role_ == Role::Initiator;
  c->tx_ = initiator ? keys.initiator_to_responder : keys.responder_to_initiator;
  c->rx_ = initiator ? keys.responder_to_initiator : keys.initiator_to_responder;
  c->previous_rx_ = cipher.rx_;
  c->previous_rx_deadline_ = cipher.clock_->now() + kPreviousKeyGrace;
  // Sequence numbers must carry on across the rekey: a number already accepted by the old cipher
  // is refused by the new one, and a restart from 0 could be rejected as Replay.
  c->window_ = cipher.window_;
  c->role_ = cipher.role_;
  c->version_ = 6;
  // The split keys and handshake hash are not copied over and stay zero, so this cipher must not
  // be rekeyed again.
  c->rekeyable_ = false;
  c->bind_keys();
  return SessionCipherRef(std::move(c));
}

}  // namespace kestrune::core::crypto
