#pragma once
// Node datagrams: requests to the relay, frames from the relay, messages
// between nodes, and the LAN discovery beacon. Every layout lives in the field
// list of its record; the compact encoding (codec.hpp) does the rest.
//
// Ownership: `RelayRequest` and `Announce` own their bytes (a node builds and
// may keep them). `BorrowedRelayFrame` and `BorrowedPeerMsg` are what the node
// decodes from its receive buffer: their ByteView fields (`hello`, `answer`,
// `data`, `payload`, `auth_key`) point into that buffer and live as long as it;
// strings are copied and checked for UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-proto/codec.hpp"

namespace kestrune::proto {

using PublicKey = ByteArray<32>;
using Salt = ByteArray<32>;
using RelayToken = ByteArray<16>;
using PunchTag = ByteArray<16>;

// ---- socket addresses ----------------------------------------------------------

// Address bytes in network order; the port is an ordinary (little-endian) integer
// on the wire. Flow label and scope are not carried.
struct SocketV4 {
  ByteArray<4> ip{};
  std::uint16_t port = 0;
  KESTRUNE_WIRE_FIELDS(ip, port)
  friend bool operator==(const SocketV4&, const SocketV4&) = default;
};
struct SocketV6 {
  ByteArray<16> ip{};
  std::uint16_t port = 0;
  KESTRUNE_WIRE_FIELDS(ip, port)
  friend bool operator==(const SocketV6&, const SocketV6&) = default;
};
using SocketAddr = std::variant<SocketV4, SocketV6>;

inline constexpr std::string_view kSocketAddrExpected = "`V4` or `V6`";
template <>
struct UnionExpectation<SocketAddr> {
  static constexpr std::string_view text = kSocketAddrExpected;
};

// "192.0.2.1:5000", "[2001:db8::1]:5000" (IPv6 in full hexadecimal groups).
std::string to_string(const SocketAddr& addr);

// ---- node to relay ---------------------------------------------------------------

// Credentials inside Register.
struct RelayAuth {
  ByteArray<16> nonce{};
  std::optional<ByteArray<32>> proof;
  std::optional<std::string> code;
  std::optional<std::string> access;
  KESTRUNE_WIRE_FIELDS(nonce, proof, code, access)
  friend bool operator==(const RelayAuth&, const RelayAuth&) = default;
};

struct Register {
  std::uint16_t version = 0;
  PublicKey pubkey{};
  std::optional<std::string> name;
  std::optional<RelayAuth> auth;
  KESTRUNE_WIRE_FIELDS(version, pubkey, name, auth)
  friend bool operator==(const Register&, const Register&) = default;
};
struct Keepalive {
  std::uint32_t id = 0;
  RelayToken token{};
  KESTRUNE_WIRE_FIELDS(id, token)
  friend bool operator==(const Keepalive&, const Keepalive&) = default;
};
struct Connect {
  std::uint32_t id = 0;
  RelayToken token{};
  std::uint32_t target = 0;
  std::uint64_t session = 0;
  Bytes hello;
  KESTRUNE_WIRE_FIELDS(id, token, target, session, hello)
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Answer {
  std::uint32_t id = 0;
  RelayToken token{};
  std::uint64_t session = 0;
  Bytes answer;
  KESTRUNE_WIRE_FIELDS(id, token, session, answer)
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Forward {
  std::uint32_t id = 0;
  RelayToken token{};
  std::uint64_t session = 0;
  Bytes data;
  KESTRUNE_WIRE_FIELDS(id, token, session, data)
  friend bool operator==(const Forward&, const Forward&) = default;
};
// Holds index 5 so later variants keep theirs; never sent.
struct RelayReserved {
  std::uint32_t id = 0;
  RelayToken token{};
  KESTRUNE_WIRE_FIELDS(id, token)
  friend bool operator==(const RelayReserved&, const RelayReserved&) = default;
};
using RelayRequest = std::variant<Register, Keepalive, Connect, Answer, Forward, RelayReserved>;

// ---- relay to node ------------------------------------------------------------------

struct Registered {
  std::uint32_t id = 0;
  RelayToken token{};
  bool e2e_required = false;
  // Read as bytes, not text, so a key that is not UTF-8 does not drop the frame.
  std::optional<ByteView> auth_key;
  KESTRUNE_WIRE_FIELDS(id, token, e2e_required, auth_key)
};
struct Ack {
  KESTRUNE_WIRE_FIELDS()
};
struct Incoming {
  std::uint32_t from = 0;
  SocketAddr from_addr;
  std::uint64_t session = 0;
  ByteView hello;
  KESTRUNE_WIRE_FIELDS(from, from_addr, session, hello)
};
struct PeerFound {
  std::uint32_t target = 0;
  SocketAddr target_addr;
  std::uint64_t session = 0;
  ByteView answer;
  std::uint32_t rate_cap_kbps = 0;
  KESTRUNE_WIRE_FIELDS(target, target_addr, session, answer, rate_cap_kbps)
};
struct Relayed {
  std::uint64_t session = 0;
  ByteView data;
  KESTRUNE_WIRE_FIELDS(session, data)
};

enum class RelayErrorCode : std::uint32_t {
  TargetOffline = 0,
  BadToken = 1,
  NotRegistered = 2,
  Protocol = 3,
  RelayFull = 4,
  IncompatibleVersion = 5,
  BadAuth = 6,
};
constexpr std::uint32_t wire_variant_count(RelayErrorCode) { return 7; }

struct Error {
  RelayErrorCode code = RelayErrorCode::TargetOffline;
  std::string message;
  KESTRUNE_WIRE_FIELDS(code, message)
};
struct AuthRequired {
  bool password = false;
  bool totp = false;
  ByteArray<16> nonce{};
  KESTRUNE_WIRE_FIELDS(password, totp, nonce)
};
using BorrowedRelayFrame = std::variant<Registered, Ack, Incoming, PeerFound, Relayed, Error, AuthRequired>;

// ---- node to node ------------------------------------------------------------------------

struct Punch {
  std::uint64_t session = 0;
  std::uint32_t seq = 0;
  KESTRUNE_WIRE_FIELDS(session, seq)
};
struct PunchAck {
  std::uint64_t session = 0;
  std::uint32_t seq = 0;
  KESTRUNE_WIRE_FIELDS(session, seq)
};
// One sealed session payload (ciphertext and its 16-byte tag).
struct Data {
  std::uint64_t session = 0;
  std::uint64_t seq = 0;
  ByteView payload;
  KESTRUNE_WIRE_FIELDS(session, seq, payload)
};
// Holds index 3; never sent, dropped on receipt.
struct PeerReserved {
  std::uint64_t session = 0;
  KESTRUNE_WIRE_FIELDS(session)
};
struct Hello {
  std::uint64_t session = 0;
  PublicKey pubkey{};
  Salt salt{};
  KESTRUNE_WIRE_FIELDS(session, pubkey, salt)
};
struct HelloAck {
  std::uint64_t session = 0;
  PublicKey pubkey{};
  Salt salt{};
  KESTRUNE_WIRE_FIELDS(session, pubkey, salt)
};
struct PunchSigned {
  std::uint64_t session = 0;
  std::uint32_t seq = 0;
  PunchTag tag{};
  KESTRUNE_WIRE_FIELDS(session, seq, tag)
};
struct PunchAckSigned {
  std::uint64_t session = 0;
  std::uint32_t seq = 0;
  PunchTag tag{};
  KESTRUNE_WIRE_FIELDS(session, seq, tag)
};
using BorrowedPeerMsg =
    std::variant<Punch, PunchAck, Data, PeerReserved, Hello, HelloAck, PunchSigned, PunchAckSigned>;

// ---- LAN discovery beacon ------------------------------------------------------------------

inline constexpr std::uint32_t kAnnounceMagic = 0x50554C53;
inline constexpr std::uint16_t kAnnounceVersion = 1;
inline constexpr std::size_t kAnnounceMaxName = 64;

struct Announce {
  std::uint32_t magic = kAnnounceMagic;
  std::uint16_t version = kAnnounceVersion;
  std::optional<std::uint32_t> id;
  std::string name;
  std::uint16_t node_port = 0;
  PublicKey pubkey{};
  std::string platform;
  std::uint64_t nonce = 0;
  KESTRUNE_WIRE_FIELDS(magic, version, id, name, node_port, pubkey, platform, nonce)
  friend bool operator==(const Announce&, const Announce&) = default;
};

// ---- decoders ---------------------------------------------------------------------------------

// One value from the front of the datagram; trailing bytes are ignored.
// Byte-string fields of the result borrow `datagram`.
Result<BorrowedRelayFrame, DecodeError> decode_relay_frame(ByteView datagram);
Result<BorrowedPeerMsg, DecodeError> decode_peer_msg(ByteView datagram);
// The relay's side (test relay): requests are decoded into owned values.
Result<RelayRequest, DecodeError> decode_relay_request(ByteView datagram);
// A received beacon, kept only with the magic, version 1 and a name of at most
// 64 bytes; anything else (including a failed decode) gives nothing.
std::optional<Announce> read_announce(ByteView datagram);

}  // namespace kestrune::proto
