// An online host that attackers try to shut to everyone: a node on
// 127.0.0.1 with the real accept loop and connection tasks, callers that are
// real nodes (or raw Hellos) on other loopback addresses, timers of the host
// on a manual clock. Every flood is bounded in count.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime has it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "common/testing/proc.hpp"
#include "app/auth/approval.hpp"
#include "app/auth/membership.hpp"
#include "app/auth/throttle.hpp"
#include "app/host/accept_loop.hpp"
#include "app/host/online_hooks.hpp"
#include "app/host/serve_connection.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tasks.hpp"
#include "app/host/waiting_places.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-proto/encode.hpp"
#include "kestrune-proto/probe.hpp"
#include "platform/sim/webview.hpp"
#include "support/env.hpp"
#include "support/host_app.hpp"

namespace kestrune::app::host {
namespace {

namespace asio = boost::asio;
namespace conn = core::connection;
namespace trust = account::trust;
using conn::Node;
using conn::Session;
using conn::SocketAddress;
using core::service::wire::Message;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;
constexpr std::string_view kPassword = "Permanent-Password-1";

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory in its quarantine, so the
// process's size says nothing there; what the heap holds does.
std::size_t memory_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t memory_in_use() { return kestrune::testing::resident_bytes(); }
#endif

using testing::as_optional;

SocketAddress v4(std::uint8_t c, std::uint8_t d, std::uint16_t port = 0) { return SocketAddress::v4({127, 0, c, d}, port); }

conn::NodeIdentity identity_of(std::uint8_t seed) {
  core::crypto::X25519Key secret;
  secret.fill(seed);
  const auto pub = core::crypto::x25519_public(secret);
  conn::NodeIdentity id{};
  std::copy(secret.begin(), secret.end(), id.begin());
  std::copy(pub.begin(), pub.end(), id.begin() + 32);
  return id;
}

// A caller that only sends Hellos, from its own loopback address.
class RawCaller {
 public:
  explicit RawCaller(const SocketAddress& at) : socket_(io_) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4({at.ip[0], at.ip[1], at.ip[2], at.ip[3]}), 0));
  }
  void hello(const SocketAddress& to, std::uint64_t session) {
    core::crypto::X25519Key secret;
    secret.fill(0x51);
    proto::Salt salt{};
    salt.fill(static_cast<std::uint8_t>(session));
    const auto datagram = proto::encode_hello(session, core::crypto::x25519_public(secret), salt);
    const asio::ip::udp::endpoint dest(asio::ip::address_v4({to.ip[0], to.ip[1], to.ip[2], to.ip[3]}), to.port);
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), dest);
  }
  // The size of the next datagram within `limit`.
  std::optional<std::size_t> receive(std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> buf(65536);
    std::optional<std::size_t> got;
    asio::steady_timer timer(io_);
    timer.expires_after(limit);
    asio::ip::udp::endpoint from;
    socket_.async_receive_from(asio::buffer(buf), from, [&](const boost::system::error_code& ec, std::size_t n) {
      if (!ec) got = n;
      timer.cancel();
    });
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) socket_.cancel();
    });
    io_.restart();
    io_.run();
    return got;
  }
  // Whatever came meanwhile (answers and punches), thrown away.
  void drain() {
    boost::system::error_code ec;
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    while (socket_.available(ec) > 0 && !ec) socket_.receive_from(asio::buffer(buf), from, 0, ec);
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

class HostLockout : public testing::HostAppFixture {
 protected:
  HostLockout() : HostAppFixture(4, 2, kWaitLimit) {
    st().settings->with([](core::config::Config& c) { c.connect_password = std::string(kPassword); });
    auto bound = Node::bind("lockout-host", {}, v4(0, 1), relay_addr(), identity_of(0x61),
                            conn::NetworkMode::Auto, conn::NodeContext{.runtime = &rt_, .clock = &clock_});
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().message());
    host_ = bound.value();
    ServeConnection serve = [this](shell::AppHandle a, std::shared_ptr<state::AppState>,
                                   IncomingConnection c) -> core::runtime::Task<> {
      ConnectionInputs in{a, std::move(c.peer), std::move(c.session), c.sid, c.peer_key, deps()};
      co_await serve_connection(std::move(in));
    };
    auto loop = accept_loop(host_, app_, states_.try_get<state::AppState>(), "host", std::nullopt, std::move(serve));
    accept_task_ = TaskHandle::spawn(core::runtime::executor(rt_), std::move(loop), "accept loop");
  }
  ~HostLockout() override {
    trust_gate_.notify_all();
    accept_task_.abort();
    std::vector<TaskHandle> tasks = st().host_tasks->with([](std::vector<TaskHandle>& t) { return t; });
    for (auto& t : tasks) t.abort();
    wait_until([&] {
      if (!accept_task_.finished()) return false;
      for (auto& t : tasks)
        if (!t.finished()) return false;
      return true;
    });
    viewers_.clear();
    callers_.clear();
    reset_counts();
    rt_.shutdown();
  }

  SocketAddress relay_addr() const { return v4(0, 1, relay_.local_endpoint().port()); }

  ConnectionDeps deps() {
    // A slow account server: the check waits until the test lets it go.
    return deps_with([this](shell::AppHandle, DeviceKey) -> core::runtime::Task<trust::TrustVerdict> {
      ++trust_checks_;
      co_await trust_gate_.notified();
      co_return trust::Stranger{};
    });
  }

  // A viewer's node on `at` (its own port), on the real clock.
  std::shared_ptr<Node> viewer_at(const SocketAddress& at) {
    auto bound = Node::bind("lockout-viewer", {}, at, relay_addr(), identity_of(static_cast<std::uint8_t>(++seeds_)),
                            conn::NetworkMode::Auto, conn::NodeContext{.runtime = &rt_});
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().message());
    callers_.push_back(bound.value());
    return bound.value();
  }
  Session& connect(Node& viewer) {
    auto session = run(viewer.connect_direct(host_->local_addr(), std::nullopt, false));
    if (!session) throw std::runtime_error(conn::connect_error_text(session.error()));
    viewers_.push_back(std::make_unique<Session>(std::move(session).value()));
    return *viewers_.back();
  }
  void send(Session& v, Message m) {
    if (!run(core::service::send_message(v, std::move(m)))) throw std::runtime_error("send failed");
  }
  // The next message that is not a data message.
  Message next_control(Session& v) {
    for (;;) {
      auto got = run(v.recv());
      if (!got) throw std::runtime_error("the viewer's session closed");
      Message m = Message::decode(*got).value();
      if (!m.is<Message::Data>()) return m;
    }
  }
  // Authenticates with the permanent password and is served: true when the
  // host said Ok and answered a Ping.
  bool authenticates_and_is_served(Session& v) {
    send(v, Message{Message::Auth{std::string(kPassword)}});
    if (!next_control(v).is<Message::Ok>()) return false;
    send(v, Message{Message::Ping{}});
    return next_control(v).is<Message::Pong>();
  }

  // The host node's sessions that still count toward its admission caps.
  std::size_t counted_at_host() {
    return run([&]() -> asio::awaitable<std::size_t> {
      auto state = co_await conn::lock_state(conn::core_of(*host_));
      std::size_t n = 0;
      state->sessions.for_each([&](std::uint64_t, const conn::SessionEntry& e) {
        if (e.canonical_ip && !(e.link && e.link->released.load())) ++n;
      });
      co_return n;
    }());
  }

  // Half a second on the host's clock: each caller's Hello bucket refills by
  // the four Hellos of one connect (callers connect at the rate the host grants).
  void let_a_connect_refill() { clock_.advance(500ms); }

  core::runtime::Notify trust_gate_;
  std::shared_ptr<Node> host_;
  TaskHandle accept_task_;
  int seeds_ = 0;
  std::vector<std::shared_ptr<Node>> callers_;
  std::vector<std::unique_ptr<Session>> viewers_;
};

