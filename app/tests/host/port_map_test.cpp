// The host's port mapping setting and slot, with AppState, a real node on
// loopback and a stand-in PCP gateway on 127.0.0.1 that every started task
// is pointed at.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/account/account.hpp"
#include "app/commands/shell_commands.hpp"
#include "app/host/port_map.hpp"
#include "app/netwatch/netwatch.hpp"
#include "app/shell/bridge.hpp"
#include "app/state/app_state.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
namespace pm = core::portmap;

// A PCP gateway on 127.0.0.1 that grants every request as 192.0.2.10:40000.
class PortMapTestGateway {
 public:
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads the choice back into
  // port_. The thread starts last because run() uses the bound socket and its receive timeout.
  PortMapTestGateway() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A blocked recvfrom returns after 50 ms, so run() gets to look at stop_ again. Without the
    // timeout the join in the destructor would wait forever on an idle socket.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
  }
  ~PortMapTestGateway() {
    // The order matters: run() uses fd_ until it has seen stop_, so the socket may be closed only
    // after the join.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The lifetimes of the requests seen, in order.
  std::vector<std::uint32_t> lifetimes() {
    std::scoped_lock l(mu_);
    return lifetimes_;
  }

 private:
  void run() {
    while (!stop_) {
      std::uint8_t buf[1100];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A PCP MAP request without options is 60 bytes: a 24-byte header and 36 bytes of MAP data.
      // A timeout returns -1 and takes the same way back to the check of stop_.
      if (n != 60) continue;
      {
        std::scoped_lock l(mu_);
        // The requested lifetime is the big-endian word at offset 4. It is recorded before the
        // reply goes out, so a client that has its answer finds its request in lifetimes(). A
        // lifetime of 0 asks for a deletion.
        lifetimes_.push_back(load_be<std::uint32_t>(buf + 4));
      }
      std::uint8_t out[60]{};
      // The buffer starts zeroed, so the result code at byte 3 says success. Byte 0 is the
      // protocol version, and 0x81 is the response bit 0x80 with the MAP opcode 1.
      out[0] = 2;
      out[1] = 0x81;
      // The lifetime is granted as asked, so a deletion is confirmed with 0. The 12-byte nonce and
      // the internal port are copied back too, since a client matches a reply to its request by
      // them; 17 is UDP.
      std::memcpy(out + 4, buf + 4, 4);
      std::memcpy(out + 24, buf + 24, 12);
      out[36] = 17;
      std::memcpy(out + 40, buf + 40, 2);
      store_be<std::uint16_t>(out + 42, 40000);
      // The external address fills the last 16 bytes, 44 to 59, as an IPv4-mapped IPv6 address:
      // ten zero bytes, two of 0xFF, then 192.0.2.10.
      out[54] = 0xFF, out[55] = 0xFF, out[56] = 192, out[57] = 0, out[58] = 2, out[59] = 10;
      ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::uint32_t> lifetimes_;
  std::thread thread_;
};

// Polls every 5 ms for up to 5 s. The predicate is asked once more after the deadline, so a
// condition that came true during the last sleep still counts.
bool port_map_test_wait(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class HostPortMap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup reads vars at each call, so a test can change the environment after SetUp. A
    // missing name gives nullopt, while a name set to an empty string gives an empty value;
    // EnabledTable needs that difference.
    app.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    st = state::AppState::create(app.env);
    // Each task start goes through this lambda, which makes started an exact count of starts. It
    // points the task at the gateway's port and reports no LAN address.
    host::port_map::set_starter([this](std::shared_ptr<core::connection::Node> n) {
      ++started;
      pm::MapOptions o;
      o.gateway = platform::SocketAddress::loopback_v4(gw.port());
      o.lan_address = [](const core::connection::Node&) { return std::optional<pm::Ipv4>(); };
      return pm::start_with(std::move(n), std::move(o), core::runtime::executor());
    });
  }
  void TearDown() override {
    // The task is stopped while gw still runs to answer it. The starter captures this fixture, so
    // it has to be replaced before the fixture is destroyed.
    run(host::port_map::stop(st));
    host::port_map::set_starter({});
  }
  std::shared_ptr<core::connection::Node> make_node() {
    // The secret is a fixed pattern, so each node made here has the same identity. The identity
    // holds the secret in its first 32 bytes and the public key derived from it in the rest.
    core::crypto::X25519Key secret;
    secret.fill(7);
    const auto pub = core::crypto::x25519_public(secret);
    core::connection::NodeIdentity id{};
    std::copy(secret.begin(), secret.end(), id.begin());
    std::copy(pub.begin(), pub.end(), id.begin() + 32);
    auto n = core::connection::Node::bind("port-map-test", {}, platform::SocketAddress::loopback_v4(0),
                                          platform::SocketAddress::loopback_v4(9), id,
                                          core::connection::NetworkMode::Auto);
    if (!n) throw std::runtime_error("bind failed");
    return n.value();
  }
  // Runs a coroutine on the shared executor and blocks the test thread until it is done. get()
  // also rethrows an exception that left the coroutine, which then fails the test.
  void run(core::runtime::Task<> t) {
    boost::asio::co_spawn(core::runtime::executor(), std::move(t), boost::asio::use_future).get();
  }
  void set(bool mapping, core::config::NetworkMode mode) {
    st->settings->with([&](core::config::Config& c) {
      c.port_mapping = mapping;
      c.network_mode = mode;
    });
  }
  // Tells whether the slot has a handle, which is the case as soon as a task was started. A
  // granted mapping shows later, through status(), so tests wait for that one separately.
  bool holds() {
    return st->port_map_slot->with([](const std::optional<pm::PortMapHandle>& h) { return h.has_value(); });
  }

  // Members are destroyed in reverse order, so the gateway outlives the state and the handles that
  // state may still own.
  PortMapTestGateway gw;
  std::map<std::string, std::string> vars;
  shell::AppHandle app;
  std::shared_ptr<state::AppState> st;
  std::atomic<int> started{0};
};

// Only the exact text "0" in the variable switches mapping off; "00", "0 ", "false", an empty
// value and bytes that are not UTF-8 leave it on. The variable cannot switch on what the setting
// has off: false with "1" stays false. RelayOnly wins over a setting that is on.
TEST_F(HostPortMap, EnabledTable) {
  using core::config::NetworkMode;
  struct Case {
    bool mapping;
    NetworkMode mode;
    std::optional<std::string> env;
    bool want;
  };
  const Case cases[] = {
      {true, NetworkMode::Auto, std::nullopt, true},    {true, NetworkMode::Auto, "0", false},
      {true, NetworkMode::Auto, "1", true},             {true, NetworkMode::Auto, "00", true},
      {true, NetworkMode::Auto, "", true},              {true, NetworkMode::Auto, "0 ", true},
      {true, NetworkMode::Auto, "\xff\xfe", true},      {true, NetworkMode::Auto, "false", true},
      {true, NetworkMode::RelayOnly, std::nullopt, false}, {true, NetworkMode::P2pOnly, std::nullopt, true},
      {false, NetworkMode::Auto, std::nullopt, false},  {false, NetworkMode::P2pOnly, "1", false},
  };
  for (const auto& c : cases) {
    vars.clear();
    // The key is added only when the case has a value, so nullopt tests a variable that is unset
    // and "" one that is set but empty.
    if (c.env) vars[std::string(host::port_map::kPortMapEnv)] = *c.env;
    set(c.mapping, c.mode);
    EXPECT_EQ(host::port_map::enabled(*st, app.env), c.want)
        << c.mapping << " " << int(c.mode) << " " << (c.env ? *c.env : "unset");
  }
}

TEST_F(HostPortMap, ApplyMapsAndSwitchingOffDeletesBeforeAnswering) {
  auto node = make_node();
  host::port_map::apply_setting(app, st, node);
  ASSERT_TRUE(holds());
  ASSERT_TRUE(port_map_test_wait([&] { return host::port_map::status(*st).has_value(); }));
  EXPECT_EQ(pm::status_json(host::port_map::status(*st)), R"({"method":"pcp","external":"192.0.2.10:40000"})");
  EXPECT_EQ(host::port_map::network_change_tasks_started(), 1);

  // An unrelated change leaves the task alone.
  st->settings->with([](core::config::Config& c) { c.device_name = "other"; });
  // sync_with_config takes the node from the state, so the node has to be stored there first.
  // Without it the call would take the host for offline.
  st->node->with([&](std::shared_ptr<core::connection::Node>& n) { n = node; });
  run(host::port_map::sync_with_config(app, st));
  EXPECT_TRUE(holds());
  EXPECT_EQ(started.load(), 1);

  set(false, core::config::NetworkMode::Auto);
  run(host::port_map::sync_with_config(app, st));
  // Nothing is polled from here on: the empty slot, the deletion at the gateway and the missing
  // status must all be in place when sync_with_config returns.
  EXPECT_FALSE(holds());
  EXPECT_EQ(gw.lifetimes(), (std::vector<std::uint32_t>{7200, 0}));  // the delete came before the answer
  EXPECT_EQ(host::port_map::status(*st), std::nullopt);
  st->node->with([](std::shared_ptr<core::connection::Node>& n) { n.reset(); });
}

// Covers two separate reasons for not starting: the setting is on but there is no node, and there
// is a node but the variable is "0". The count of starts at the end covers both.
TEST_F(HostPortMap, OnWhileOfflineStartsNothingAndDisabledApplyStartsNothing) {
  set(true, core::config::NetworkMode::Auto);
  run(host::port_map::sync_with_config(app, st));  // offline: no node
  EXPECT_FALSE(holds());
  vars[std::string(host::port_map::kPortMapEnv)] = "0";
  auto node = make_node();
  host::port_map::apply_setting(app, st, node);
  EXPECT_FALSE(holds());
  EXPECT_EQ(started.load(), 0);
}

TEST_F(HostPortMap, ApplyAgainCancelsTheOldTaskWithoutADeletion) {
  auto node = make_node();
  host::port_map::apply_setting(app, st, node);
  ASSERT_TRUE(port_map_test_wait([&] { return host::port_map::status(*st).has_value(); }));
  auto second = make_node();
  host::port_map::apply_setting(app, st, second);
  ASSERT_TRUE(port_map_test_wait([&] { return gw.lifetimes().size() == 2; }));
  // Gives a deletion sent by the replaced task time to arrive. Without the pause the next check
  // could pass before an unwanted 0 got to the gateway.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gw.lifetimes(), (std::vector<std::uint32_t>{7200, 7200}));
  EXPECT_EQ(host::port_map::network_change_tasks_started(), 1);
  run(host::port_map::stop(st));
  // Two tasks were started but just one deletion follows, the one for the task that held the slot
  // when stop ran.
  EXPECT_EQ(gw.lifetimes(), (std::vector<std::uint32_t>{7200, 7200, 0}));
  EXPECT_FALSE(holds());
}

// A task that holds its mapping waits for the renewal; a change of the local
// address gives it a new attempt at once.
TEST_F(HostPortMap, ANetworkChangeGivesTheTaskAnAttemptAtOnce) {
  std::atomic<int> last_octet{10};
  netwatch::Watcher watcher([&] { return std::optional(platform::IpAddress::v4(192, 0, 2, last_octet.load())); });
  watcher.measure_once();
  auto node = make_node();
  host::port_map::apply_setting(app, st, node);
  ASSERT_TRUE(port_map_test_wait([&] { return host::port_map::status(*st).has_value(); }));
  // Lets any stray extra request show up, so that the second one seen later can only come from the
  // address change.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(gw.lifetimes().size(), 1u);

  // Changes the address, then waits on the executor without blocking it until the gateway has a
  // second request. It gives up after 5 s, which also bounds the race below when no request comes.
  auto change_and_wait = [&]() -> core::runtime::Task<> {
    last_octet = 11;
    EXPECT_TRUE(watcher.measure_once());
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (gw.lifetimes().size() < 2 && std::chrono::steady_clock::now() < end)
      co_await core::runtime::system_clock().sleep_for(5ms);
  };
  run([&]() -> core::runtime::Task<> {
    co_await core::runtime::race(host::port_map::refresh_on_changes(*st, watcher.subscribe()), change_and_wait());
  }());
  // The second request asks for 7200 again, so the mapping was requested anew without being
  // deleted first.
  EXPECT_EQ(gw.lifetimes(), (std::vector<std::uint32_t>{7200, 7200}));
}

// Through the application's own command layer: a stored set_config starts or
// ends the mapping before it answers, and port_mapping_status reports it.
TEST_F(HostPortMap, TheAppCommandsSwitchTheMappingAndReportIt) {
  vars["KESTRUNE_HOME"] = testing::test_dir().string();
  state::StateManager states;
  states.manage(st);
  states.manage(std::make_shared<account::Account>(app.env));
  app.states = &states;
  const shell::Dispatcher dispatch = commands::make_shell_dispatcher(app);
  auto call = [&](const std::string& command, const std::string& args) -> shell::CommandResult {
    // The promise is shared with the callback, so an answer that arrives after the 10 s wait was
    // given up still has a valid object to write to.
    auto done = std::make_shared<std::promise<shell::CommandResult>>();
    auto answer = done->get_future();
    shell::Call c;
    c.label = "main";
    c.command = command;
    c.args = core::json::Value::parse(args).value();
    c.args_text = args;
    dispatch(std::move(c), [done](shell::CommandResult r) { done->set_value(std::move(r)); });
    if (answer.wait_for(10s) != std::future_status::ready) throw std::runtime_error(command + " was not answered");
    return answer.get();
  };
  // Reads the whole configuration, changes one field and stores it back, so the other settings
  // keep their values. The ASSERT leaves only this lambda and not the test, which is why callers
  // check the effect themselves.
  auto set_mapping = [&](bool on) {
    auto got = call("get_config", "{}");
    EXPECT_TRUE(got.ok()) << got.error().to_text();
    auto record = std::move(got).value();
    core::json::Value* mapping = record.find("port_mapping");
    ASSERT_NE(mapping, nullptr);
    *mapping = core::json::Value(on);
    auto stored = call("set_config", R"({"config":)" + record.to_text() + "}");
    EXPECT_TRUE(stored.ok()) << stored.error().to_text();
  };
  auto status_text = [&] {
    auto s = call("port_mapping_status", "{}");
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value().to_text() : std::string("refused");
  };

  set(false, core::config::NetworkMode::Auto);
  auto node = make_node();
  st->node->with([&](std::shared_ptr<core::connection::Node>& n) { n = node; });
  EXPECT_EQ(status_text(), "null");

  set_mapping(true);
  EXPECT_TRUE(holds());
  // set_config answers once the task is in the slot, but the gateway's grant comes later, so the
  // status is polled until it is no longer "null".
  ASSERT_TRUE(port_map_test_wait([&] { return status_text() != "null"; }));
  EXPECT_EQ(status_text(), R"({"method":"pcp","external":"192.0.2.10:40000"})");

  set_mapping(false);
  EXPECT_FALSE(holds());
  EXPECT_EQ(gw.lifetimes(), (std::vector<std::uint32_t>{7200, 0}));  // deleted before set_config answered
  EXPECT_EQ(status_text(), "null");
  EXPECT_EQ(started.load(), 1);
  st->node->with([](std::shared_ptr<core::connection::Node>& n) { n.reset(); });
}

}  // namespace
}  // namespace kestrune::app
