#pragma once
// What the stand-in relay does: its answers, its credentials check, its
// timing, and the faults it injects. Set whole at start or at any time later;
// the fault counters count down from the moment a script is set.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::tools::relay_standin {

// The variant index of a request; Undecodable for a datagram that is none.
enum class RequestKind : std::uint8_t { Register, Keepalive, Connect, Answer, Forward, Reserved, Undecodable };

// Texts the relay puts into its Error frames.
inline constexpr std::string_view kIncompatibleVersionText = "incompatible protocol version";
inline constexpr std::string_view kNotRegisteredText = "not registered";
inline constexpr std::string_view kBadTokenText = "bad token";
inline constexpr std::string_view kTargetOfflineText = "target offline";
inline constexpr std::string_view kBadAuthText = "authentication failed";
inline constexpr std::string_view kUnknownSessionText = "unknown session";
inline constexpr std::string_view kSessionTakenText = "session id in use";
inline constexpr std::string_view kReservedText = "reserved request";

struct ScriptedError {
  proto::RelayErrorCode code = proto::RelayErrorCode::Protocol;
  std::string message;
  std::uint32_t times = 0;  // Registers answered so; 0: every one
};

struct AuthPolicy {
  // Every Register must first answer an AuthRequired challenge.
  bool challenge = false;
  // Accepted proofs: SHA-256(nonce, password), or the device-key proof under
  // the X25519 secret of `relay_secret` and the node's key. With neither, the
  // proof is not checked.
  std::optional<std::string> password;
  std::optional<core::crypto::X25519Key> relay_secret;
  std::optional<std::string> totp;    // the second-factor code demanded
  std::optional<std::string> access;  // the access text every credentialed Register must carry
  // The flags of AuthRequired; by default whether a password / code is configured.
  std::optional<bool> ask_password;
  std::optional<bool> ask_totp;
  // Challenges every Register, answers included (a relay that never accepts).
  bool never_accept = false;

  bool asks_password() const { return ask_password.value_or(password.has_value()); }
  bool asks_totp() const { return ask_totp.value_or(totp.has_value()); }
};

struct Faults {
  std::uint32_t drop_first = 0;               // requests dropped without an answer
  std::optional<RequestKind> drop_kind;       // when set, only requests of this kind count and are dropped
  std::uint32_t incoming_copies = 1;          // each Incoming is sent this many times
  std::optional<proto::PublicKey> answer_key; // written over the key in every PeerFound answer
  bool strip_v6_hello = false;                // Incoming hello cut to 95 bytes
  bool strip_v6_answer = false;               // PeerFound answer cut to 95 bytes
  std::uint32_t reauth_on_keepalive = 0;      // keepalives answered with AuthRequired, registration kept
  std::uint32_t forget_on_keepalive = 0;      // keepalives that drop the registration: NotRegistered
  std::uint32_t new_id_on_register = 0;       // Registers of a known key that get a fresh id
  std::uint32_t undecodable_before_reply = 0; // replies preceded by a frame no node can decode
};

// How the relay answers STUN Binding Requests on its port.
enum class StunMode : std::uint8_t { answer, silent, wrong_id, mapped_first, ipv6_only };
struct StunScript {
  StunMode mode = StunMode::answer;
  // The IPv4 address reported in place of the source's (its port stays).
  std::optional<std::array<std::uint8_t, 4>> reflect;
};

struct Script {
  std::uint16_t min_version = 5;
  std::uint16_t max_version = 6;
  // The refusal of a version outside [min, max].
  proto::RelayErrorCode version_error = proto::RelayErrorCode::IncompatibleVersion;
  std::string version_error_message{kIncompatibleVersionText};
  std::optional<ScriptedError> register_error;
  AuthPolicy auth;
  bool e2e_required = false;
  // Sent in every Registered; any bytes, UTF-8 or not.
  std::optional<std::string> auth_key;
  std::uint32_t rate_cap_kbps = 0;      // sent in every PeerFound
  std::uint32_t first_id = 1;           // device ids are handed out from here up
  bool ack_keepalive = true;            // answer each keepalive with Ack
  // A registration whose keepalives stop is dropped after this long.
  std::chrono::milliseconds registration_ttl{30'000};
  Faults faults;
  StunScript stun;
};

std::string_view kind_name(RequestKind kind);
std::optional<RequestKind> parse_kind(std::string_view text);
std::string_view code_name(proto::RelayErrorCode code);
std::optional<proto::RelayErrorCode> parse_code(std::string_view text);

// One setting per line, "key value..."; '#' starts a comment. Keys:
//   min-version N | max-version N | version-error CODE [message]
//   register-error CODE TIMES [message]
//   auth-challenge | auth-never-accept | auth-password TEXT | auth-totp TEXT
//   auth-relay-secret HEX64 | auth-access TEXT | auth-ask-password BOOL | auth-ask-totp BOOL
//   e2e-required BOOL | auth-key TEXT | auth-key-hex HEX | rate-cap-kbps N | first-id N | ttl-ms N | ack-keepalive BOOL
//   drop-first N [KIND] | duplicate-incoming [COPIES] | rewrite-answer-key HEX64
//   strip-v6 hello|answer|both | reauth-on-keepalive N | forget-on-keepalive N
//   new-id-on-register N | undecodable-before-reply N
//   stun answer|silent|wrong-id|mapped-first|ipv6-only | stun-reflect A.B.C.D
// CODE is a name (BadAuth) or a number 0..6; KIND a request name (connect).
// Lines apply on top of `base`. The error names the line.
Result<Script, std::string> parse_script(std::string_view text, Script base = {});

}  // namespace kestrune::tools::relay_standin