// Thirty-two callers from four addresses that never say a word: each
// address keeps four tasks waiting (a newer one takes its oldest one's
// place), so a newcomer from a fifth address authenticates and is served at once.
TEST_F(HostLockout, SilentCallersFromFourAddressesLeaveRoomForANewcomer) {
  std::vector<std::shared_ptr<Node>> callers;
  for (std::uint8_t a = 1; a <= 4; ++a) callers.push_back(viewer_at(v4(31, a)));
  for (int k = 0; k < 8; ++k) {
    for (auto& caller : callers) connect(*caller);
    let_a_connect_refill();
  }
  ASSERT_TRUE(wait_until([&] {
    std::size_t waiting = 0;
    for (std::uint8_t a = 1; a <= 4; ++a) waiting += waiting_places().waiting_first(Caller{.group = v4(31, a)});
    return waiting == 4 * kCallerShare && auth_waiting().load() == 4 * kCallerShare;
  })) << auth_waiting().load();
  EXPECT_TRUE(wait_until([&] { return counted_at_host() == 4 * kCallerShare; })) << counted_at_host();

  const auto start = std::chrono::steady_clock::now();
  auto newcomer = viewer_at(v4(31, 5));
  Session& v = connect(*newcomer);
  EXPECT_TRUE(authenticates_and_is_served(v));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(wait_until([&] { return st().session_registry->size() == 1; }));

  // Ten seconds of silence: the waiting callers are dropped.
  clock_.advance(kSilentCallerLimit);
  EXPECT_TRUE(wait_until([&] { return auth_waiting().load() == 0; })) << auth_waiting().load();
}

