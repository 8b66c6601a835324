/*
 * Checks wake-on-LAN from the request's JSON to the datagrams on a network. Requests are parsed
 * into MACs and broadcast addresses, which the sender turns into magic packets for ports 9 and 7.
 * Most sending tests swap the socket and the local broadcast lookup through SendDeps, so a
 * recording socket shows the order, the counts and the failure texts. The last test sends through
 * the system's sockets inside a network namespace of its own and reads the far end of a virtual
 * cable. It is skipped where such a namespace cannot be made.
 */
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "app/inventory/wake_send.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/udp.hpp"

namespace kestrune::app::wake {
namespace {

namespace json = core::json;
using platform::IpAddress;
using platform::IpEndpoint;

// Six different bytes, so a packet with its copies shifted or in the wrong byte order cannot pass
// for the right one.
constexpr Mac kWakeSendMac{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Meant for valid JSON literals: the result is unwrapped without a check.
json::Value wake_send_json(std::string_view text) { return json::Value::parse(text).value(); }

// Addresses are compared as texts, so a failed check prints them readably.
std::vector<std::string> wake_send_texts(const std::vector<IpAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

std::vector<std::string> wake_send_texts(const std::vector<IpEndpoint>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

// Colons, dashes and outer white space are dropped and case does not matter; what remains must be
// exactly 12 hex digits and name a single machine.
TEST(WakeParse, MacTexts) {
  struct Case {
    std::string text;
    std::optional<Mac> mac;
  };
  const Case cases[] = {
      {"AA-BB-CC-DD-EE-FF", kWakeSendMac},
      {"aa:bb:cc:dd:ee:ff", kWakeSendMac},
      {" \taabbccddeeff \n", kWakeSendMac},
      {"00:00:00:00:00:00", std::nullopt},       // no machine's address
      {"01:00:5e:00:00:01", std::nullopt},       // a group address
      {"02:00:00:00:00:01", Mac{2, 0, 0, 0, 0, 1}},  // locally administered, still one machine
      {"aabb.ccdd.eeff", std::nullopt},          // the dots stay
      {"aabbccddeeff0", std::nullopt},           // 13 digits
      {"aabbccddeef", std::nullopt},             // 11 digits
      {"aa:bb:cc:dd:ee:fg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_mac(c.text), c.mac);
  }
}

TEST(WakeParse, FrameReaders) {
  struct Case {
    std::string name, frame;
    std::size_t macs;
    std::vector<std::string> broadcasts;
  };
  std::string ten = "[";
  // The comma goes before all but the first entry. The last digit runs from 0 to 9, which gives
  // ten different valid addresses.
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + "\"02:00:00:00:00:0" + std::to_string(i) + "\"";
  ten += "]";
  const Case cases[] = {
      {"ten MACs keep the first eight", R"({"macs":)" + ten + "}", 8, {}},
      {"a number and eleven digits skipped, not counted",
       R"({"macs":[5,"aabbccddeef","aa:bb:cc:dd:ee:ff"]})", 1, {}},
      {"macs as a string", R"({"macs":"aa:bb:cc:dd:ee:ff"})", 0, {}},
      {"broadcasts filtered",
       R"({"macs":["aa:bb:cc:dd:ee:ff"],"broadcasts":["203.0.113.5","192.168.1.255:9"," 192.168.1.255 ","8.8.8.255",)"
       R"("255.255.255.255","127.0.0.1","10.1.2.255","172.31.255.255","172.32.0.255","169.254.255.255",7,"::1"]})",
       1, {"192.168.1.255", "10.1.2.255", "172.31.255.255", "169.254.255.255"}},
      {"nine broadcasts keep eight",
       R"({"macs":["aa:bb:cc:dd:ee:ff"],"broadcasts":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4","10.0.0.5",)"
       R"("10.0.0.6","10.0.0.7","10.0.0.8","10.0.0.9"]})",
       1, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}},
      {"broadcasts as an object", R"({"macs":[],"broadcasts":{"a":"10.0.0.255"}})", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WakeRequest r = read_wake_request(wake_send_json(c.frame));
    EXPECT_EQ(r.macs.size(), c.macs);
    EXPECT_EQ(wake_send_texts(r.broadcasts), c.broadcasts);
  }
  EXPECT_EQ(read_wake_request(wake_send_json(R"({"device":"den"})")).device, "den");
  // A device that is not a text is read as an empty name instead of making the whole request fail.
  EXPECT_EQ(read_wake_request(wake_send_json(R"({"device":3})")).device, "");
}

TEST(WakeSend, PacketAndTargets) {
  Bytes p = magic_packet(kWakeSendMac);
  ASSERT_EQ(p.size(), kMagicPacketSize);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  // After six 0xFF bytes the MAC repeats to the end, so byte 6 is its first byte again, as is byte
  // 12.
  for (std::size_t i = 6; i < p.size(); ++i) EXPECT_EQ(p[i], kWakeSendMac[(i - 6) % 6]);
  // Both ports of one address come before the next address, port 9 first.
  EXPECT_EQ(wake_send_texts(expand_targets({IpAddress::v4(10, 0, 0, 255), IpAddress::v4(192, 168, 1, 255)})),
            (std::vector<std::string>{"10.0.0.255:9", "10.0.0.255:7", "192.168.1.255:9", "192.168.1.255:7"}));
}

// The sender over a recording socket: what is opened, in which order it sends, and its failure texts.
struct WakeSendSim {
  // Set when the sender opens its socket, and null until then. The shared ownership lets a test
  // read what was sent after the sender has destroyed the socket.
  std::shared_ptr<platform::sim::RecordingUdpState> state;
  // When set, opening fails with this error and state stays null.
  std::optional<platform::NetError> open_failure;
  std::vector<std::string> local;
  // Runs on the new socket before the sender gets it, which is the moment to plan failures.
  std::function<void(platform::sim::RecordingUdpSocket&)> prepare;

  // The functions it returns point back to this object, so it must outlive their use.
  SendDeps deps() {
    return SendDeps{
        .open =
            [this](platform::IpFamily f) -> Result<std::unique_ptr<platform::UdpSocket>, platform::NetError> {
          if (open_failure) return err(*open_failure);
          auto s = std::make_unique<platform::sim::RecordingUdpSocket>(f);
          state = s->state();
          if (prepare) prepare(*s);
          return std::unique_ptr<platform::UdpSocket>(std::move(s));
        },
        .local_broadcasts = [this] { return local; },
    };
  }
};

// The given broadcast appears twice and once more among the local ones, yet gets one datagram per
// MAC and port. The local text that is no address is passed over without an error.
TEST(WakeSend, OrderAndDeduplication) {
  WakeSendSim sim;
  sim.local = {"192.168.1.255", "not an address", "10.0.0.255"};
  const Mac other{0x02, 0, 0, 0, 0, 7};
  auto r = send_magic_packets({kWakeSendMac, other},
                              {IpAddress::v4(192, 168, 1, 255), IpAddress::v4(192, 168, 1, 255)}, sim.deps());
  ASSERT_TRUE(r) << r.error();
  // 2 MACs x (2 distinct broadcasts + 255.255.255.255) x 2 ports.
  EXPECT_EQ(r.value(), 12u);
  // Port 0 lets the system choose the sending port, and broadcast must be switched on or the
  // system refuses such destinations.
  EXPECT_EQ(sim.state->bound(), (IpEndpoint{IpAddress::any_v4(), 0}));
  EXPECT_EQ(sim.state->broadcast(), true);
  const std::vector<std::string> one_mac{"255.255.255.255:9", "255.255.255.255:7", "192.168.1.255:9",
                                         "192.168.1.255:7", "10.0.0.255:9", "10.0.0.255:7"};
  std::vector<std::string> both = one_mac;
  // The MAC is the outer loop: all targets get the first MAC's packet before the second MAC
  // starts, which the first and last packets below confirm.
  both.insert(both.end(), one_mac.begin(), one_mac.end());
  EXPECT_EQ(wake_send_texts(sim.state->destinations()), both);
  auto sent = sim.state->sent();
  EXPECT_EQ(sent.front(), magic_packet(kWakeSendMac));
  EXPECT_EQ(sent.back(), magic_packet(other));
}

TEST(WakeSend, FailureTexts) {
  const platform::NetError denied{platform::NetErrorKind::Other, 13, "Permission denied"};
  {
    WakeSendSim sim;
    sim.open_failure = platform::NetError{platform::NetErrorKind::Other, 24, "Too many open files"};
    auto r = send_magic_packets({kWakeSendMac}, {}, sim.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot open a UDP socket: Too many open files");
  }
  {
    WakeSendSim sim;
    // Failing to turn on broadcast ends the call before anything is sent, so the record must be
    // empty.
    sim.prepare = [&](platform::sim::RecordingUdpSocket& s) { s.state()->fail_broadcast(denied); };
    auto r = send_magic_packets({kWakeSendMac}, {}, sim.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot turn on broadcast: Permission denied");
    EXPECT_TRUE(sim.state->sent().empty());
  }
  {
    WakeSendSim sim;
    // One MAC, two broadcasts and two ports make four sends, numbered 0 to 3, and all four fail.
    // The error names the last one, which is port 7 of 10.0.0.255.
    sim.prepare = [](platform::sim::RecordingUdpSocket& s) {
      s.fail_send(0, {platform::NetErrorKind::Other, 101, "Network is unreachable"});
      s.fail_send(1, {platform::NetErrorKind::Other, 101, "Network is unreachable"});
      s.fail_send(2, {platform::NetErrorKind::Other, 1, "Operation not permitted"});
      s.fail_send(3, {platform::NetErrorKind::Other, 13, "Permission denied"});
    };
    auto r = send_magic_packets({kWakeSendMac}, {IpAddress::v4(10, 0, 0, 255)}, sim.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the magic packet did not go out (10.0.0.255:7: Permission denied)");
  }
  {
    // One send through is a success, the other failures only lost datagrams.
    WakeSendSim sim;
    sim.prepare = [&](platform::sim::RecordingUdpSocket& s) { s.fail_send(0, denied); };
    auto r = send_magic_packets({kWakeSendMac}, {}, sim.deps());
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), 1u);
  }
  {
    // Nothing to send is no failure.
    WakeSendSim sim;
    auto r = send_magic_packets({}, {}, sim.deps());
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), 0u);
  }
}

TEST(WakeSend, TaskLogs) {
  core::log::CaptureSink logs;
  WakeSendSim ok;
  wake_task(WakeRequest{{kWakeSendMac}, {}, "den"}, ok.deps());
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "kestrune_app::wake", "wake: sent the magic packet for the server",
                            {{"device", "den"}, {"datagrams", "2"}}))
      << logs.dump();
  WakeSendSim bad;
  bad.open_failure = platform::NetError{platform::NetErrorKind::Other, 24, "Too many open files"};
  wake_task(WakeRequest{{kWakeSendMac}, {}, "den"}, bad.deps());
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, "kestrune_app::wake", "wake: the magic packet failed",
                            {{"device", "den"}, {"error", "cannot open a UDP socket: Too many open files"}}))
      << logs.dump();
}

