/*
 * Runs a two-message Noise handshake by walking a table of tokens, one list per message, with
 * writer and reader following the same list. Each token feeds the shared SymmetricState: public
 * keys are hashed or sealed, and DH tokens mix a new key in. Since both sides must make the same
 * sequence of mix calls, any difference in keys, prologue or order surfaces as a failed
 * decryption. create() prepares the keys and hashes the prologue, then write_message() and
 * read_message() alternate according to next_message_. The second message triggers the split and
 * wipes the private keys; a failure wipes them too and leaves the state unusable.
 */
#include "kestrune-core/noise/handshake_state.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace kestrune::core::noise {
namespace {

enum class Token : std::uint8_t { E, S, EE, ES, SE, SS };

// messages[0] is written by the initiator and messages[1] by the responder, so next_message_
// serves as the index.
struct PatternSpec {
  bool responder_static_premessage;
  std::span<const Token> messages[2];
};

// Token order decides what is encrypted. In IK, ES comes before S, so the static key is already
// sealed: 32 (e) + 48 (s and tag) + 16 (payload tag) = 96 bytes. In the first IX message no DH
// precedes S, so the key travels in clear: 32 + 32 = 64 bytes.
constexpr Token kIkFirst[] = {Token::E, Token::ES, Token::S, Token::SS};
constexpr Token kIkSecond[] = {Token::E, Token::EE, Token::SE};
constexpr Token kIxFirst[] = {Token::E, Token::S};
constexpr Token kIxSecond[] = {Token::E, Token::EE, Token::SE, Token::S, Token::ES};

const PatternSpec& spec_of(HandshakePattern p) {
  static const PatternSpec ik{true, {kIkFirst, kIkSecond}};
  static const PatternSpec ix{false, {kIxFirst, kIxSecond}};
  return p == HandshakePattern::IK ? ik : ix;
}

constexpr std::size_t kDhLen = crypto::kX25519Len;

}  // namespace

Result<HandshakePattern, NoiseError> parse_protocol_name(std::string_view name) {
  if (name == kProtocolIK) return HandshakePattern::IK;
  if (name == kProtocolIX) return HandshakePattern::IX;
  return err(NoiseError::UnknownPattern);
}

std::string_view protocol_name(HandshakePattern pattern) {
  return pattern == HandshakePattern::IK ? kProtocolIK : kProtocolIX;
}

HandshakeState::HandshakeState(Role role, HandshakePattern pattern, std::string_view name)
    : role_(role), pattern_(pattern), symmetric_(name) {}

HandshakeState::~HandshakeState() {
  crypto::wipe(s_priv_);
  crypto::wipe(e_priv_);
  crypto::wipe(split_.initiator_to_responder);
  crypto::wipe(split_.responder_to_initiator);
}

Result<HandshakeState, NoiseError> HandshakeState::create(Role role, const HandshakeParams& params,
                                                          platform::RandomSource& random) {
  KR_TRY(HandshakePattern pattern, parse_protocol_name(params.protocol_name));
  // Only the IK initiator must know the peer's static key beforehand. The other roles learn it
  // from the S token of the message they read.
  const bool needs_remote = pattern == HandshakePattern::IK && role == Role::Initiator;
  if (needs_remote && !params.remote_public_key) return err(NoiseError::InvalidMessage);

  HandshakeState hs(role, pattern, params.protocol_name);
  hs.s_priv_ = params.local_private_key;
  hs.s_pub_ = crypto::x25519_public(hs.s_priv_);
  if (params.local_ephemeral_private_key) {
    hs.e_priv_ = *params.local_ephemeral_private_key;
  } else {
    random.fill(hs.e_priv_);
  }
  hs.e_pub_ = crypto::x25519_public(hs.e_priv_);
  // A remote key passed for any other role or pattern is dropped here, so rs_ stays empty until an
  // S token has been read.
  if (needs_remote) hs.rs_ = params.remote_public_key;

  hs.symmetric_.mix_hash(params.prologue);
  // Both sides must hash the same key here: the initiator the one it was given, the responder its
  // own. With a wrong pinned key the hashes differ and the responder can't decrypt the first
  // message.
  if (spec_of(pattern).responder_static_premessage) {
    hs.symmetric_.mix_hash(role == Role::Initiator ? *hs.rs_ : hs.s_pub_);
  }
  return hs;
}

// Message 0 belongs to the initiator and message 1 to the responder. A finished or failed state
// has no turn at all.
bool HandshakeState::is_my_turn() const {
  if (finished_ || failed_) return false;
  const bool initiator_writes = next_message_ % 2 == 0;
  return initiator_writes == (role_ == Role::Initiator);
}

// Returns the error so that callers can write `return fail()`. The state can't recover, since
// is_my_turn() stays false and read_message() tests failed_ itself.
Err<NoiseError> HandshakeState::fail() {
  failed_ = true;
  crypto::wipe(s_priv_);
  crypto::wipe(e_priv_);
  return err(NoiseError::InvalidMessage);
}

void HandshakeState::complete() {
  split_ = symmetric_.split();
  finished_ = true;
  // Nothing after the split needs the private keys.
  crypto::wipe(s_priv_);
  crypto::wipe(e_priv_);
}

