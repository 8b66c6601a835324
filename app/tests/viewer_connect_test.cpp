// The viewer's connect to a target: the text to an address table, and real
// connects between two nodes registered with the relay stand-in on
// 127.0.0.1 (pins, the account's device keys from the account stand-in, the
// network modes and the LAN fast path over a table the test writes).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "account/account_support.hpp"
#include "app/account/account.hpp"
#include "app/account/api/client.hpp"
#include "app/account/request.hpp"
#include "app/commands/connect_command.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/host_keys/device_key_cache.hpp"
#include "app/i18n/tr.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/connect_lan.hpp"
#include "app/viewer/connect_target.hpp"
#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/fs/file_lock.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/known_peers/known_peers.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "tools/relay_standin/relay_standin.hpp"

namespace kestrune::app::viewer {
namespace {

namespace asio = boost::asio;
namespace conn = core::connection;
namespace relay = tools::relay_standin;
using conn::Node;
using conn::SocketAddress;
using core::config::NetworkMode;
using core::log::Level;
using namespace std::chrono_literals;

// The id the relay gives to the first node that registers, which start() makes the host. Nine
// digits, so it is displayed as 123 456 789.
constexpr std::uint32_t kHostId = 123456789;
// The relay name that pins are filed under. The pin checks must use the same name as the connect,
// or they look in the wrong entry. The nodes do not dial it; they get relay_addr().
constexpr std::string_view kRelaySetting = "relay.test";

// Answers each name from a fixed table; anything else fails like the system resolver.
Resolver table_resolver() {
  return [](std::string_view host, std::uint16_t port) -> Result<std::vector<platform::IpEndpoint>, std::string> {
    if (host == "host.example") {
      return std::vector<platform::IpEndpoint>{{*platform::IpAddress::parse("2001:db8::5"), port},
                                               {platform::IpAddress::v4(192, 0, 2, 7), port},
                                               {platform::IpAddress::v4(192, 0, 2, 8), port}};
    }
    if (host == "six.example") return std::vector<platform::IpEndpoint>{{*platform::IpAddress::parse("2001:db8::6"), port}};
    return kestrune::err(std::string("Name or service not known"));
  };
}

// Hands back a fixed peer list in the given order and counts the calls, so a test can tell a table
// that was never consulted from one whose entries were passed over.
class FakeDiscovery : public LanDiscovery {
 public:
  explicit FakeDiscovery(std::vector<LanPeer> peers) : peers_(std::move(peers)) {}
  core::runtime::Task<std::vector<LanPeer>> lookup() override {
    ++lookups;
    co_return peers_;
  }
  // Atomic because the lookup may run on a runtime thread while the test reads the count from its
  // own.
  std::atomic<int> lookups{0};

