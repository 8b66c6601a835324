// The host side of a forward end to end: the host's forward callback and its
// channel task, a real client channel task joined to it by the two sessions'
// message queues, the trust answer from the account stand-in (devices of one
// account are trusted), and real loopback targets, plain and TLS.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/device_identity_support.hpp"
#include "app/account/request.hpp"
#include "app/account/trust.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/forward/host_side.hpp"
#include "app/host/session_registry.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "forward/tls_test_server.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/tests/forward/forward_harness.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::forward {
namespace {

namespace asio = boost::asio;
namespace trust = account::trust;
namespace fwd_harness = core::forward::testing;
using core::service::wire::DataMsg;
using namespace std::chrono_literals;

// Runs forwarded connections from a local socket through a client task, two in-memory queues and
// the host callback to loopback servers, and checks the bytes, access events and log records that
// result. SetUp signs up an account, registers the trusted key and adds the tunnels. After that
// start_link joins the two sides, open_local sends a connection through, and end_link must finish
// before the next start_link. The simulated shell delivers events into access_, which a mutex
// guards, and links_ counts the relay coroutines still running.
constexpr std::uint64_t kFwdOpenSid = 41;
constexpr std::string_view kFwdOpenPeer = "ann's laptop";

// One forward access event as the windows got it.
struct FwdOpenAccess {
  std::string kind, service, reason;
  friend bool operator==(const FwdOpenAccess&, const FwdOpenAccess&) = default;
};

class ForwardHostOpen : public account::testing::DeviceIdentityFixture {
 protected:
  void SetUp() override {
    DeviceIdentityFixture::SetUp();
    account::tunnels::forget_for_tests();
    app_.shell = &sim_;
    app_.bridge = &bridge_;
    sim_.listen(std::string(kForwardAccessEvent), [this](const std::string& payload) {
      auto v = core::json::Value::parse(payload).value();
      // Session and peer are checked here for every event, so the tests compare only kind, service
      // and reason.
      EXPECT_EQ(*v.find("sid"), core::json::Value(kFwdOpenSid));
      EXPECT_EQ(*v.find("peer"), core::json::Value(std::string(kFwdOpenPeer)));
      std::scoped_lock lock(access_mu_);
      access_.push_back({*v.find("kind")->if_string(), *v.find("service")->if_string(), *v.find("reason")->if_string()});
    });
    token_ = sign_up("fwd@x.test");
    use_session(token_);
    trusted_.fill(0x31);
    register_device(trusted_);
    reset_session();

    // The tunnels set up the later cases: web belongs to "u" and is disabled, theirs belongs to
    // "u2", gone points to a port where nothing listens, and plain-as-tls expects TLS from a
    // server that only echoes.
    account::tunnels::add_local(app_, "web", {"127.0.0.1", echo_.endpoint().port(), false}, "u");
    account::tunnels::disable_local(app_, "web");
    account::tunnels::add_local(app_, "theirs", {"127.0.0.1", echo_.endpoint().port(), false}, "u2");
    account::tunnels::add_local(app_, "gone", {"127.0.0.1", tls_test::free_loopback_port(), false}, "");
    account::tunnels::add_local(app_, "plain-as-tls", {"127.0.0.1", plain_.endpoint().port(), true}, "u");
  }
  void TearDown() override {
    // The relay coroutines hold a reference to links_, so they must have ended before the fixture
    // is destroyed.
    end_link();
    account::tunnels::forget_for_tests();
    DeviceIdentityFixture::TearDown();
  }

  // The peer's device joins this device's account on the stand-in.
  void register_device(const core::crypto::X25519Key& key) {
    core::json::Value body = core::json::Value::object();
    body.set("public_key", trust::key_hex(key));
    auto r = run(account::api::call(account::client_slot(app_), "PUT", standin_->base_url(), "/v1/devices/current", token_,
                           std::move(body)));
    ASSERT_TRUE(r.ok());
  }
  // Puts a fresh entry under the same id. Later rounds rely on this to lose the view-only or game
  // mode flag, or the removal, of the round before.
  void reset_session() { registry_->insert(kFwdOpenSid, host::new_registry_entry(std::string(kFwdOpenPeer), 0, false, false)); }

