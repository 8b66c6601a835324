#pragma once
// The stand-in relay's logic without a socket: one received datagram in, the
// datagrams to send out. Not thread-safe; RelayStandin serialises it.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/udp.hpp"
#include "tools/relay_standin/script.hpp"

namespace kestrune::tools::relay_standin {

struct DeviceInfo {
  std::uint32_t id = 0;
  proto::RelayToken token{};
  proto::PublicKey pubkey{};
  std::optional<std::string> name;
  std::uint16_t version = 0;
  platform::IpEndpoint addr;  // where its requests come from
  platform::MonoTime registered_at{};
  platform::MonoTime last_seen{};  // last Register or keepalive
  std::vector<platform::MonoTime> keepalives;
};

struct Counters {
  std::uint64_t received = 0;
  std::uint64_t undecodable = 0;
  std::uint64_t dropped = 0;  // by the script
  std::uint64_t registers = 0;
  std::uint64_t registered = 0;  // Registered frames sent
  std::uint64_t challenges = 0;  // AuthRequired frames sent
  std::uint64_t auth_failures = 0;
  std::uint64_t keepalives = 0;  // accepted ones
  std::uint64_t connects = 0;
  std::uint64_t incomings = 0;  // Incoming frames sent, copies included
  std::uint64_t answers = 0;
  std::uint64_t peer_founds = 0;
  std::uint64_t forwards = 0;
  std::uint64_t relayed = 0;
  std::uint64_t errors = 0;  // Error frames sent
  std::uint64_t expired = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t refused_sends = 0;  // to an address off loopback
  std::uint64_t send_failures = 0;
  std::uint64_t stun_requests = 0;  // Binding Requests, answered or not
};

struct ReceivedRecord {
  platform::MonoTime at{};
  platform::IpEndpoint from;
  RequestKind kind = RequestKind::Undecodable;
  std::optional<proto::RelayRequest> request;
  bool dropped = false;
};

struct Outgoing {
  Bytes bytes;
  platform::IpEndpoint to;
};

// Error frame with code 7: its index is valid, the code is not, so the whole
// frame fails to decode.
Bytes undecodable_frame();

class RelayCore {
 public:
  RelayCore(platform::Clock& clock, platform::RandomSource& random, Script script = {});

  // Decodes, records and answers one datagram.
  std::vector<Outgoing> handle(ByteView datagram, const platform::IpEndpoint& from);
  // Drops the registrations whose keepalives stopped; their ids.
  std::vector<std::uint32_t> sweep();

  void set_script(Script script);
  const Script& script() const { return script_; }

  // A challenge to a registered device, outside any request.
  std::optional<Outgoing> demand_auth(std::uint32_t id);
  std::optional<platform::IpEndpoint> device_addr(std::uint32_t id) const;
  // Forgets a registration as if it had expired.
  bool forget(std::uint32_t id);
  // Gives a registered device a new id, as a relay that reissues ids does:
  // the device's later registrations and keepalives go by the new id. The
  // Registered frame that tells the device; none when id is unknown or fresh
  // is taken.
  std::optional<Outgoing> reissue(std::uint32_t id, std::uint32_t fresh);

  std::vector<DeviceInfo> devices() const;
  std::optional<DeviceInfo> device(std::uint32_t id) const;
  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }
  const std::deque<ReceivedRecord>& received() const { return received_; }
  void clear_received() { received_.clear(); }

 private:
  struct Challenge {
    ByteArray<16> nonce{};
  };
  struct Session {
    std::uint32_t initiator = 0;
    std::uint32_t target = 0;
  };

  void reply(std::vector<Outgoing>& out, const proto::BorrowedRelayFrame& frame, const platform::IpEndpoint& to);
  void error(std::vector<Outgoing>& out, proto::RelayErrorCode code, std::string_view message,
             const platform::IpEndpoint& to);
  // The registration that id and token name, or an Error frame.
  DeviceInfo* authorise(std::vector<Outgoing>& out, std::uint32_t id, const proto::RelayToken& token,
                        const platform::IpEndpoint& from);
  Outgoing challenge(const proto::PublicKey& key, const platform::IpEndpoint& to);
  bool credentials_ok(const proto::RelayAuth& auth, const proto::PublicKey& key) const;

  void on_register(std::vector<Outgoing>& out, const proto::Register& r, const platform::IpEndpoint& from);
  void accept(std::vector<Outgoing>& out, const proto::Register& r, const platform::IpEndpoint& from);
  void on_keepalive(std::vector<Outgoing>& out, const proto::Keepalive& k, const platform::IpEndpoint& from);
  void on_connect(std::vector<Outgoing>& out, const proto::Connect& c, const platform::IpEndpoint& from);
  void on_answer(std::vector<Outgoing>& out, const proto::Answer& a, const platform::IpEndpoint& from);
  void on_forward(std::vector<Outgoing>& out, const proto::Forward& f, const platform::IpEndpoint& from);
  void drop_device(std::uint32_t id);

  platform::Clock& clock_;
  platform::RandomSource& random_;
  Script script_;
  std::map<std::uint32_t, DeviceInfo> devices_;
  std::map<proto::PublicKey, std::uint32_t> ids_;  // a key keeps its id across registrations
  std::map<proto::PublicKey, Challenge> challenges_;
  std::map<std::uint64_t, Session> sessions_;
  std::uint32_t next_id_ = 1;
  Counters counters_;
  std::deque<ReceivedRecord> received_;
};

}  // namespace kestrune::tools::relay_standin