TEST(WakeSend, LinkFrameSendsOnTheBlockingPool) {
  core::log::CaptureSink logs;
  // Atomic because the socket is opened on a pool thread while this thread reads the count.
  std::atomic<int> opened{0};
  SendDeps deps;
  deps.open = [&](platform::IpFamily f) -> Result<std::unique_ptr<platform::UdpSocket>, platform::NetError> {
    ++opened;
    return std::unique_ptr<platform::UdpSocket>(std::make_unique<platform::sim::RecordingUdpSocket>(f));
  };
  deps.local_broadcasts = [] { return std::vector<std::string>{}; };
  // No MAC that parses: nothing is started and nothing logged.
  on_wake_request(wake_send_json(R"({"type":"wake","macs":["00:00:00:00:00:00"],"broadcasts":["10.0.0.255"]})"), deps);
  on_wake_request(wake_send_json(R"({"type":"wake","macs":"aa:bb:cc:dd:ee:ff","device":"x"})"), deps);
  on_wake_request(wake_send_json(R"({"type":"wake","macs":["aa:bb:cc:dd:ee:ff"],"broadcasts":["10.0.0.255"],"device":"den"})"),
                  deps);
  // The request returns before the sending is done, so the test polls for the log record, for at
  // most 5 seconds. That wait also keeps the local variables the pool thread uses alive until the
  // record is there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (logs.of_target("kestrune_app::wake").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The two frames without a MAC never reached the pool.
  EXPECT_EQ(opened.load(), 1);
  const auto records = logs.of_target("kestrune_app::wake");
  ASSERT_EQ(records.size(), 1u) << logs.dump();
  EXPECT_EQ(records[0].message, "wake: sent the magic packet for the server");
  EXPECT_EQ(records[0].field("device"), "den");
  EXPECT_EQ(records[0].field("datagrams"), "4");
}