bool HandshakeState::mix_dh(std::uint8_t token) {
  // The token arrives as a plain number because the header declares this method while Token exists
  // only in this source file.
  const auto t = static_cast<Token>(token);
  const bool initiator = role_ == Role::Initiator;
  // ES is the initiator's e with the responder's s, SE the other way round.
  const bool our_e = t == Token::EE || (t == Token::ES && initiator) || (t == Token::SE && !initiator);
  // Example: for ES on the responder our_e is false and their_e is true, so s_priv_ is combined
  // with re_. The initiator combines e_priv_ with rs_ and gets the same secret. SS leaves both
  // false and uses the two static keys.
  const bool their_e =
      t == Token::EE || (t == Token::ES && !initiator) || (t == Token::SE && initiator);
  const auto& remote = their_e ? re_ : rs_;
  if (!remote) return false;
  auto shared = crypto::x25519(our_e ? e_priv_ : s_priv_, *remote);
  symmetric_.mix_key(shared);
  crypto::wipe(shared);
  return true;
}

Result<Bytes, NoiseError> HandshakeState::write_message(ByteView payload) {
  // A finished handshake stays usable; only a real misuse poisons it.
  if (finished_) return err(NoiseError::InvalidMessage);
  if (!is_my_turn()) return fail();
  Bytes out;
  for (Token t : spec_of(pattern_).messages[next_message_]) {
    switch (t) {
      case Token::E:
        // The ephemeral key is sent in clear but hashed, so changing it on the way breaks the next
        // decryption under a key.
        out.insert(out.end(), e_pub_.begin(), e_pub_.end());
        symmetric_.mix_hash(e_pub_);
        break;
      case Token::S: {
        // Yields 32 bytes while no key is set and 48 once one is, matching the length
        // read_message() computes for this token.
        auto sealed = symmetric_.encrypt_and_hash(s_pub_);
        if (!sealed) return fail();
        out.insert(out.end(), sealed->begin(), sealed->end());
        break;
      }
      default:
        if (!mix_dh(static_cast<std::uint8_t>(t))) return fail();
        break;
    }
  }
  // Runs for an empty payload too: once a key is set, it still adds a 16-byte tag that covers the
  // whole transcript so far.
  auto body = symmetric_.encrypt_and_hash(payload);
  if (!body) return fail();
  out.insert(out.end(), body->begin(), body->end());
  // By now the hash and keys have moved past this message, so an oversized one can't be retried
  // and the state has to fail.
  if (out.size() > kMaxMessageLen) return fail();
  if (++next_message_ == 2) complete();
  return out;
}

Result<Bytes, NoiseError> HandshakeState::read_message(ByteView message) {
  if (finished_) return err(NoiseError::InvalidMessage);
  if (failed_ || is_my_turn() || message.size() > kMaxMessageLen) return fail();
  std::size_t pos = 0;
  for (Token t : spec_of(pattern_).messages[next_message_]) {
    switch (t) {
      case Token::E: {
        // pos never passes message.size(), because each step checks the remaining length before
        // advancing. That keeps this unsigned subtraction from wrapping.
        if (message.size() - pos < kDhLen) return fail();
        crypto::X25519Key re{};
        std::copy_n(message.begin() + pos, kDhLen, re.begin());
        pos += kDhLen;
        re_ = re;
        symmetric_.mix_hash(re);
        break;
      }
      case Token::S: {
        // 48 bytes in the first IK message and in the IX answer, 32 in the first IX message, where
        // no key exists yet.
        const std::size_t len = kDhLen + (symmetric_.has_key() ? crypto::kAeadTagLen : 0);
        if (message.size() - pos < len) return fail();
        auto opened = symmetric_.decrypt_and_hash(message.subspan(pos, len));
        if (!opened) return fail();
        pos += len;
        crypto::X25519Key rs{};
        std::copy(opened->begin(), opened->end(), rs.begin());
        rs_ = rs;
        break;
      }
      default:
        if (!mix_dh(static_cast<std::uint8_t>(t))) return fail();
        break;
    }
  }
  auto payload = symmetric_.decrypt_and_hash(message.subspan(pos));
  if (!payload) return fail();
  // The counter advances only after the payload has been opened, so a message that fails to
  // authenticate can't finish the handshake.
  if (++next_message_ == 2) complete();
  return std::move(*payload);
}

std::optional<SplitKeys> HandshakeState::raw_split() const {
  if (!finished_) return std::nullopt;
  return split_;
}

// The ciphers are built anew on each call and start at nonce 0. Take them once per handshake:
// sealing with two copies would use the same key and nonce twice.
std::optional<TransportCiphers> HandshakeState::transport() const {
  if (!finished_) return std::nullopt;
  CipherState c1(split_.initiator_to_responder);
  CipherState c2(split_.responder_to_initiator);
  if (role_ == Role::Initiator) return TransportCiphers{std::move(c1), std::move(c2)};
  return TransportCiphers{std::move(c2), std::move(c1)};
}

}  // namespace kestrune::core::noise