 private:
  std::vector<LanPeer> peers_;
};

class ViewerConnect : public account::testing::StandinFixture {
 protected:
  void SetUp() override {
    StandinFixture::SetUp();
    env_ = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "home").string()},
                                 {std::string(account::api::kAccountCaFileEnv), standin_->ca_path().string()}});
    states_.manage(state::AppState::create(env_));
    states_.manage(std::make_shared<account::api::ClientSlot>(env_));
    account::manage(states_, env_);
    app_.states = &states_;
    app_.env = env_;
    // The device-key cache is reached without a handle and so outlives the fixture. It is cleared
    // here and again in TearDown, or a key listed for one test could become the expected key of
    // the next.
    host_keys::forget();
    silent_.open(asio::ip::udp::v4());
    // Port 0 lets the system pick a free port. Nothing reads this socket, so an attempt against it
    // gets no answer, and whatever was sent stays queued for silent_got_datagram().
    silent_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  // The nodes are released before the relay they registered with stops, and the base is torn down
  // last because the nodes run on its runtime.
  void TearDown() override {
    host_keys::forget();
    viewer_.reset();
    host_.reset();
    if (relay_) relay_->stop();
    StandinFixture::TearDown();
  }

  void start_relay() {
    relay::Options options;
    // Ids are handed out from this one on, which is why the order of registration decides who
    // becomes kHostId.
    options.script.first_id = kHostId;
    auto made = relay::RelayStandin::create(std::move(options));
    ASSERT_TRUE(made.ok()) << made.error();
    relay_ = std::move(made).value();
    relay_->start();
  }
  // Without a relay the nodes are pointed at the silent socket: binding still works, and anything
  // a node sends to its relay shows up there.
  SocketAddress relay_addr() const {
    return relay_ ? SocketAddress::loopback_v4(relay_->port()) : silent_addr();
  }
  SocketAddress silent_addr() const { return SocketAddress::loopback_v4(silent_.local_endpoint().port()); }

  // Binds a node on a free loopback port with a key pair derived from the seed, so the same seed
  // gives the same public key in every run. The relay address is read here, so a relay must be
  // started before the bind to be used.
  std::shared_ptr<Node> bind(std::uint8_t seed, conn::NetworkMode mode) {
    core::crypto::X25519Key secret;
    secret.fill(seed);
    const auto pub = core::crypto::x25519_public(secret);
    conn::NodeIdentity id{};
    // The identity holds the secret key in its first 32 bytes and the matching public key from
    // byte 32 on.
    std::copy(secret.begin(), secret.end(), id.begin());
    std::copy(pub.begin(), pub.end(), id.begin() + 32);
    auto node = Node::bind("connect-test", {}, SocketAddress::loopback_v4(0), relay_addr(), id, mode,
                           conn::NodeContext{.runtime = &rt_});
    // Throws instead of using ASSERT, which can only be used in functions that return void.
    if (!node) throw std::runtime_error("bind failed: " + node.error().message());
    return node.value();
  }
  // The host registers first and so gets kHostId; the viewer registers too
  // unless told not to.
  void start(conn::NetworkMode viewer_mode = conn::NetworkMode::Auto,
             conn::NetworkMode host_mode = conn::NetworkMode::Auto, bool register_viewer = true) {
    // The relay has to come first, since bind() falls back to the silent socket while there is
    // none.
    start_relay();
    host_ = bind(0x21, host_mode);
    auto h = run(host_->register_with_relay());
    ASSERT_TRUE(h.ok());
    // Later checks look up pins and LAN entries under kHostId, so a host with any other id would
    // make them meaningless.
    ASSERT_EQ(h.value(), kHostId);
    viewer_ = bind(0x42, viewer_mode);
    if (register_viewer) {
      ASSERT_TRUE(run(viewer_->register_with_relay()).ok());
    }
  }

  std::filesystem::path pins() const { return *core::fs::config_dir(env_); }
  // Puts a pin in place as if an earlier connect had saved it; it must be written before connect()
  // to have a say in the expected key.
  void pin(const proto::PublicKey& key) { core::known_peers::save(pins(), kRelaySetting, kHostId, key, true); }
  // A key that neither node holds: 0x77 in every byte, while the nodes' public keys are derived
  // from the seeds 0x21 and 0x42.
  proto::PublicKey other_key() const {
    proto::PublicKey k{};
    k.fill(0x77);
    return k;
  }

  // Runs the whole connect routine and waits for its result; viewer_ must be bound by then. The
  // mode given here is separate from the one the node was bound with, so a test of a network mode
  // sets both. Names go through the fixed table, never through real DNS.
  Result<ConnectedTarget, std::string> connect(std::string target, NetworkMode mode = NetworkMode::Auto,
                                               std::shared_ptr<LanDiscovery> discovery = nullptr) {
    return run(connect_to_target(std::move(target), std::string(kRelaySetting), std::move(discovery), app_, viewer_,
                                 mode, ConnectOptions{table_resolver(), nullptr}));
  }
  std::optional<SocketAddress> resolve(std::string_view text) { return run(resolve_target(text, table_resolver())); }

  // Makes the account look signed in, with kHostId listed under the given key. Without a pin, that
  // key becomes the one the host has to prove.
  void sign_in_with_listed_key(const proto::PublicKey& key) {
    std::string hex;
    for (auto b : key) {
      static constexpr char kHex[] = "0123456789abcdef";
      // High half first, in lower case: the byte 0x2f becomes "2f".
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    const std::string devices = R"({"devices":[{"relay_id":")" + std::to_string(kHostId) +
                                R"(","online":true,"public_key":")" + hex + R"(","protocol":6}]})";
    standin_->update_script([&](tools::account_standin::Script& s) {
      // The organisation list answers 404, so the only listed key is the one from the personal
      // list.
      s.answers = {
          tools::account_standin::ScriptedAnswer{{"GET", "/v1/devices"}, 0, 200, {"application/json", devices}},
          tools::account_standin::ScriptedAnswer{{"GET", "/v1/orgs/devices"}, 0, 404, {}}};
    });
    account::state(app_).with([&](account::Account::Fields& f) {
      f.file.server = standin_->base_url();
      f.file.token = "tok";
    });
  }
  std::size_t account_requests() const { return standin_->requests().size(); }

  // Looks at the queue without reading it, so one datagram keeps this true for the rest of the
  // test. A check that nothing was sent must therefore cover everything done so far.
  bool silent_got_datagram() {
    boost::system::error_code ec;
    return silent_.available(ec) > 0;
  }

  core::fs::EnvLookup env_;
  state::StateManager states_;
  shell::AppHandle app_;
  asio::io_context io_;
  // Built from io_, so it must stay declared after it.
  asio::ip::udp::socket silent_{io_};
  std::unique_ptr<relay::RelayStandin> relay_;
  std::shared_ptr<Node> host_;
  std::shared_ptr<Node> viewer_;
};