// Eight addresses send eight Hellos every second, within their own token
// rates, for ten seconds; each second a newcomer from an address of its own
// tries too and is answered (at least nine of ten times).
TEST_F(HostLockout, ANewcomerIsAnsweredWhileEightAddressesRefillEverySecond) {
  std::vector<std::unique_ptr<RawCaller>> attackers;
  for (std::uint8_t a = 1; a <= 8; ++a) attackers.push_back(std::make_unique<RawCaller>(v4(32, a)));
  std::uint64_t session = 10'000;
  std::uint64_t offered = 0;
  auto handled = [&] {
    return wait_until([&] {
      const auto c = conn::core_of(*host_).handshakes.counts();
      return c.queued + c.over_budget + c.overflow == offered && c.finished == c.queued;
    });
  };
  int answered = 0;
  for (std::uint8_t round = 0; round < 10; ++round) {
    if (round > 0) clock_.advance(1s);
    for (auto& attacker : attackers) {
      for (int k = 0; k < 8; ++k, ++offered) attacker->hello(host_->local_addr(), session++);
    }
    ASSERT_TRUE(handled()) << "round " << int(round);
    for (auto& attacker : attackers) attacker->drain();
    RawCaller newcomer(v4(33, static_cast<std::uint8_t>(round + 1)));
    newcomer.hello(host_->local_addr(), session++);
    ++offered;
    const auto answer = newcomer.receive(2000ms);
    if (answer && *answer == 76) ++answered;
    ASSERT_TRUE(handled());
  }
  EXPECT_GE(answered, 9);
}

