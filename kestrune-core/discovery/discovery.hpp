#pragma once
// LAN discovery: an online device multicasts its `Announce` every 2 s to
// 239.255.71.21:21117 and keeps a table of the devices it hears there, so a
// connect by device id can reach a host on the same network directly.
//
// The cell that keeps the handle and going online hold strong references;
// the beacon and receiver tasks hold weak ones, so dropping the last strong
// reference ends both (the destructor sends the stop notice).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/keyed_hash.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::discovery {

using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr Ipv4 kGroup{239, 255, 71, 21};
inline constexpr std::uint16_t kPort = 21117;
inline constexpr std::chrono::seconds kBeaconPeriod{2};
inline constexpr std::size_t kRecvBufferBytes = 2048;
inline constexpr std::chrono::seconds kRecvIdleCheck{8};
inline constexpr std::chrono::milliseconds kRecvErrorPause{50};
inline constexpr std::int64_t kEntryLifetimeSeconds = 8;
inline constexpr std::size_t kTableCapacity = 256;
inline constexpr std::uint32_t kDeviceIdMin = 100000000;
inline constexpr std::uint32_t kDeviceIdMax = 999999999;
// This build's own platform name.
inline constexpr std::string_view kPlatform = "linux";

inline constexpr std::string_view kLogTarget = "kestrune_core::discovery";
inline constexpr std::string_view kRecvErrorLog = "discovery recv_loop: unexpected socket error";

// One entry of the LAN table.
struct LanPeer {
  std::string name;
  std::string platform;
  std::optional<std::uint32_t> id;  // only ids in the device id range
  runtime::MonoTime seen{};         // the last accepted announce
  connection::SocketAddress addr;   // the datagram's source IP, the announced node port
  proto::PublicKey pubkey{};
};

// The own announce and the table, without sockets or locks: the Discovery
// holds it under its lock, and the table tests feed it datagrams directly.
class LanTable {
 public:
  explicit LanTable(proto::Announce own, std::uint64_t hash_seed);

  // Takes one received datagram; false when it was dropped (not an
  // announce, or the device's own).
  bool accept(ByteView datagram, const connection::SocketAddress& from, runtime::MonoTime now);
  // The second half of accept, for a datagram already read (read_peer).
  bool insert(std::uint64_t nonce, LanPeer peer, runtime::MonoTime now);
  // Pruned, one entry per key (the latest seen), sorted by lowercase name.
  std::vector<LanPeer> lookup(runtime::MonoTime now);
  void set_id(std::optional<std::uint32_t> id) { own_.id = id; }
  const proto::Announce& own() const { return own_; }
  std::size_t size() const { return table_.size(); }

 private:
  void prune(runtime::MonoTime now);

  proto::Announce own_;
  std::unordered_map<std::uint64_t, LanPeer, KeyedHash> table_;
};

// A received datagram as a table entry and its nonce; none when it is not a
// valid announce (read outside the table's lock).
struct ReadPeer {
  std::uint64_t nonce = 0;
  LanPeer peer;
};
std::optional<ReadPeer> read_peer(ByteView datagram, const connection::SocketAddress& from, runtime::MonoTime now);

struct DiscoveryContext {
  runtime::Runtime* runtime = nullptr;  // none: the process runtime
  runtime::Clock* clock = nullptr;      // none: the system clock
};

class Discovery {
 public:
  struct Socket;  // the discovery socket (Asio stays in the .cpp)

  Discovery(std::vector<Ipv4> interfaces, std::shared_ptr<Socket> socket, proto::Announce own,
            const DiscoveryContext& context);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  const std::vector<Ipv4>& interfaces() const { return interfaces_; }
  connection::SocketAddress group() const { return connection::SocketAddress::v4(kGroup, kPort); }
  std::uint64_t nonce() const { return nonce_; }

 private:
  friend Result<std::shared_ptr<Discovery>, std::error_code> start(std::uint16_t, std::string, const proto::PublicKey&,
                                                                   std::vector<Ipv4>, const DiscoveryContext&);
  friend runtime::Task<> update_announce(Discovery&, std::optional<std::uint32_t>);
  friend runtime::Task<std::vector<LanPeer>> lookup(Discovery&);
  friend runtime::Task<> beacon_loop(std::weak_ptr<Discovery>, std::shared_ptr<runtime::Notify>, runtime::Clock&);
  friend runtime::Task<> recv_loop(std::weak_ptr<Discovery>, std::shared_ptr<runtime::Notify>, std::shared_ptr<Socket>,
                                   runtime::Clock&);

  std::vector<Ipv4> interfaces_;
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<runtime::Notify> stop_ = std::make_shared<runtime::Notify>();
  runtime::Runtime* runtime_;
  runtime::Clock* clock_;
  std::uint64_t nonce_;
  runtime::AsyncMutex state_lock_;
  LanTable state_;
};

// Opens the socket, builds the state and spawns both loops. `interfaces` are
// the usable local IPv4 addresses in the system's order (possibly none: the
// beacon then goes through the discovery socket).
Result<std::shared_ptr<Discovery>, std::error_code> start(std::uint16_t node_port, std::string name,
                                                          const proto::PublicKey& pubkey, std::vector<Ipv4> interfaces,
                                                          const DiscoveryContext& context = {});
// Every later beacon carries this id; none announces the device without one.
runtime::Task<> update_announce(Discovery& discovery, std::optional<std::uint32_t> id);
// A copy of the table: pruned, one entry per key, in name order.
runtime::Task<std::vector<LanPeer>> lookup(Discovery& discovery);

// The two tasks start spawns; nothing else runs them.
// The clock outlives every Discovery that runs on it.
runtime::Task<> beacon_loop(std::weak_ptr<Discovery> discovery, std::shared_ptr<runtime::Notify> stop,
                            runtime::Clock& clock);
runtime::Task<> recv_loop(std::weak_ptr<Discovery> discovery, std::shared_ptr<runtime::Notify> stop,
                          std::shared_ptr<Discovery::Socket> socket, runtime::Clock& clock);

}  // namespace kestrune::core::discovery
