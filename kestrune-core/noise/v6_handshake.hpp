#pragma once
// The two-message Noise handshake of protocol v6, as pure computations: the
// caller owns sockets, locks, logging and the extension framing. The
// initiator's first message rides after its Hello (or hello blob), the
// responder's answer after the HelloAck (or answer blob). The prologue binds
// the handshake to the session and to the initiator's clear key and salt.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrune-core/noise/handshake_state.hpp"

namespace kestrune::core::noise {

// Pattern bytes as they travel in the v6 extension.
inline constexpr std::uint8_t kPatternIK = 1;
inline constexpr std::uint8_t kPatternIX = 2;
// Only in an answer: the responder refuses the handshake.
inline constexpr std::uint8_t kPatternRefused = 0xFF;

inline constexpr std::uint8_t kExtensionVersion = 6;
// Both ends must use the same label; it names the product and protocol version.
inline constexpr std::string_view kPrologueLabel = "kestrune-v6";
inline constexpr std::size_t kPrologueLen = 93;

// Sizes of the messages with empty payloads.
inline constexpr std::size_t kIkFirstMessageLen = 96;
inline constexpr std::size_t kIkAnswerLen = 48;
inline constexpr std::size_t kIxFirstMessageLen = 64;
inline constexpr std::size_t kIxAnswerLen = 96;
// Our buffers for either message; a longer one is refused.
inline constexpr std::size_t kMaxV6MessageLen = 256;

// The caller logs this (field `error`) when the start fails and goes on with v5.
inline constexpr std::string_view kStartFailedWarning = "cannot start the v6 handshake; using v5";

using Salt = std::array<std::uint8_t, 32>;
using Prologue = std::array<std::uint8_t, kPrologueLen>;

// Both relay ids are 0 for a direct connect and a direct Hello.
struct PrologueContext {
  std::uint64_t session_id = 0;
  std::uint32_t initiator_relay_id = 0;
  std::uint32_t responder_relay_id = 0;
};

// Label, version 6, pattern byte, the two relay ids, the session id
// (integers big-endian), the initiator's clear static key and salt.
Prologue build_prologue(std::uint8_t pattern, const PrologueContext& ctx,
                        const crypto::X25519Key& initiator_key, const Salt& initiator_salt);

// True when X25519 of the scalar 01 01 .. 01 with `key` is all zero, i.e. the
// key lies in a small subgroup; a key that is not 32 bytes counts as such.
bool is_low_order(ByteView key);

// Pattern byte -> protocol name; none for anything but 1 and 2.
std::optional<std::string_view> protocol_for_pattern(std::uint8_t pattern);

struct V6HandshakeResult {
  crypto::X25519Key peer_static_key{};
  crypto::Sha256Digest handshake_hash{};
  // The raw Noise split: the initiator sends with the first and receives
  // with the second, the responder the other way round.
  crypto::AeadKey first_split_key{};
  crypto::AeadKey second_split_key{};
  // Responder only: the answer message to send back (at most 256 bytes).
  Bytes answer;
};

// Kept in the pending connect until the answer arrives; used at most once.
struct V6InitiatorState {
  HandshakeState handshake;
  std::uint8_t pattern = 0;
};

struct V6Start {
  V6InitiatorState state;
  // The first handshake message (96 bytes IK, 64 IX).
  Bytes first_message;
  // That message framed as the v6 extension to append: magic, version 6,
  // pattern byte, message (101 bytes IK, 69 IX).
  Bytes extension;
};

struct V6Identity {
  crypto::X25519Key secret_key{};
  crypto::X25519Key public_key{};
};

// IK when a pinned key of the target is given, else IX. Fails with
// UnknownPattern when the protocol is refused, else InvalidMessage.
Result<V6Start, NoiseError> start_v6_initiator(
    const V6Identity& self, const std::optional<crypto::X25519Key>& pinned_key,
    const PrologueContext& ctx, const Salt& our_salt,
    platform::RandomSource& random = platform::os_random());

// The initiator's read of the answer payload. The caller has already matched
// the answer's pattern byte against `state.pattern`; the state is consumed.
// The caller still has to compare the returned peer key with the clear key
// of the answer.
Result<V6HandshakeResult, NoiseError> read_v6_answer(V6InitiatorState state, ByteView answer);

// The responder: checks and reads the first message, checks that the key it
// authenticates is the initiator's clear key, writes the answer.
Result<V6HandshakeResult, NoiseError> respond_v6(
    const crypto::X25519Key& secret_key, const PrologueContext& ctx,
    const crypto::X25519Key& initiator_clear_key, const Salt& initiator_salt,
    std::uint8_t pattern, ByteView first_message,
    platform::RandomSource& random = platform::os_random());

// After the last message of either side: the handshake result (no answer).
Result<V6HandshakeResult, NoiseError> finish_v6(const HandshakeState& handshake);

}  // namespace kestrune::core::noise