  // The host's callback and a client task, each fed by the other's session queue.
  void start_link(std::optional<core::crypto::X25519Key> key) {
    // Each queue is named after the side that writes to it: client_rx feeds the host callback, and
    // host_rx feeds the client task.
    auto [client_tx, client_rx] = core::runtime::make_channel<DataMsg>(1024);
    auto [host_tx, host_rx] = core::runtime::make_channel<DataMsg>(1024);
    auto host = std::make_shared<ForwardHost>();
    host->app = app_;
    host->peer = std::string(kFwdOpenPeer);
    host->registry = registry_;
    host->outgoing = std::move(host_tx);
    host->sid = kFwdOpenSid;
    host->peer_key = key;
    // Two seconds each, so even both together stay within the 5 s that the refusal test allows.
    host->deadlines = TargetDeadlines{2s, 2s};
    host->executor = core::runtime::executor(rt_);
    // The client's own access events are thrown away here, so access_ holds only what the host
    // reported.
    client_ = core::forward::spawn_client(
        std::move(client_tx), [](core::forward::ForwardAccessEvent) {}, {}, core::runtime::executor(rt_));
    client_rx_ = std::make_shared<core::runtime::Receiver<DataMsg>>(std::move(client_rx));
    host_rx_ = std::make_shared<core::runtime::Receiver<DataMsg>>(std::move(host_rx));
    // Set before either coroutine starts, because one could otherwise end and count down before
    // the count is in place.
    links_ = 2;
    // The host session's serve loop: one message after another into the callback.
    asio::co_spawn(
        asio::make_strand(core::runtime::executor(rt_)),
        [](std::shared_ptr<core::runtime::Receiver<DataMsg>> rx, std::shared_ptr<ForwardHost> host,
           std::atomic<int>& links) -> core::runtime::Task<void> {
          while (auto m = co_await rx->receive()) host_open(*host, std::move(*m));
          // The host is released before the count drops, because end_link takes zero to mean that
          // the relays have let go of what they held.
          host.reset();
          --links;
        }(client_rx_, std::move(host), links_),
        asio::detached);
    // Both coroutine lambdas capture nothing and take what they use as parameters, which are kept
    // in the coroutine frame. Captures would live in the lambda object, which can be gone while
    // the coroutine still runs.
    asio::co_spawn(
        asio::make_strand(core::runtime::executor(rt_)),
        [](std::shared_ptr<core::runtime::Receiver<DataMsg>> rx, core::runtime::Sender<DataMsg> to,
           std::atomic<int>& links) -> core::runtime::Task<void> {
          while (auto m = co_await rx->receive()) (void)to.try_send(std::move(*m));
          to = {};
          --links;
        }(host_rx_, client_.incoming, links_),
        asio::detached);
    // The relay has its own copy of this sender. Keeping one here too would hold the client's
    // incoming queue open after the relay has ended.
    client_.incoming = {};
  }
  void end_link() {
    // Makes a second call harmless: a test may end its link itself, and TearDown then finds
    // nothing to do.
    if (!client_rx_) return;
    client_.control = {};
    // Closing the receivers makes the relays' receive calls come back empty, so each loop ends and
    // lowers links_. The receivers are let go only after the count has reached zero.
    client_rx_->close();
    host_rx_->close();
    EXPECT_TRUE(wait_for([&] { return links_ == 0; }));
    client_rx_.reset();
    host_rx_.reset();
  }

  // A local application's connection through the client task; its end.
  asio::ip::tcp::socket open_local(std::string service) {
    auto pair = fwd_harness::make_local_pair();
    // An Asio socket must not outlive its io_context, so the fixture keeps the context while the
    // test holds the returned socket.
    contexts_.push_back(pair.ctx);
    EXPECT_EQ(client_.control.try_send(core::forward::LocalConnection{std::move(service), pair.forwarded}),
              core::runtime::TrySend::Sent);
    return std::move(pair.app);
  }
  static std::string echo_through(asio::ip::tcp::socket& app, const std::string& text, std::size_t want) {
    // A failed write comes back as text, so the caller's comparison fails and shows the cause.
    if (!fwd_harness::write_all(app.native_handle(), as_bytes(text))) return "write failed";
    const Bytes got = fwd_harness::read_exactly(app.native_handle(), want);
    return std::string(got.begin(), got.end());
  }