TEST_F(ViewerConnect, TextToAddress) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // A text without a port gets 21118, and an IPv6 address is printed in brackets. Port 99999 is
  // above 65535, so that text is no address. Plain 123456789 must not be taken for a 32-bit IPv4
  // number, as lenient parsers do; it and its grouped forms have to stay free to be read as device
  // ids.
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20:21118"},
      {"12.34.56.78:4000", "12.34.56.78:4000"},
      {"[fe80::1]:5000", "[fe80::1]:5000"},
      {"fe80::1", "[fe80::1]:21118"},
      {"host.example:9000", "192.0.2.7:9000"},  // the first IPv4 answer
      {"host.example", "192.0.2.7:21118"},
      {"six.example", "[2001:db8::6]:21118"},  // no IPv4 answer: the first
      {"123.456.789", std::nullopt},         // does not resolve
      {"host.example:99999", std::nullopt},
      {"123456789", std::nullopt},
      {"123 456 789", std::nullopt},
      {"123-456-789", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = resolve(c.text);
    if (!c.want) {
      // The streamed text is evaluated only when the check fails, so the empty optional is not
      // dereferenced.
      EXPECT_FALSE(got) << got->to_string();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->to_string(), *c.want);
    }
  }
}

TEST_F(ViewerConnect, TextsThatAreNeitherFailWithBadTargetAndIdsReachTheRelayStep) {
  // Unregistered: a text read as an id gets as far as the relay rendezvous.
  viewer_ = bind(0x42, conn::NetworkMode::Auto);
  // Eight digits are one short of an id, and a text of nothing but white space, U+3000 included,
  // counts as empty.
  for (const char* text : {"12345678", "abc", "", "  \u3000 "}) {
    SCOPED_TRACE(text);
    auto r = connect(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), i18n::tr(kBadTargetKey));
  }
  // Spaces, hyphens and dots between the digits are dropped, as is white space at the ends. The
  // error from the relay step shows that each text was accepted as an id.
  for (const char* text : {"123 456 789", "123-456-789", " 123.456.789 "}) {
    SCOPED_TRACE(text);
    auto r = connect(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), conn::kNotRegisteredText);
  }
}