// ---- The real sender in a network namespace made for the test ----

struct WakeSendSeen {
  std::string destination;
  Bytes payload;
};

// On a thread of its own (a network namespace belongs to the thread that
// made it, and to the children it starts): a veth pair, one end
// 192.168.77.1/24 carrying the default route, the other end read raw.
class WakeSendNamespace {
 public:
  static constexpr const char* kSkip =
      "user namespaces are not available here: wake-on-LAN is not tested outside loopback";

  // Runs `body` inside; false when the namespace could not be made.
  static bool run(const std::function<void(int watch_fd)>& body, std::string& why) {
    // Written on the new thread and read after the join, so it needs no lock; the same holds for
    // why.
    bool made = false;
    std::thread t([&] {
      // Moves just this thread to a new, empty network, and fails when the process lacks the right
      // to do so. The rest of the test program keeps its network.
      if (::unshare(CLONE_NEWNET) != 0) {
        why = std::strerror(errno);
        return;
      }
      const char* setup =
          "timeout 10 sh -ec 'ip link set lo up; ip link add wk0 type veth peer name wk1; "
          "ip addr add 192.168.77.1/24 dev wk0; ip link set wk0 up; ip link set wk1 up; "
          "ip route add default dev wk0' >/dev/null 2>&1";
      if (std::system(setup) != 0) {
        why = "ip could not set up the veth pair";
        return;
      }
      // With SOCK_DGRAM a packet socket removes the link header, so what is read starts with the
      // IP header.
      int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      if (fd < 0) {
        why = std::string("no packet socket: ") + std::strerror(errno);
        return;
      }
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      // Bound to wk1, the socket sees just what has crossed the cable. The name is looked up on
      // this thread because wk1 exists in its namespace alone; index 0 means there is no such
      // interface, and binding to 0 would watch all of them.
      at.sll_ifindex = static_cast<int>(::if_nametoindex("wk1"));
      if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        why = "cannot watch the far end";
        ::close(fd);
        return;
      }
      // Set before the body runs, so a failed check inside the body stays a failure and is not
      // taken for a namespace that could not be made.
      made = true;
      body(fd);
      ::close(fd);
    });
    t.join();
    return made;
  }

  // UDP datagrams seen within the wait after the sends ended.
  static std::vector<WakeSendSeen> read(int fd, std::chrono::milliseconds quiet) {
    std::vector<WakeSendSeen> out;
    std::uint8_t buf[2048];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The wait starts anew after each packet, so reading ends once nothing has come for the
      // quiet time, not after a fixed total. An error ends it too.
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      // The header length is counted in 32-bit words: the usual 5 means 20 bytes, and options make
      // it longer. The UDP header is therefore found by this value and not by the size of the
      // struct.
      const std::size_t ihl = ip->ihl * 4u;
      // Other traffic on the cable is passed over, as is a packet too short to hold a UDP header.
      if (ip->protocol != IPPROTO_UDP || static_cast<std::size_t>(n) < ihl + sizeof(udphdr)) continue;
      const auto* udp = reinterpret_cast<const udphdr*>(buf + ihl);
      char addr[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &ip->daddr, addr, sizeof addr);
      // The payload runs from behind both headers to the end of what was received: with a 20-byte
      // IP header it starts at byte 28.
      out.push_back({std::string(addr) + ":" + std::to_string(ntohs(udp->dest)),
                     Bytes(buf + ihl + sizeof(udphdr), buf + n)});
    }
    return out;
  }
};

