/*
 * Announces this device on the LAN by multicast and collects the announces of others. start opens
 * and configures one shared socket, draws a nonce for the run and spawns two loops: beacon_loop
 * encodes the own announce on each tick, and recv_loop parses datagrams and inserts them into the
 * LanTable. The table and the own announce are shared by both loops, update_announce and lookup,
 * which take the state lock first. Parsing and sending happen outside that lock. Entries expire
 * when the table is next inserted into or looked up, not by a timer.
 */
#include "kestrune-core/discovery/discovery.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <utility>

#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/interval.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/text/text.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::discovery {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct Discovery::Socket {
  explicit Socket(const asio::any_io_executor& ex) : sock(ex) {}
  udp::socket sock;
};

namespace {

// The process's own generator: the nonce of each run and the table's hash seed.
std::uint64_t process_random() {
  // The generator is not thread-safe, so draws are serialised; it is seeded once, on first use.
  static std::mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }()};
  std::lock_guard lock(mu);
  return gen();
}

std::uint64_t hash_seed() {
  // Drawn once and kept, so tables in this process share a seed while each start still gets its
  // own nonce.
  static const std::uint64_t seed = process_random();
  return seed;
}

asio::ip::address_v4 to_asio(const Ipv4& ip) { return asio::ip::address_v4(ip); }

// A UDP socket for IPv4 that no child process inherits.
Result<std::shared_ptr<Discovery::Socket>, std::error_code> open_v4(const asio::any_io_executor& ex) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return err(std::error_code(errno, std::system_category()));
  auto s = std::make_shared<Discovery::Socket>(ex);
  boost::system::error_code ec;
  s->sock.assign(udp::v4(), fd, ec);
  // A failed assign leaves the descriptor with us; after a successful one the Asio socket closes
  // it.
  if (ec) {
    ::close(fd);
    return err(std::error_code(ec));
  }
  return s;
}

// Fractions are cut off: 7.9 s counts as 7, so an entry with a lifetime of 8 goes at 8.0 s. A
// `seen` later than `now` counts as no age at all.
bool whole_seconds_at_least(runtime::MonoTime seen, runtime::MonoTime now, std::int64_t seconds) {
  if (now <= seen) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - seen).count() >= seconds;
}

// Errors a peer's ICMP reply can leave on a UDP socket: nothing is wrong here.
bool quiet_receive_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

// Send errors are dropped on purpose of the loop's rhythm: the next tick tries again, and one
// failing interface does not stop the others.
void send_beacon(Discovery::Socket* discovery_socket, const std::vector<Ipv4>& interfaces, const Bytes& bytes,
                 const asio::any_io_executor& ex) {
  const udp::endpoint group(to_asio(kGroup), kPort);
  boost::system::error_code ec;
  if (interfaces.empty()) {
    discovery_socket->sock.send_to(asio::buffer(bytes), group, 0, ec);
    return;
  }
  // One fresh socket per interface, so each beacon leaves by its own interface.
  for (const Ipv4& ip : interfaces) {
    auto s = open_v4(ex);
    if (!s) continue;
    s.value()->sock.set_option(asio::ip::multicast::outbound_interface(to_asio(ip)), ec);
    // Without the interface set, the beacon would leave by the default route's interface instead,
    // so it is skipped.
    if (!ec) s.value()->sock.send_to(asio::buffer(bytes), group, 0, ec);
    s.value()->sock.close(ec);
  }
}

}  // namespace

std::optional<ReadPeer> read_peer(ByteView datagram, const connection::SocketAddress& from, runtime::MonoTime now) {
  auto a = proto::read_announce(datagram);
  if (!a) return std::nullopt;
  ReadPeer r;
  r.nonce = a->nonce;
  r.peer.name = std::move(a->name);
  r.peer.platform = std::move(a->platform);
  // An id outside 100000000..999999999 is left out, but the peer itself is still kept, without an
  // id.
  if (a->id && *a->id >= kDeviceIdMin && *a->id <= kDeviceIdMax) r.peer.id = a->id;
  r.peer.seen = now;
  r.peer.addr = from;
  // The datagram's source port belongs to the discovery socket; connections go to the announced
  // node port at the same IP.
  r.peer.addr.port = a->node_port;
  r.peer.pubkey = a->pubkey;
  return r;
}

// Both hash keys come from the one seed; the `| 1` keeps the second odd and so never zero.
LanTable::LanTable(proto::Announce own, std::uint64_t seed)
    : own_(std::move(own)), table_(0, KeyedHash{.k0 = seed, .k1 = (seed * 0x9E3779B97F4A7C15ULL) | 1}) {}