TEST_F(ViewerConnect, GuestWithoutTokenIsRefusedBeforeAnything) {
  viewer_ = bind(0x42, conn::NetworkMode::Auto);
  // A guest with no token set. The target is an address, which needs no relay, so the refusal
  // cannot come from the missing registration.
  account::state(app_).with([](account::Account::Fields& f) { f.file.guest = true; });
  auto r = connect("127.0.0.1:1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), i18n::tr("err.guestConnect"));
  // No relay was started, so the silent socket is also this node's relay address; an empty queue
  // shows that the relay was not contacted either.
  EXPECT_FALSE(silent_got_datagram());
}

TEST_F(ViewerConnect, DeviceIdThroughTheRelayPinsTheHostKey) {
  start();
  // The host must start out unknown, or the pin found afterwards would prove nothing about this
  // connect.
  ASSERT_FALSE(core::known_peers::lookup(pins(), kRelaySetting, kHostId));
  auto r = connect(" 123 456 789 ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().display, "123 456 789");
  EXPECT_EQ(relay_->counters().connects, 1u);
  const auto pinned = core::known_peers::lookup(pins(), kRelaySetting, kHostId);
  ASSERT_TRUE(pinned);
  // The pin has to hold the key the host really has, and the protocol flag is stored beside it.
  EXPECT_EQ(pinned->key, host_->public_key());
  EXPECT_EQ(pinned->v6, host_->is_v6());
  // Signed out: the account was never asked.
  EXPECT_EQ(account_requests(), 0u);
}

// Something that is not a regular file where the pin file's lock goes: the
// connect completes, the pin save fails with the reason in its warning, and
// nothing waits on it (a FIFO would have hung the save, and the connect
// with it); the thing is left as it was.
TEST_F(ViewerConnect, APinLockThatIsNotARegularFileFailsOnlyThePinSave) {
  start();
  const auto lock = core::fs::lock_file_path(core::known_peers::file_path(pins()));
  // Neither mkfifo nor create_symlink makes missing parent directories.
  std::filesystem::create_directories(lock.parent_path());
  const struct {
    const char* name;
    std::function<void()> make;
    std::filesystem::file_type kind;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, std::filesystem::file_type::fifo},
      {"a link", [&] { std::filesystem::create_symlink(dir_ / "elsewhere", lock); },
       std::filesystem::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous round's FIFO or link itself, without following a link; in the first
    // round there is nothing to remove, which is no error.
    std::filesystem::remove(lock);
    c.make();
    // A new sink for each round, so the warning of the first cannot satisfy the check of the
    // second.
    core::log::CaptureSink logs;
    auto r = connect("123456789");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(core::known_peers::lookup(pins(), kRelaySetting, kHostId));
    EXPECT_TRUE(logs.contains(core::log::Level::Warn, core::known_peers::kLogTarget, core::known_peers::kSaveFailedLog,
                              {{"error", std::string(core::config::kNotRegularFileText)}}))
        << logs.dump();
    // symlink_status looks at the link itself; status would follow it and report its missing
    // target.
    EXPECT_EQ(std::filesystem::symlink_status(lock).type(), c.kind);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
  }
}

TEST_F(ViewerConnect, RelayOnlySessionIsRelayedAndCarriesTheRateCap) {
  start(conn::NetworkMode::RelayOnly);
  // The cap is set after both nodes have registered and before the connect, and has to arrive
  // unchanged in the connected target.
  relay_->update_script([](relay::Script& s) { s.rate_cap_kbps = 4000; });
  auto r = connect("123456789", NetworkMode::RelayOnly);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().relayed);
  EXPECT_EQ(r.value().rate_cap_kbps, 4000u);
}

TEST_F(ViewerConnect, PinnedDeviceWithAnotherKeyIsAnIdentityChangeAndTheAccountIsNotAsked) {
  start();
  pin(other_key());
  // The account lists the same wrong key, so asking it would change nothing but the request count
  // and the wording. A pin settles the expected key first, hence no request and IDENTITY_CHANGED.
  sign_in_with_listed_key(other_key());
  auto r = connect("123456789");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "IDENTITY_CHANGED:123 456 789");
  EXPECT_EQ(account_requests(), 0u);
  // The pin stays as it was.
  EXPECT_EQ(core::known_peers::lookup(pins(), kRelaySetting, kHostId)->key, other_key());
}

TEST_F(ViewerConnect, AccountKeyThatTheHostDoesNotHoldIsAHostKeyMismatch) {
  start();
  // With no pin in place the expected key comes from the account, which turns the same kind of
  // mismatch into HOST_KEY_MISMATCH.
  sign_in_with_listed_key(other_key());
  auto r = connect("123456789");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HOST_KEY_MISMATCH:123 456 789");
  // At least one, as a single connect may ask for more than one device list.
  EXPECT_GE(account_requests(), 1u);
  // A refused host must leave no pin, or the next connect would trust the key that was just turned
  // down.
  EXPECT_FALSE(core::known_peers::lookup(pins(), kRelaySetting, kHostId));
}

TEST_F(ViewerConnect, AccountKeyThatMatchesConnectsAndPins) {
  start();
  // The listed key only says what to expect; the connect still saves a pin of its own, which then
  // takes precedence over the account.
  sign_in_with_listed_key(host_->public_key());
  auto r = connect("123456789");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(core::known_peers::lookup(pins(), kRelaySetting, kHostId)->key, host_->public_key());
}