  // Returns a copy made under the lock, so callers can index it while further events arrive.
  std::vector<FwdOpenAccess> access() {
    std::scoped_lock lock(access_mu_);
    return access_;
  }
  // Waits for at least n events; it does not show that there are no more.
  bool access_count(std::size_t n) {
    return wait_for([&] { return access().size() >= n; });
  }
  static std::size_t infos(const core::log::CaptureSink& cap, std::string_view kind) {
    std::size_t n = 0;
    for (const auto& r : cap.records())
      if (r.target == kLogTarget && r.message == kForwardLog && r.field("kind") == std::string(kind)) ++n;
    return n;
  }

  platform::sim::SimShell sim_;
  // The bridge is built on sim_, so sim_ has to be declared before it.
  shell::Bridge bridge_{sim_, shell::command_authority(), "k"};
  std::mutex access_mu_;
  std::vector<FwdOpenAccess> access_;
  std::string token_;
  core::crypto::X25519Key trusted_{};
  std::shared_ptr<host::SessionRegistry> registry_ = std::make_shared<host::SessionRegistry>();
  fwd_harness::TargetServer echo_{fwd_harness::TargetServer::echo};
  // A plain server where a TLS one is expected: the client hello comes back.
  fwd_harness::TargetServer plain_{fwd_harness::TargetServer::echo};
  core::forward::ClientSenders client_;
  std::shared_ptr<core::runtime::Receiver<DataMsg>> client_rx_, host_rx_;
  std::atomic<int> links_{0};
  std::vector<std::shared_ptr<asio::io_context>> contexts_;
};

TEST_F(ForwardHostOpen, ATrustedPeerReachesPlainAndTlsTargets) {
  tls_test::SelfSignedTlsServer tls(dir_);
  ASSERT_EQ(tls.error(), "");
  account::tunnels::add_local(app_, "secure", {"127.0.0.1", tls.port(), true}, "");
  core::log::CaptureSink cap;
  start_link(trusted_);

  // Capitals reach the tunnel of small letters, disabled or not.
  auto web = open_local("WEB");
  EXPECT_EQ(echo_through(web, "hello", 5), "hello");
  auto secure = open_local("secure");
  // The TLS server answers with the line reversed and its newline kept last, 13 bytes in all, so
  // this reply cannot have come from the echo server.
  EXPECT_EQ(echo_through(secure, "hello tunnel\n", 13), "lennut olleh\n");
  ASSERT_TRUE(access_count(2));
  EXPECT_EQ(infos(cap, "open"), 2u);

  // The application closes: the channel ends with an event and no record.
  web.close();
  ASSERT_TRUE(access_count(3));
  // Both opens were awaited before web was closed, so the close is surely the third event.
  const auto seen = access();
  EXPECT_EQ(seen[2].kind, "close");
  EXPECT_EQ(seen[2].service, "");
  EXPECT_EQ(infos(cap, "close"), 0u);
  std::vector<FwdOpenAccess> opens(seen.begin(), seen.begin() + 2);
  // The two opens run on separate channels and may be reported in either order. Sorted by service,
  // "WEB" comes before "secure" because capitals sort before small letters. The event keeps the
  // name as the application gave it.
  std::sort(opens.begin(), opens.end(), [](auto& a, auto& b) { return a.service < b.service; });
  EXPECT_EQ(opens, (std::vector<FwdOpenAccess>{{"open", "WEB", ""}, {"open", "secure", ""}}));
}

enum class FwdOpenCase { Member, UnknownDevice, NoKey, ViewOnly, GameMode, NotInRegistry, SignedOut, Plain };

struct FwdOpenRefusal {
  const char* name;
  FwdOpenCase setup;
  const char* service;
  const char* reason;
};

TEST_F(ForwardHostOpen, RefusalsGiveOneEventAndOneRecord) {
  using C = FwdOpenCase;
  core::crypto::X25519Key member{}, stranger{};
  member.fill(0x32);
  stranger.fill(0x33);
  script("trust " + trust::key_hex(member) + R"( 200 json {"trusted":true,"kind":"member","full":true})" + "\n");
  // The reason tells how far an open got: "refused" when the peer or host lacks the right,
  // "session" when the registry entry is gone, "unknown" when the user has no tunnel of that name,
  // and "target" when the connection or its TLS handshake fails.
  const std::vector<FwdOpenRefusal> cases = {
      {"a member of the account", C::Member, "web", "refused"},
      {"a device of no account here", C::UnknownDevice, "web", "refused"},
      {"no peer key", C::NoKey, "web", "refused"},
      {"a view-only session", C::ViewOnly, "web", "refused"},
      {"a session in game mode", C::GameMode, "web", "refused"},
      {"a session gone from the registry", C::NotInRegistry, "web", "session"},
      {"a host signed out", C::SignedOut, "web", "refused"},
      {"another user's tunnel", C::Plain, "theirs", "unknown"},
      {"an address is no service", C::Plain, "127.0.0.1:80", "unknown"},
      {"a closed port", C::Plain, "gone", "target"},
      {"a plain server behind a TLS tunnel", C::Plain, "plain-as-tls", "target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::scoped_lock lock(access_mu_);
      access_.clear();
    }
    reset_session();
    // The signed-out case clears the token and user, so the session is put back for each round.
    use_session(token_);
    std::optional<core::crypto::X25519Key> key = trusted_;
    if (c.setup == C::Member) key = member;
    if (c.setup == C::UnknownDevice) key = stranger;
    if (c.setup == C::NoKey) key.reset();
    if (c.setup == C::ViewOnly) registry_->set_view_only(kFwdOpenSid, true);
    if (c.setup == C::GameMode) registry_->set_game_mode(kFwdOpenSid, true);
    if (c.setup == C::NotInRegistry) registry_->remove_session(kFwdOpenSid, kFwdOpenPeer);
    if (c.setup == C::SignedOut) {
      account().with([](account::Account::Fields& f) {
        f.file.token.reset();
        f.file.user.reset();
      });
    }
    core::log::CaptureSink cap;
    start_link(key);
    auto app = open_local(c.service);
    const auto started = std::chrono::steady_clock::now();
    // The refusal closes the application's connection; nothing reached it.
    const auto end = fwd_harness::read_to_end(app.native_handle());
    EXPECT_TRUE(end.clean_end);
    EXPECT_TRUE(end.bytes.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a closed port fails at once";
    ASSERT_TRUE(access_count(1));
    // access_count is content with one event, so this pause gives a duplicate time to arrive and
    // fail the exact comparison below.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(access(), (std::vector<FwdOpenAccess>{{"refused", c.service, c.reason}}));
    EXPECT_EQ(infos(cap, "refused"), 1u);
    // The next round's start_link overwrites the client, the receivers and links_, so this link
    // must be fully ended first.
    end_link();
  }
  // This covers web and theirs, which point at echo_. The plain-as-tls case does connect, but to
  // plain_, which is not counted here.
  EXPECT_EQ(echo_.accepted(), 0u) << "no refused open reached a target";
}

TEST_F(ForwardHostOpen, OpenChannelsEndWhenTheRightsGo) {
  struct Case {
    const char* name;
    bool view_only;  // else the host signs out
  };
  for (const Case c : {Case{"made view-only", true}, Case{"signed out", false}}) {
    SCOPED_TRACE(c.name);
    {
      std::scoped_lock lock(access_mu_);
      access_.clear();
    }
    reset_session();
    use_session(token_);
    start_link(trusted_);
    auto app = open_local("web");
    // The round trip proves that the channel is open before the rights change; otherwise the test
    // could pass on an open that was refused from the start.
    ASSERT_EQ(echo_through(app, "before", 6), "before");
    if (c.view_only) {
      registry_->set_view_only(kFwdOpenSid, true);
    } else {
      account().with([](account::Account::Fields& f) {
        f.file.token.reset();
        f.file.user.reset();
      });
    }
    const auto changed = std::chrono::steady_clock::now();
    // The check runs again every second while a channel is open.
    const auto end = fwd_harness::read_to_end(app.native_handle());
    EXPECT_TRUE(end.bytes.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s);
    ASSERT_TRUE(access_count(2));
    // Event 0 is the open. The close names no service, as when an application closes, and its
    // reason "refused" shows that the lost right ended the channel.
    EXPECT_EQ(access()[1], (FwdOpenAccess{"close", "", "refused"}));
    end_link();
  }
}

}  // namespace
}  // namespace kestrune::app::forward