// Sixty-four sessions from eight addresses flood the host with payloads
// while their callers wait for a slow account check (so nobody reads them):
// what the host queues for callers it has not taken in stays within its
// budget, and the process grows by at most 80 MiB though the flood brings
// more than twice that.
TEST_F(HostLockout, SixtyFourFloodingSessionsNotTakenInCostAtMostEightyMebibytes) {
  st().settings->with([](core::config::Config& c) { c.unattended_access = true; });
  std::vector<std::shared_ptr<Node>> callers;
  for (std::uint8_t a = 1; a <= 8; ++a) callers.push_back(viewer_at(v4(34, a)));
  for (int k = 0; k < 8; ++k) {
    for (auto& caller : callers) {
      Session& v = connect(*caller);
      send(v, Message{Message::Auth{"not the password"}});
    }
    let_a_connect_refill();
  }
  // The callers that got a place wait for the account check; the rest went.
  ASSERT_TRUE(wait_until([&] { return trust_checks_.load() > 0 && trust_checks_.load() == int(auth_waiting().load()); }));
  std::vector<std::uint64_t> held;
  ASSERT_TRUE(wait_until([&] {
    held = run([&]() -> asio::awaitable<std::vector<std::uint64_t>> {
      auto state = co_await conn::lock_state(conn::core_of(*host_));
      std::vector<std::uint64_t> ids;
      state->sessions.for_each([&](std::uint64_t id, const conn::SessionEntry& e) {
        if (e.inbound) ids.push_back(id);
      });
      co_return ids;
    }());
    return held.size() == auth_waiting().load();
  }));
  ASSERT_GE(held.size(), 16u);
  std::vector<Session*> flooding;
  std::vector<std::shared_ptr<conn::InboxWriter>> queues;
  for (auto& v : viewers_) {
    if (std::find(held.begin(), held.end(), v->id()) == held.end()) continue;
    flooding.push_back(v.get());
    auto route = conn::core_of(*host_).state.sessions.route(v->id());
    ASSERT_TRUE(route && route->queue);
    queues.push_back(route->queue);
  }
  auto taken = [&] {
    std::uint64_t n = 0;
    for (auto& q : queues) n += q->queued() + q->dropped();
    return n;
  };
  const std::uint64_t before_taken = taken();

  constexpr std::size_t kPayload = 60'000;
  // 200 MiB in all, spread over the sessions that hold a place.
  const std::size_t rounds = (std::size_t{200} << 20) / (kPayload * flooding.size()) + 1;
  const Bytes payload(kPayload, 0x3c);
  const std::size_t before = memory_in_use();
  std::size_t peak = before;
  std::uint64_t sent = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    // A few at a time, each taken by the host before the next.
    for (std::size_t i = 0; i < flooding.size(); i += 8) {
      run([&]() -> asio::awaitable<bool> {
        for (std::size_t k = i; k < std::min(i + 8, flooding.size()); ++k) {
          auto r = co_await flooding[k]->send_message(ByteView(payload));
          if (!r) co_return false;
        }
        co_return true;
      }());
      sent += std::min<std::size_t>(8, flooding.size() - i);
      ASSERT_TRUE(wait_until([&] { return taken() - before_taken == sent; }))
          << "the host took " << taken() - before_taken << " of " << sent;
    }
    peak = std::max(peak, memory_in_use());
  }
  const std::size_t grown = peak - std::min(before, peak);
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
  for (auto& q : queues) {
    EXPECT_LE(q->queued() * kPayload, conn::kUnacceptedInboxBound.bytes);
    queued += q->queued();
    dropped += q->dropped();
  }
  EXPECT_LE(queued * kPayload, conn::kUnacceptedBudgetBytes);
  EXPECT_LE(conn::core_of(*host_).unaccepted->used(), conn::kUnacceptedBudgetBytes);
  EXPECT_GT(dropped, sent / 2) << "the flood went past the bounds and was counted";
  EXPECT_GT(sent * kPayload, std::size_t{2} * (std::size_t{80} << 20)) << "the flood brought twice the bound and more";
  EXPECT_LE(grown, std::size_t{80} << 20) << grown;
}

// Nine viewers behind one address (one NAT): each is taken in and keeps its
// session, and the ninth still gets in, since a caller taken in no longer
// holds one of its address's admission slots. Then all of them close.
TEST_F(HostLockout, NineViewersBehindOneAddressAllGetIn) {
  std::vector<Session*> in;
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    auto viewer = viewer_at(v4(35, 1));
    let_a_connect_refill();
    Session& v = connect(*viewer);
    ASSERT_TRUE(authenticates_and_is_served(v));
    in.push_back(&v);
  }
  EXPECT_TRUE(wait_until([&] { return st().session_registry->size() == 9; }));
  EXPECT_EQ(counted_at_host(), 0u);
  EXPECT_EQ(auth_waiting().load(), 0u);
  for (Session* v : in) send(*v, Message{Message::Bye{}});
  EXPECT_TRUE(wait_until([&] { return st().session_registry->size() == 0; }));
}

// Nine viewers behind one address are refused one after another (the
// address is locked out by wrong guesses) and keep their sessions open: a
// refused caller holds none of its address's admission slots, so once the
// lock-out is over a tenth from the same address still gets in.
TEST_F(HostLockout, NineRefusedViewersBehindOneAddressLeaveTheirSlots) {
  const std::string label = v4(36, 1, 1).to_string();
  for (std::uint32_t i = 0; i < auth::kPeerLockThreshold; ++i) (void)auth::throttle_record_failure(label);
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    auto viewer = viewer_at(v4(36, 1));
    let_a_connect_refill();
    Session& v = connect(*viewer);
    send(v, Message{Message::Auth{std::string(kPassword)}});
    ASSERT_TRUE(next_control(v).is<Message::Denied>());
    EXPECT_TRUE(wait_until([&] { return counted_at_host() == 0; })) << counted_at_host();
  }
  auth::throttle_clear(label);
  auto viewer = viewer_at(v4(36, 1));
  let_a_connect_refill();
  Session& v = connect(*viewer);
  EXPECT_TRUE(authenticates_and_is_served(v));
  EXPECT_TRUE(wait_until([&] { return st().session_registry->size() == 1; }));
}

}  // namespace
}  // namespace kestrune::app::host