TEST_F(ViewerConnect, P2pOnlyWithoutADirectPathRefusesTheRelay) {
  // The host, relay-only itself, never answers a punch.
  start(conn::NetworkMode::P2pOnly, conn::NetworkMode::RelayOnly);
  auto r = connect("123456789", NetworkMode::P2pOnly);
  ASSERT_FALSE(r.ok());
  // The relay is up and both nodes are registered, so only the mode stands in the way of a relayed
  // session.
  EXPECT_EQ(r.error(), conn::kDirectFailedText);
  EXPECT_FALSE(core::known_peers::lookup(pins(), kRelaySetting, kHostId));
}

TEST_F(ViewerConnect, UnregisteredNodeIsNotRegisteredAfterTheLanAttempt) {
  start(conn::NetworkMode::Auto, conn::NetworkMode::Auto, false);
  // The pin supplies the expected key; without one the LAN table would not be consulted at all.
  pin(host_->public_key());
  core::log::CaptureSink cap;
  // The LAN entry is stale: nothing answers there.
  auto lan = std::make_shared<FakeDiscovery>(std::vector<LanPeer>{{.name = "host", .id = kHostId, .addr = silent_addr(), .pubkey = host_->public_key()}});
  auto r = connect("123456789", NetworkMode::Auto, lan);
  ASSERT_FALSE(r.ok());
  // The failed LAN attempt is only logged; the error handed back is that of the relay step that
  // follows it.
  EXPECT_EQ(r.error(), conn::kNotRegisteredText);
  EXPECT_TRUE(cap.contains(Level::Info, kConnectTarget, kLanFallbackLog, {{"addr", silent_addr().to_string()}}))
      << cap.dump();
}

TEST_F(ViewerConnect, RelayOnlyNeverConsultsTheLanTable) {
  start(conn::NetworkMode::RelayOnly);
  pin(host_->public_key());
  // The entry is correct and the key is pinned, so everything a LAN connect needs is there and the
  // mode alone keeps it from being used.
  auto lan = std::make_shared<FakeDiscovery>(std::vector<LanPeer>{{.name = "host", .id = kHostId, .addr = host_->local_addr(), .pubkey = host_->public_key()}});
  auto r = connect("123456789", NetworkMode::RelayOnly, lan);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lan->lookups, 0);
  EXPECT_TRUE(r.value().relayed);
}

TEST_F(ViewerConnect, LanMatchUnderTheExpectedKeyConnectsDirectly) {
  start();
  pin(host_->public_key());
  core::log::CaptureSink cap;
  auto lan = std::make_shared<FakeDiscovery>(std::vector<LanPeer>{{.name = "host", .id = kHostId, .addr = host_->local_addr(), .pubkey = host_->public_key()}});
  auto r = connect("123456789", NetworkMode::Auto, lan);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.value().relayed);
  EXPECT_EQ(r.value().display, "123 456 789");
  EXPECT_EQ(lan->lookups, 1);
  // The relay is running and could have served this connect, so a count of zero shows that the LAN
  // path won.
  EXPECT_EQ(relay_->counters().connects, 0u);
  EXPECT_TRUE(cap.contains(Level::Info, kConnectTarget, kLanConnectedLog,
                           {{"addr", host_->local_addr().to_string()}, {"id", "123 456 789"}}))
      << cap.dump();
}

TEST_F(ViewerConnect, LanWithoutAnExpectedKeyIsSkipped) {
  start();
  auto lan = std::make_shared<FakeDiscovery>(std::vector<LanPeer>{{.name = "host", .id = kHostId, .addr = host_->local_addr(), .pubkey = host_->public_key()}});
  // No pin and no account key means there is nothing to hold a LAN entry against, so the table is
  // not even read, although its entry is right.
  auto r = connect("123456789", NetworkMode::Auto, lan);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lan->lookups, 0);
  EXPECT_EQ(relay_->counters().connects, 1u);
}

TEST_F(ViewerConnect, StaleLanEntryFallsBackToTheRelay) {
  start();
  pin(host_->public_key());
  core::log::CaptureSink cap;
  auto lan = std::make_shared<FakeDiscovery>(std::vector<LanPeer>{{.name = "host", .id = kHostId, .addr = silent_addr(), .pubkey = host_->public_key()}});
  auto r = connect("123456789", NetworkMode::Auto, lan);
  ASSERT_TRUE(r.ok()) << r.error();
  // The datagram shows that the LAN address was tried before the relay was asked.
  EXPECT_TRUE(silent_got_datagram());
  EXPECT_EQ(relay_->counters().connects, 1u);
  EXPECT_TRUE(cap.contains(Level::Info, kConnectTarget, kLanFallbackLog, {{"addr", silent_addr().to_string()}}))
      << cap.dump();
}

