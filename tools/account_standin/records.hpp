#pragma once
// What the account stand-in records: every request with its answer's status
// and its key proof verdict, every frame of its account links, and counters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools::account_standin {

// The key proof of a request: not a request that takes one, none sent, or
// sent and found good or bad.
enum class ProofVerdict : std::uint8_t { None, Absent, Valid, Invalid };
// "absent", "valid", "invalid"; empty for None.
std::string_view verdict_name(ProofVerdict verdict);

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct RequestRecord {
  std::uint64_t seq = 0;   // place in the log, from 1
  std::uint64_t conn = 0;  // the connection it came on, from 1 (reuse shows)
  bool tls = false;
  std::string server_name;  // the TLS server name the client asked for
  std::string method;
  std::string target;  // the path with its query
  std::vector<Header> headers;
  std::string body;
  ProofVerdict proof = ProofVerdict::None;
  unsigned status = 0;  // 0: no answer was sent

  // The target without its query.
  std::string_view path() const;
  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// Who an account link belongs to: a signed-in user, or a guest machine.
struct LinkOwner {
  std::string user_id;    // set for a session token
  std::string guest_key;  // set for a guest key
  bool is_guest() const { return !guest_key.empty(); }
  friend bool operator==(const LinkOwner&, const LinkOwner&) = default;
};

enum class FrameKind : std::uint8_t { Text, Binary, Ping, Pong, Close };
std::string_view frame_kind_name(FrameKind kind);

// A frame that a client sent on its account link.
struct FrameRecord {
  std::uint64_t seq = 0;  // place in the frame log, from 1
  std::uint64_t conn = 0;
  bool tls = false;
  LinkOwner owner;
  FrameKind kind = FrameKind::Text;
  std::string data;  // the payload (the close reason for Close)
  bool tunnel = false;  // on a tunnel socket (/v1/tunnel), not the link
  bool sent = false;    // a tunnel frame the stand-in sent
  // The whole message's length; `data` keeps only the first 64 bytes of a
  // longer tunnel frame (its header and then some).
  std::size_t length = 0;
};

struct Counters {
  std::uint64_t connections = 0;
  std::uint64_t tls_handshakes = 0;
  std::uint64_t handshake_failures = 0;
  std::uint64_t requests = 0;
  std::uint64_t refused = 0;  // answered 400 or above
  std::uint64_t sign_ins = 0;
  std::uint64_t registrations = 0;
  std::uint64_t grants = 0;
  std::uint64_t proofs_valid = 0;
  std::uint64_t proofs_invalid = 0;
  std::uint64_t links_opened = 0;
  std::uint64_t links_closed = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t frames_pushed = 0;
  std::uint64_t faults = 0;  // scripted answers and faults used
};

// One JSON line of the log file, with the values of secrets (passwords,
// tokens, keys, MACs, codes, the Authorization header) written as "***".
std::string log_line(const RequestRecord& record);
std::string log_line(const FrameRecord& record);

}  // namespace kestrune::tools::account_standin