void LanTable::prune(runtime::MonoTime now) {
  std::erase_if(table_, [&](const auto& e) { return whole_seconds_at_least(e.second.seen, now, kEntryLifetimeSeconds); });
}

bool LanTable::insert(std::uint64_t nonce, LanPeer peer, runtime::MonoTime now) {
  // The device's own beacons, and those of another run with the same key.
  if (nonce == own_.nonce || peer.pubkey == own_.pubkey) return false;
  // Expired entries go first, so they cannot cost a live one its place below.
  prune(now);
  // Only a new nonce needs room. With 256 entries, a repeat from a known peer just refreshes its
  // entry, while a new peer pushes out the one heard longest ago.
  if (!table_.contains(nonce) && table_.size() >= kTableCapacity) {
    auto oldest = std::min_element(table_.begin(), table_.end(),
                                   [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
    table_.erase(oldest);
  }
  table_.insert_or_assign(nonce, std::move(peer));
  return true;
}

// Parses and inserts in one go. recv_loop calls the two halves itself, to keep parsing outside the
// lock.
bool LanTable::accept(ByteView datagram, const connection::SocketAddress& from, runtime::MonoTime now) {
  auto r = read_peer(datagram, from, now);
  if (!r) return false;
  return insert(r->nonce, std::move(r->peer), now);
}

std::vector<LanPeer> LanTable::lookup(runtime::MonoTime now) {
  prune(now);
  std::vector<LanPeer> out;
  out.reserve(table_.size());
  for (const auto& [nonce, peer] : table_) {
    // The table is keyed by nonce, which changes with each run. A peer that restarted can
    // therefore sit here twice under one public key until the old entry expires; the later one
    // wins.
    auto same = std::find_if(out.begin(), out.end(), [&](const LanPeer& p) { return p.pubkey == peer.pubkey; });
    if (same == out.end()) {
      out.push_back(peer);
    } else if (peer.seen > same->seen) {
      *same = peer;
    }
  }
  if (out.size() > 1) {
    // Names are lowercased once per entry rather than in each comparison. Peers with equal
    // lowercase names come out in no fixed order.
    std::vector<std::pair<std::string, LanPeer>> keyed;
    keyed.reserve(out.size());
    for (auto& p : out) keyed.emplace_back(text::to_lower(p.name), std::move(p));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.clear();
    for (auto& k : keyed) out.push_back(std::move(k.second));
  }
  return out;
}

// Members are initialised in the order the class declares them, so nonce_ is read from `own`
// before state_ moves it away. Keep nonce_ declared ahead of state_.
Discovery::Discovery(std::vector<Ipv4> interfaces, std::shared_ptr<Socket> socket, proto::Announce own,
                     const DiscoveryContext& context)
    : interfaces_(std::move(interfaces)),
      socket_(std::move(socket)),
      runtime_(context.runtime ? context.runtime : &runtime::process_runtime()),
      clock_(context.clock ? context.clock : &runtime::system_clock()),
      nonce_(own.nonce),
      state_(std::move(own), hash_seed()) {}

// The loops share ownership of stop_, so the notice object outlives this Discovery while they wake
// and end.
Discovery::~Discovery() { stop_->notify_all(); }

Result<std::shared_ptr<Discovery>, std::error_code> start(std::uint16_t node_port, std::string name,
                                                          const proto::PublicKey& pubkey, std::vector<Ipv4> interfaces,
                                                          const DiscoveryContext& context) {
  runtime::Runtime& rt = context.runtime ? *context.runtime : runtime::process_runtime();
  const auto ex = runtime::executor(rt);
  auto opened = open_v4(ex);
  if (!opened) return err(opened.error());
  std::shared_ptr<Discovery::Socket> socket = std::move(opened).value();
  udp::socket& s = socket->sock;
  boost::system::error_code ec;
  // Closes the half-configured socket and turns the error into start's result; used for each
  // mandatory step below.
  auto fail = [&](const boost::system::error_code& e) {
    boost::system::error_code ignored;
    s.close(ignored);
    return err(std::error_code(e));
  };
  // Must come before bind, so that several processes on this host can listen on the same port.
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec);
  s.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
  if (ec) return fail(ec);
  // Lets other listeners on this host hear the beacons. The device's own come back too, and
  // LanTable::insert drops them.
  s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return fail(ec);
  s.set_option(asio::ip::multicast::join_group(to_asio(kGroup), asio::ip::address_v4::any()), ec);
  if (ec) return fail(ec);
  for (const Ipv4& ip : interfaces) {
    boost::system::error_code ignored;  // one interface that cannot join costs only itself
    s.set_option(asio::ip::multicast::join_group(to_asio(kGroup), to_asio(ip)), ignored);
  }
  // The beacon's plain send_to then returns an error instead of blocking the executor when the
  // socket is not ready.
  s.non_blocking(true, ec);
  if (ec) return fail(ec);

  proto::Announce own;
  own.name = std::move(name);
  own.node_port = node_port;
  own.pubkey = pubkey;
  own.platform = std::string(kPlatform);
  own.nonce = process_random();

  auto d = std::make_shared<Discovery>(std::move(interfaces), socket, std::move(own), context);
  runtime::Clock& clock = *d->clock_;
  // The loops receive `d` as a weak pointer, so they do not keep the Discovery alive; the stop
  // notice and the socket are shared outright.
  runtime::spawn(ex, beacon_loop(d, d->stop_, clock), "discovery beacon");
  runtime::spawn(ex, recv_loop(d, d->stop_, socket, clock), "discovery receiver");
  return d;
}

// The Discovery is taken by reference across a suspension, so the caller must keep it alive until
// the task finishes.
runtime::Task<> update_announce(Discovery& discovery, std::optional<std::uint32_t> id) {
  auto guard = co_await discovery.state_lock_.acquire();
  discovery.state_.set_id(id);
}

runtime::Task<std::vector<LanPeer>> lookup(Discovery& discovery) {
  // Read before the lock is waited for, so an entry inserted meanwhile may be newer than `now`;
  // pruning treats such an entry as fresh.
  const runtime::MonoTime now = discovery.clock_->now();
  auto guard = co_await discovery.state_lock_.acquire();
  co_return discovery.state_.lookup(now);
}

runtime::Task<> beacon_loop(std::weak_ptr<Discovery> weak, std::shared_ptr<runtime::Notify> stop,
                            runtime::Clock& clock) {
  runtime::Interval ticks(clock, kBeaconPeriod);
  for (;;) {
    auto woke = co_await runtime::race(stop->notified(), ticks.tick());
    if (woke.index() == 0) co_return;
    // Held only until the end of this round. Keeping it across the wait above would stop the
    // destructor from ever running.
    std::shared_ptr<Discovery> d = weak.lock();
    if (!d) co_return;
    Bytes bytes;
    {
      // The lock covers the encoding alone, so a beacon never mixes an id change, and the sends do
      // not hold up the table.
      auto guard = co_await d->state_lock_.acquire();
      bytes = proto::encode_announce(d->state_.own());
    }
    send_beacon(d->socket_.get(), d->interfaces_, bytes, runtime::executor(*d->runtime_));
  }
}

namespace {

using Received = std::tuple<boost::system::error_code, std::size_t>;

runtime::Task<Received> receive_one(Discovery::Socket& socket, std::vector<std::uint8_t>& buffer, udp::endpoint& from) {
  co_return co_await socket.sock.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

runtime::Task<> recv_loop(std::weak_ptr<Discovery> weak, std::shared_ptr<runtime::Notify> stop,
                          std::shared_ptr<Discovery::Socket> socket, runtime::Clock& clock) {
  std::vector<std::uint8_t> buffer(kRecvBufferBytes);
  for (;;) {
    udp::endpoint from;
    // Three things can end the wait: outer index 0 is the stop notice, inner index 0 the 8 s idle
    // timer, inner index 1 a datagram or socket error.
    auto woke = co_await runtime::race(stop->notified(),
                                       runtime::race(clock.sleep_for(kRecvIdleCheck), receive_one(*socket, buffer, from)));
    if (woke.index() == 0) co_return;
    auto& inner = std::get<1>(woke);
    if (inner.index() == 0) {
      // On a silent network this check still ends the task once the Discovery is gone.
      if (weak.expired()) co_return;
      continue;
    }
    const auto [ec, length] = std::get<1>(inner);
    if (ec) {
      if (quiet_receive_error(ec)) continue;
      log::warn_outside(kLogTarget, kRecvErrorLog, {{"e", ec.message()}});
      // A lasting error would otherwise spin; the pause holds it to about 20 warnings a second.
      co_await clock.sleep_for(kRecvErrorPause);
      continue;
    }
    std::shared_ptr<Discovery> d = weak.lock();
    if (!d) co_return;
    if (!from.address().is_v4()) continue;
    const runtime::MonoTime now = clock.now();
    // The view covers only the received bytes, and the buffer is reused next round, so everything
    // needed is read into `read` now.
    auto read = read_peer(ByteView(buffer.data(), length),
                          connection::SocketAddress::v4(from.address().to_v4().to_bytes(), from.port()), now);
    if (!read) continue;
    auto guard = co_await d->state_lock_.acquire();
    d->state_.insert(read->nonce, std::move(read->peer), now);
  }
}

}  // namespace kestrune::core::discovery