TEST_F(ViewerConnect, LanEntryUnderAnotherKeyIsPassedOver) {
  start();
  pin(host_->public_key());
  core::log::CaptureSink cap;
  // An impostor announces the id first (by name order) with its own key; it
  // is never tried, and the host's own entry is.
  auto lan = std::make_shared<FakeDiscovery>(std::vector<LanPeer>{{.name = "aaa impostor", .id = kHostId, .addr = silent_addr(), .pubkey = other_key()},
                                                                  {.name = "host", .id = kHostId, .addr = host_->local_addr(), .pubkey = host_->public_key()}});
  auto r = connect("123456789", NetworkMode::Auto, lan);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(silent_got_datagram());
  EXPECT_EQ(relay_->counters().connects, 0u);
  // With only the impostor's entry the connect goes on to the relay without a LAN attempt.
  auto only = std::make_shared<FakeDiscovery>(std::vector<LanPeer>{{.name = "impostor", .id = kHostId, .addr = silent_addr(), .pubkey = other_key()}});
  // The first connect went over the LAN, so the relay count goes from 0 to 1 here. The log sink
  // spans both connects, and its zero fallback lines show that no LAN attempt was made and given
  // up in either.
  auto again = connect("123456789", NetworkMode::Auto, only);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(silent_got_datagram());
  EXPECT_EQ(relay_->counters().connects, 1u);
  EXPECT_EQ(cap.count(Level::Info, kConnectTarget, kLanFallbackLog), 0u);
}

TEST_F(ViewerConnect, LanHostWithAnotherKeyEndsTheConnect) {
  start();
  pin(other_key());
  // The entry claims the pinned key, but the node there proves its own.
  auto lan = std::make_shared<FakeDiscovery>(std::vector<LanPeer>{{.name = "host", .id = kHostId, .addr = host_->local_addr(), .pubkey = other_key()}});
  auto r = connect("123456789", NetworkMode::Auto, lan);
  ASSERT_FALSE(r.ok());
  // The refusal shows at the node's answer wait, which may outlast the LAN
  // attempt; then the relay meets the same key and words it the same.
  EXPECT_EQ(r.error(), "IDENTITY_CHANGED:123 456 789");
  // A refused key must not replace the pinned one.
  EXPECT_EQ(core::known_peers::lookup(pins(), kRelaySetting, kHostId)->key, other_key());
}

TEST_F(ViewerConnect, AddressTargetConnectsDirectlyWhateverTheMode) {
  start(conn::NetworkMode::RelayOnly);
  const auto text = host_->local_addr().to_string();
  // The spaces around the address are trimmed, as the display text below shows.
  auto r = connect(" " + text + " ", NetworkMode::RelayOnly);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().display, text);
  EXPECT_FALSE(r.value().relayed);
  // A rate cap comes from the relay, so a direct session has none and reports 0.
  EXPECT_EQ(r.value().rate_cap_kbps, 0u);
  EXPECT_EQ(relay_->counters().connects, 0u);
  // No pin for an address.
  EXPECT_FALSE(core::known_peers::lookup(pins(), kRelaySetting, kHostId));
}

TEST_F(ViewerConnect, AddressThatDoesNotAnswerFailsWithTheDirectFailedText) {
  viewer_ = bind(0x42, conn::NetworkMode::Auto);
  auto r = connect(silent_addr().to_string());
  ASSERT_FALSE(r.ok());
  // The viewer never registered, yet the error is the direct one: an address target does not go on
  // to the relay step.
  EXPECT_EQ(r.error(), conn::kDirectFailedText);
  EXPECT_TRUE(silent_got_datagram());
}


// ---------------------------------------------------------------- the page's connect test

