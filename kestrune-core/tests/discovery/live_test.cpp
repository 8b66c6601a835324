#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/thread_netns.hpp"
#include "kestrune-core/discovery/discovery.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::discovery {
namespace {

using namespace std::chrono_literals;

proto::PublicKey lan_live_key(std::uint8_t b) {
  proto::PublicKey k;
  k.fill(b);
  return k;
}

template <class T>
T lan_live_run(runtime::Runtime& rt, runtime::Task<T> task) {
  return boost::asio::co_spawn(runtime::executor(rt), std::move(task), boost::asio::use_future).get();
}

std::vector<LanPeer> lan_live_lookup(runtime::Runtime& rt, const std::shared_ptr<Discovery>& d) {
  return lan_live_run(rt, [](std::shared_ptr<Discovery> d) -> runtime::Task<std::vector<LanPeer>> {
    co_return co_await lookup(*d);
  }(d));
}

// Polls the table until `ok` holds for it or the time is up.
bool lan_live_wait_for(runtime::Runtime& rt, const std::shared_ptr<Discovery>& d, std::chrono::milliseconds limit,
                       const std::function<bool(const std::vector<LanPeer>&)>& ok,
                       std::chrono::milliseconds poll = 20ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ok(lan_live_lookup(rt, d))) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
}

bool lan_live_lists(const std::vector<LanPeer>& peers, const std::string& name) {
  for (const auto& p : peers) {
    if (p.name == name) return true;
  }
  return false;
}

// Sockets bound to the discovery port in this thread's namespace.
int lan_live_sockets_on_port() {
  std::ifstream in("/proc/thread-self/net/udp");
  std::string line;
  int n = 0;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X ", kPort);
  while (std::getline(in, line)) {
    const auto local = line.find(':', line.find(':') + 1);  // after "sl:", the local address
    if (local != std::string::npos && line.compare(local, 6, want) == 0) ++n;
  }
  return n;
}

// A plain socket in the namespace: garbage, hand-made beacons, and a
// listener on the group.
struct LanLiveRawSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~LanLiveRawSocket() {
    if (fd >= 0) ::close(fd);
  }
  bool send_to_group(const Bytes& b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(0xEFFF4715);  // 239.255.71.21
    return ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(b.size());
  }
  bool listen_on_group() const {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(0xEFFF4715);
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }
  // Datagrams that carry `nonce`, read for `span`.
  int count_nonce(std::uint64_t nonce, std::chrono::milliseconds span) const {
    const timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto until = std::chrono::steady_clock::now() + span;
    int n = 0;
    std::uint8_t buf[2048];
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) continue;
      auto a = proto::read_announce(ByteView(buf, static_cast<std::size_t>(got)));
      if (a && a->nonce == nonce) ++n;
    }
    return n;
  }
};

// Each test in a namespace of its own whose loopback carries the group.
class LanDiscoveryLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_.entered()) GTEST_SKIP() << "no network namespace of our own: " << netns_.error();
    if (!kestrune::testing::netns_multicast_on_loopback())
      GTEST_SKIP() << "the namespace's loopback cannot carry multicast (ip link / ip route failed)";
    rt_ = std::make_unique<runtime::Runtime>(2, 1);
  }
  void TearDown() override { rt_.reset(); }

  std::shared_ptr<Discovery> start_one(std::uint16_t port, const std::string& name, std::uint8_t key) {
    auto d = start(port, name, lan_live_key(key), {}, DiscoveryContext{.runtime = rt_.get()});
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(d).value() : nullptr;
  }

  kestrune::testing::ThreadNetns netns_;  // first made, last gone
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(LanDiscoveryLive, TwoListEachOtherNeverThemselvesNorARunWithTheirKey) {
  auto one = start_one(4001, "one", 1);
  auto two = start_one(4002, "two", 2);
  ASSERT_TRUE(one && two);
  auto only = [](const std::string& name) {
    return [name](const std::vector<LanPeer>& p) { return p.size() == 1 && p[0].name == name; };
  };
  ASSERT_TRUE(lan_live_wait_for(*rt_, one, 3s, only("two")));
  ASSERT_TRUE(lan_live_wait_for(*rt_, two, 3s, only("one")));
  const LanPeer seen_by_one = lan_live_lookup(*rt_, one).at(0);
  EXPECT_EQ(seen_by_one.addr.to_string(), "127.0.0.1:4002");
  EXPECT_EQ(seen_by_one.platform, "linux");
  EXPECT_EQ(seen_by_one.id, std::nullopt);
  EXPECT_EQ(seen_by_one.pubkey, lan_live_key(2));

  // A second run with two's key: one hears it, two never lists it.
  auto three = start_one(4003, "three", 2);
  ASSERT_TRUE(three);
  // Two and three share a key, so one's entry shows whichever beaconed last:
  // "three" only from its beacon to two's next, which may be a few ms when
  // their periods line up. Looked for often, over several periods.
  EXPECT_TRUE(lan_live_wait_for(*rt_, one, 9s, [](const auto& p) { return lan_live_lists(p, "three"); }, 1ms));
  EXPECT_EQ(lan_live_lookup(*rt_, one).size(), 1u);  // one entry per key
  const auto by_two = lan_live_lookup(*rt_, two);
  EXPECT_FALSE(lan_live_lists(by_two, "three"));
  EXPECT_FALSE(lan_live_lists(by_two, "two"));
  EXPECT_TRUE(lan_live_lists(by_two, "one"));
}

