// Where the relay is, which LAN addresses the beacon joins on, and the
// node's bound address.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/online_net.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app {
namespace {

namespace conn = core::connection;
using conn::SocketAddress;
using namespace std::chrono_literals;

class OnlineNet : public ::testing::Test {
 protected:
  // Stops the runtime before the fixture's members go, also after a test that failed or timed out.
  void TearDown() override { rt_.shutdown(); }

  template <class T>
  T run(core::runtime::Task<T> task) {
    // The spawned coroutine shares ownership of the promise. If run gives up after 10 s, a task
    // that ends later still has a valid promise to fill.
    auto done = std::make_shared<std::promise<T>>();
    auto f = done->get_future();
    boost::asio::co_spawn(
        core::runtime::executor(rt_),
        [done, t = std::move(task)]() mutable -> core::runtime::Task<void> { done->set_value(co_await std::move(t)); },
        boost::asio::detached);
    // Throwing turns a stuck task into a failed test instead of blocking in get().
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return f.get();
  }

  Result<SocketAddress, std::string> resolve(std::string relay, util::RelayResolver resolver) {
    return run(util::resolve_relay(std::move(relay), std::move(resolver)));
  }

  core::runtime::Runtime rt_{2, 1};
};

platform::IpEndpoint v4(std::uint8_t last, std::uint16_t port) {
  return *platform::IpEndpoint::parse("10.0.0." + std::to_string(last) + ":" + std::to_string(port));
}
platform::IpEndpoint v6(std::uint16_t port) { return *platform::IpEndpoint::parse("[2001:db8::5]:" + std::to_string(port)); }

// Records what was asked and answers from a fixed list.
struct FakeResolver {
  explicit FakeResolver(Result<std::vector<platform::IpEndpoint>, std::string> a) : answer(std::move(a)) {}
  // Shared with the callables from fn(), so the test can still read the questions after the
  // resolver was moved into the task.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  Result<std::vector<platform::IpEndpoint>, std::string> answer;
  util::RelayResolver fn() {
    return [asked = asked, answer = answer](std::string_view host, std::uint16_t port)
               -> Result<std::vector<platform::IpEndpoint>, std::string> {
      asked->push_back(std::string(host) + "|" + std::to_string(port));
      if (!answer) return kestrune::err(answer.error());
      auto out = answer.value();
      // The requested port is written over the listed one. The cases can therefore list addresses
      // with port 0, and the port in the result shows what was passed to the resolver.
      for (auto& e : out) e.port = port;
      return out;
    };
  }
};

TEST_F(OnlineNet, RelayLiteralsNeedNoResolver) {
  struct Case {
    std::string relay;
    std::string expected;
  };
  // An address without a port gets 21116. IPv6 literals are written in brackets, which separate
  // the address from the port.
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:21116"},
      {"127.0.0.1:4000", "127.0.0.1:4000"},
      {"[::1]:7", "[::1]:7"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
  };
  for (const auto& c : cases) {
    // The fake answers with a failure, so a literal that did reach the resolver would fail the
    // case as well as appear in asked.
    FakeResolver fake(kestrune::err(std::string("must not be asked")));
    auto r = resolve(c.relay, fake.fn());
    ASSERT_TRUE(r.ok()) << c.relay << ": " << r.error();
    EXPECT_EQ(r.value().to_string(), c.expected) << c.relay;
    EXPECT_TRUE(fake.asked->empty()) << c.relay;
  }
}

TEST_F(OnlineNet, RelayNamesGoThroughTheResolver) {
  using Answer = Result<std::vector<platform::IpEndpoint>, std::string>;
  struct Case {
    std::string relay;
    Answer answer;
    std::string asked;     // host|port, empty when never asked
    std::string expected;  // address text, or the failure text
    bool ok;
  };
  // A failure text is this prefix plus the relay exactly as it was given, port included. The
  // resolver's own message is left out: the "Name or service not known" case expects the prefix
  // and relay.test:5 alone.
  const std::string fail = std::string(i18n::tr(util::kRelayResolveKey)) + ": ";
  // The first IPv4 address wins, even behind an IPv6 one: [v6, .4, .5] gives 10.0.0.4. An IPv6
  // address is used when there is no IPv4. Port 99999 is above 65535, and it fails without a
  // question to the resolver, as do an empty port and an empty host.
  const std::vector<Case> cases = {
      {"relay.test", Answer(std::vector{v4(9, 0)}), "relay.test|21116", "10.0.0.9:21116", true},
      {"relay.test:900", Answer(std::vector{v6(0), v4(4, 0), v4(5, 0)}), "relay.test|900", "10.0.0.4:900", true},
      {"relay.test:901", Answer(std::vector{v6(0)}), "relay.test|901", "[2001:db8::5]:901", true},
      {"relay.test", Answer(std::vector<platform::IpEndpoint>{}), "relay.test|21116", fail + "relay.test", false},
      {"relay.test:5", Answer(kestrune::err(std::string("Name or service not known"))), "relay.test|5",
       fail + "relay.test:5", false},
      {"relay.test:99999", Answer(std::vector{v4(9, 0)}), "", fail + "relay.test:99999", false},
      {"relay.test:", Answer(std::vector{v4(9, 0)}), "", fail + "relay.test:", false},
      {":21116", Answer(std::vector{v4(9, 0)}), "", fail + ":21116", false},
  };
  for (const auto& c : cases) {
    FakeResolver fake(c.answer);
    auto r = resolve(c.relay, fake.fn());
    if (c.asked.empty()) {
      EXPECT_TRUE(fake.asked->empty()) << c.relay;
    } else {
      EXPECT_EQ(*fake.asked, std::vector<std::string>{c.asked}) << c.relay;
    }
    ASSERT_EQ(r.ok(), c.ok) << c.relay;
    EXPECT_EQ(c.ok ? r.value().to_string() : r.error(), c.expected) << c.relay;
  }
  // Pins the wording itself; the cases above build their expectation from the same translation and
  // would not notice a changed text.
  EXPECT_EQ(fail, "Could not resolve the relay server: ");
}

TEST_F(OnlineNet, RelayThroughTheSystemResolver) {
  // An empty resolver selects the system's own. Machines differ in which loopback address
  // localhost gives, so both families are accepted.
  auto r = resolve("localhost:4567", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().port, 4567);
  EXPECT_TRUE(r.value().to_string() == "127.0.0.1:4567" || r.value().to_string() == "[::1]:4567")
      << r.value().to_string();
}

TEST(OnlineNetLan, LeavesOutLoopbackAndLinkLocalKeepingOrder) {
  auto iface = [](std::array<std::uint8_t, 4> a) { return platform::InterfaceAddress{"if", a, {255, 255, 255, 0}}; };
  const std::vector<platform::InterfaceAddress> list = {
      iface({192, 168, 1, 20}), iface({127, 0, 0, 1}),   iface({169, 254, 3, 4}), iface({10, 0, 0, 2}),
      iface({127, 9, 9, 9}),    iface({169, 253, 1, 1}), iface({170, 254, 1, 1}),
  };
  using A = std::array<std::uint8_t, 4>;
  const std::vector<A> expected = {A{192, 168, 1, 20}, A{10, 0, 0, 2}, A{169, 253, 1, 1}, A{170, 254, 1, 1}};
  EXPECT_EQ(host::lan_ipv4_addresses(list), expected);
  // std::nullopt stands for a missing interface list and gives no addresses, while the call
  // without an argument below uses this machine's interfaces.
  EXPECT_TRUE(host::lan_ipv4_addresses(std::nullopt).empty());
  // This machine's list: whatever it holds, never loopback or link-local.
  for (const auto& a : host::lan_ipv4_addresses()) {
    EXPECT_NE(a[0], 127);
    EXPECT_FALSE(a[0] == 169 && a[1] == 254);
  }
}

TEST_F(OnlineNet, NodeLocalAddrIsTheBoundSocket) {
  core::crypto::X25519Key secret;
  secret.fill(0x33);
  const auto pub = core::crypto::x25519_public(secret);
  conn::NodeIdentity id{};
  // The identity holds the secret key in its first 32 bytes and the public key after it. The
  // public half is computed from the secret, so the two belong together.
  std::copy(secret.begin(), secret.end(), id.begin());
  std::copy(pub.begin(), pub.end(), id.begin() + 32);
  // Binding to port 0 lets the system choose the port.
  auto node = conn::Node::bind("online-net-test", {}, SocketAddress::loopback_v4(0), SocketAddress::loopback_v4(9), id,
                               conn::NetworkMode::Auto, conn::NodeContext{.runtime = &rt_});
  ASSERT_TRUE(node.ok()) << node.error().message();
  const auto addr = host::node_local_addr(*node.value());
  // A port of 0 would mean that the requested address was returned instead of the one the socket
  // really got.
  EXPECT_NE(addr.port, 0);
  EXPECT_EQ(addr, SocketAddress::loopback_v4(addr.port));
}

}  // namespace
}  // namespace kestrune::app