// The command as the page calls it; "failed: <text>" for a refusal.
std::string connect_cmd_call(core::runtime::Runtime& rt, const shell::AppHandle& app,
                             std::shared_ptr<state::AppState> st, const std::string& target) {
  // Goes through the registry and dispatcher rather than calling the connect routine, so argument
  // parsing and the shape of the reply are covered too.
  auto registry = std::make_shared<commands::Registry>();
  commands::register_connect_command(*registry, app);
  commands::Dispatcher dispatcher(registry, core::runtime::executor(rt), &rt);
  // Shared with the responder, because a reply may still arrive after the wait below has given up
  // and this function has returned.
  auto done = std::make_shared<std::promise<std::string>>();
  auto f = done->get_future();
  commands::Invoke inv;
  inv.command = "connect";
  inv.args = core::json::Value(core::json::Value::Object{{"target", target}}).to_text();
  inv.state = std::move(st);
  inv.reply = commands::Responder("connect", [done](bool ok, std::string json) {
    done->set_value(ok ? json : "failed: " + json);
  });
  EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
  // A command that never replies ends as the text "unanswered" after 20 seconds instead of hanging
  // the test.
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "unanswered";
  return f.get();
}

TEST_F(ViewerConnect, TheConnectCommandRefusesAGuestFirstThenAnOfflineDevice) {
  auto st = states_.try_get<state::AppState>();
  // No node is set in the state yet, so the device counts as offline. Errors travel as JSON
  // strings, hence to_text around the expected wording.
  EXPECT_EQ(connect_cmd_call(rt_, app_, st, "123456789"),
            "failed: " + core::json::to_text(std::string(i18n::tr("err.online"))));
  account::state(app_).with([](account::Account::Fields& f) { f.file.guest = true; });
  // Still no node, but the guest text replaces the offline one, so the guest check comes first.
  EXPECT_EQ(connect_cmd_call(rt_, app_, st, "123456789"),
            "failed: " + core::json::to_text(std::string(i18n::tr("err.guestConnect"))));
  viewer_ = bind(0x42, conn::NetworkMode::Auto);
  st->node->set(viewer_);
  // A node in the state does not change the answer for a guest, and the silent socket stays empty.
  EXPECT_EQ(connect_cmd_call(rt_, app_, st, "127.0.0.1:1"),
            "failed: " + core::json::to_text(std::string(i18n::tr("err.guestConnect"))));
  EXPECT_FALSE(silent_got_datagram());
}

TEST_F(ViewerConnect, TheConnectCommandPassesTheRoutinesErrorThrough) {
  start();
  auto st = states_.try_get<state::AppState>();
  st->node->set(viewer_);
  // The node is set and the account is no guest, so the command gets past its own checks and the
  // error comes from reading the target.
  EXPECT_EQ(connect_cmd_call(rt_, app_, st, "not a target"),
            "failed: " + core::json::to_text(std::string(i18n::tr("err.badTarget"))));
}

// Each test connect says Bye before it lets the session go, so the host's
// wait for a first message ends at once instead of holding its place.
TEST_F(ViewerConnect, TheConnectCommandAnswersHowTheHostWasReachedAndLetsTheSessionGo) {
  start();
  auto st = states_.try_get<state::AppState>();
  st->node->set(viewer_);
  // The connect() helper passes the relay name itself; the command is given none, so it is put
  // into the settings.
  st->settings->with([](core::config::Config& c) { c.relay = std::string(kRelaySetting); });
  // All rounds use the same host and viewer node, so a session that was not let go would show up
  // in a later round. The first round pins the host's key and the others connect under that pin.
  for (int i = 0; i < 20; ++i) {
    const std::string answer = connect_cmd_call(rt_, app_, st, "123456789");
    const bool relayed = answer == R"({"transport":"relay","peer":"123 456 789"})";
    const bool direct = answer == R"({"transport":"direct","peer":"123 456 789"})";
    // Both nodes are in Auto mode, so a direct path and the relay are both valid outcomes, and
    // which one wins may differ between rounds.
    ASSERT_TRUE(relayed || direct) << answer;
    // Each round takes its own session off the host's queue, so the wait below is for this connect
    // and not an earlier one.
    auto incoming = run(host_->next_incoming());
    ASSERT_TRUE(incoming) << "round " << i;
    auto& clock = core::runtime::system_clock();
    const auto waited = run(core::service::auth::wait_first_message(*incoming, clock, clock.now() + 1s));
    // A Bye ends the wait with neither a time-out nor a message; a session simply left open would
    // run into the one-second limit.
    EXPECT_FALSE(waited.timed_out) << "round " << i << ": the host was left waiting";
    EXPECT_FALSE(waited.message) << "round " << i;
  }
  // Only the session is let go: the node itself must stay in the state for the next connect.
  EXPECT_EQ(st->node->get(), viewer_);
}

}  // namespace
}  // namespace kestrune::app::viewer