TEST_F(LanDiscoveryLive, AnIdSetLaterReachesTheOtherWithinTwoSeconds) {
  auto one = start_one(4001, "one", 1);
  auto two = start_one(4002, "two", 2);
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(lan_live_wait_for(*rt_, one, 3s, [](const auto& p) { return lan_live_lists(p, "two"); }));
  lan_live_run(*rt_, update_announce(*two, 123456789));
  // One beacon period, and a little for the delivery on a busy machine.
  EXPECT_TRUE(lan_live_wait_for(*rt_, one, 2500ms, [](const auto& p) {
    return p.size() == 1 && p[0].id == std::optional<std::uint32_t>(123456789);
  }));
  lan_live_run(*rt_, update_announce(*two, std::nullopt));
  EXPECT_TRUE(lan_live_wait_for(*rt_, one, 2500ms, [](const auto& p) { return p.size() == 1 && !p[0].id; }));
}

TEST_F(LanDiscoveryLive, DroppingTheLastReferenceEndsBothTasksAndFreesThePort) {
  LanLiveRawSocket listener;
  ASSERT_TRUE(listener.listen_on_group());
  auto d = start_one(4001, "gone", 1);
  ASSERT_TRUE(d);
  const std::uint64_t nonce = d->nonce();
  ASSERT_GE(listener.count_nonce(nonce, 2100ms), 1) << "no beacon heard before the drop";
  EXPECT_EQ(lan_live_sockets_on_port(), 2);
  std::weak_ptr<Discovery> weak = d;
  d.reset();
  EXPECT_TRUE(weak.expired());
  // The receiver ends at the stop notice and lets its socket go at once.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (lan_live_sockets_on_port() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lan_live_sockets_on_port(), 1);
  // The beacon is silent: more than a period without its nonce.
  EXPECT_EQ(listener.count_nonce(nonce, 2500ms), 0);
  auto again = start_one(4001, "again", 1);
  EXPECT_TRUE(again);
}

TEST_F(LanDiscoveryLive, TenThousandGarbageDatagramsLeaveNoEntryAndNoLogLine) {
  log::CaptureSink cap;
  auto d = start_one(4001, "me", 1);
  ASSERT_TRUE(d);
  LanLiveRawSocket raw;
  std::mt19937 gen(7);
  proto::Announce valid;
  valid.name = "x";
  valid.platform = "linux";
  valid.pubkey = lan_live_key(9);
  valid.nonce = 99;
  const Bytes good = proto::encode_announce(valid);
  for (int i = 0; i < 10000; ++i) {
    Bytes b;
    switch (i % 4) {
      case 0:  // noise of any length up to the buffer and past it
        b.resize(gen() % 2100);
        for (auto& x : b) x = static_cast<std::uint8_t>(gen());
        break;
      case 1:  // a beacon cut short
        b.assign(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(gen() % good.size()));
        break;
      case 2:  // a beacon with one byte of its head changed
        b = good;
        b[gen() % 7] ^= static_cast<std::uint8_t>(1 + gen() % 255);
        break;
      default:  // a name that is not UTF-8
        b = good;
        b[15] = 0xFF;
        break;
    }
    ASSERT_TRUE(b.empty() || raw.send_to_group(b) || errno == ENOBUFS || errno == EAGAIN || errno == EMSGSIZE);
    if (i % 50 == 49) std::this_thread::sleep_for(1ms);  // room in the receiver's queue
  }
  // A good beacon after them all: once it is listed, the garbage ahead of it
  // was read. Sent again until then, since a full queue drops it too.
  proto::Announce s = valid;
  s.name = "sentinel";
  s.nonce = 100;
  s.pubkey = lan_live_key(10);
  const Bytes sentinel = proto::encode_announce(s);
  bool listed = false;
  for (int i = 0; i < 50 && !listed; ++i) {
    ASSERT_TRUE(raw.send_to_group(sentinel));
    listed = lan_live_wait_for(*rt_, d, 100ms, [](const auto& p) { return lan_live_lists(p, "sentinel"); });
  }
  ASSERT_TRUE(listed) << "the receiver never read the good beacon after the garbage";
  const auto peers = lan_live_lookup(*rt_, d);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, "sentinel");
  EXPECT_TRUE(cap.of_target(kLogTarget).empty()) << cap.dump();
}

}  // namespace
}  // namespace kestrune::core::discovery