TEST(WakeSendReal, DatagramsOnTheWire) {
  struct Case {
    std::string name;
    std::vector<Mac> macs;
    std::vector<IpAddress> broadcasts;
    std::vector<std::string> local;
    std::map<std::string, int> per_destination;  // datagrams per destination
  };
  const Mac second{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Case cases[] = {
      {"one MAC, none given, the namespace's own broadcast known", {kWakeSendMac}, {}, {"192.168.77.255"},
       {{"255.255.255.255:9", 1}, {"255.255.255.255:7", 1}, {"192.168.77.255:9", 1}, {"192.168.77.255:7", 1}}},
      {"given twice and known locally: once per MAC and port", {kWakeSendMac, second},
       {IpAddress::v4(192, 168, 77, 255), IpAddress::v4(192, 168, 77, 255)}, {"192.168.77.255"},
       {{"255.255.255.255:9", 2}, {"255.255.255.255:7", 2}, {"192.168.77.255:9", 2}, {"192.168.77.255:7", 2}}},
  };
  std::string why;
  bool made = WakeSendNamespace::run(
      [&](int fd) {
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          SendDeps deps = system_send_deps();
          // The socket stays the system's own, but the local broadcasts come from the case, so the
          // expected counts do not depend on an interface lookup.
          deps.local_broadcasts = [&] { return c.local; };
          auto r = send_magic_packets(c.macs, c.broadcasts, deps);
          ASSERT_TRUE(r) << r.error();
          // Reading until the cable is quiet also empties the socket, so datagrams of one case are
          // not counted in the next.
          const auto seen = WakeSendNamespace::read(fd, std::chrono::milliseconds(300));
          std::map<std::string, int> got;
          std::size_t sum = 0;
          for (const auto& s : seen) {
            ++got[s.destination];
            ++sum;
            ASSERT_EQ(s.payload.size(), kMagicPacketSize);
            bool known = false;
            for (const auto& m : c.macs) known = known || s.payload == magic_packet(m);
            EXPECT_TRUE(known);
          }
          EXPECT_EQ(got, c.per_destination);
          // The sender's own count must match what arrived, not just what it tried to send.
          EXPECT_EQ(r.value(), sum);
          std::size_t b = c.per_destination.size() / 2 - 1;
          EXPECT_EQ(sum, c.macs.size() * (b + 1) * 2);
        }
      },
      why);
  // A machine that does not allow the namespace gets a skip with the reason, since nothing about
  // the sender was tested there.
  if (!made) GTEST_SKIP() << WakeSendNamespace::kSkip << " (" << why << ")";
}

}  // namespace
}  // namespace kestrune::app::wake
