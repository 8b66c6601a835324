// The viewer side of a forward against a scripted host on 127.0.0.1: two
// nodes with a real handshake, the host's authentication and capabilities as
// each test says, a real host-role channel task behind it that connects to an
// echo server of the test's own, and the account stand-in's device list.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_support.hpp"
#include "app/account/account.hpp"
#include "app/account/api/client.hpp"
#include "app/account/request.hpp"
#include "app/forward/link.hpp"
#include "app/forward/payload.hpp"
#include "app/forward/session.hpp"
#include "app/forward/start.hpp"
#include "app/forward/table.hpp"
#include "app/i18n/tr.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/task_set.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/forward/channel.hpp"
#include "kestrune-core/forward/pipes.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "support/env.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::forward::viewer_side_test {
namespace {

namespace asio = boost::asio;
namespace hostauth = core::service::auth;
namespace wire = core::service::wire;
namespace log = core::log;
using asio::ip::tcp;
using core::connection::Node;
using core::connection::Session;
using core::connection::SocketAddress;
using core::service::wire::Message;
using namespace std::chrono_literals;

// The default limit of run_task for one coroutine. The sixty-second timeout test has to pass a
// longer one.
constexpr auto kFwdvLimit = 30s;

// Polls from the test's thread for effects that happen on other threads. The condition is tried
// before the clock is looked at, so it runs at least once even with a limit of zero.
template <class F>
bool fwdv_eventually(F condition, std::chrono::milliseconds limit = 20000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Echoes every byte back on 127.0.0.1, one thread per connection.
class FwdvEcho {
 public:
  FwdvEcho() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        // The context is never run: accept, read and write are all blocking calls. The socket is
        // shared between its echo thread and `conns_`, so the destructor can shut it down while
        // the thread is still reading from it.
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        // The destructor's own connection is accepted without an error, so the flag is what ends
        // the loop then.
        if (ec || stopping_) return;
        std::thread echo([s] {
          char buf[16384];
          for (;;) {
            boost::system::error_code e;
            const std::size_t n = s->read_some(asio::buffer(buf), e);
            // End of stream arrives as an error too and ends the thread. The socket itself stays
            // open in `conns_` until the destructor.
            if (e) return;
            asio::write(*s, asio::buffer(buf, n), e);
            if (e) return;
          }
        });
        std::scoped_lock hold(conns_mu_);
        conns_.emplace_back(std::move(s), std::move(echo));
      }
    });
  }
  ~FwdvEcho() {
    // The flag must be set before the connection below. Otherwise the accept loop could take that
    // connection for a client, block in accept again, and the join would never return.
    stopping_ = true;
    boost::system::error_code ec;
    // A connection of our own wakes the blocking accept.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    // After this join nothing adds to `conns_` any more, so the loop below meets every connection.
    thread_.join();
    // Every connection's thread ends before the sockets' context goes: a
    // shut-down socket ends its blocking read.
    std::scoped_lock hold(conns_mu_);
    for (auto& [s, echo] : conns_) {
      // The error is ignored, since the peer may have closed the connection long ago.
      s->shutdown(tcp::socket::shutdown_both, ec);
      echo.join();
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before the acceptor, which is built from it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex conns_mu_;
  // Finished connections stay listed too: destroying a std::thread that was not joined would
  // terminate the program.
  std::vector<std::pair<std::shared_ptr<tcp::socket>, std::thread>> conns_;  // guarded by conns_mu_
};

// What the host does in one session. The accept loop copies it when the session arrives, so a
// change reaches later sessions only.
struct FwdvScript {
  // Accept sends Ok and goes on to serve channels. NeedPassword asks for the permanent secret and
  // Never sends nothing; both then only read and count goodbyes until the session ends.
  enum class Auth { Accept, NeedPassword, Never };
  Auth auth = Auth::Accept;
  // When false, the capabilities query is read and dropped while the session goes on.
  bool answer_caps = true;
  std::vector<std::string> features{"mos", "forward", "terminal"};
  // When false, the host keeps the session open but silent, so the viewer can notice only by the
  // missing answers.
  bool answer_pings = true;
  std::uint16_t echo_port = 0;  // the service "echo"; any other service is refused
};

// What the host observed, summed over all its sessions since the fixture was set up. Sessions are
// counted on arrival, before authentication, so refused ones count as well; goodbyes are counted
// in every authentication mode.
struct FwdvSeen {
  int byes = 0;
  int sessions = 0;
  std::vector<core::forward::ForwardAccessEvent> events;
};

// The scripted host. The accept loop spawns one serve task per session, and serve spawns a drain
// task beside itself once authentication is done. The tasks run on the runtime's executor while
// the tests call in from their own thread, so script, counts and live sessions are shared under
// `mu_`. It must be owned by a shared_ptr before start(), because spawning calls
// shared_from_this().
class FwdvHostState : public std::enable_shared_from_this<FwdvHostState> {
 public:
  explicit FwdvHostState(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  void start() { spawn(accept_loop()); }
  void abort() { tasks_.abort(); }
  // Off line: nothing answers at the node's address any more.
  void close() {
    // The tasks are stopped first, then the host lets go of its sessions and node. The fixture
    // holds a pointer to the same node, so the node goes only when that one is reset as well.
    tasks_.abort();
    std::scoped_lock hold(mu_);
    live_.clear();
    node_.reset();
  }

  // Sessions already being served keep the copy they started with.
  void set(FwdvScript s) {
    std::scoped_lock hold(mu_);
    script_ = std::move(s);
  }
  FwdvSeen seen() {
    std::scoped_lock hold(mu_);
    return seen_;
  }
  // The host says goodbye on every session it serves.
  void bye_all() {
    std::vector<std::shared_ptr<Session>> open;
    {
      // The list is copied so that the lock is not held during the sends, which can wait 5 s each;
      // serve needs the same lock to count a goodbye.
      std::scoped_lock hold(mu_);
      open = live_;
    }
    for (auto& s : open) {
      // The future makes the test's thread wait, so on return each goodbye was sent, failed, or
      // used up its 5 s. Sessions that ended earlier are still in the list, which is why the
      // result is dropped.
      auto f = asio::co_spawn(
          asio::make_strand(core::runtime::executor()),
          [s]() -> core::runtime::Task<void> {
            Message bye{Message::Bye{}};
            auto sending = core::service::send_message(*s, std::move(bye));
            (void)co_await std::move(sending);
          },
          asio::use_future);
      (void)f.wait_for(5s);
    }
  }

 private:
  // The pointer parameter lives in the coroutine's frame, so the host state outlives every task
  // spawned on it. This also means that a waiting accept loop keeps the state alive until it is
  // aborted.
  static core::runtime::Task<> holding(std::shared_ptr<FwdvHostState>, core::runtime::Task<> task) {
    co_await std::move(task);
  }
  void spawn(core::runtime::Task<> task) {
    tasks_.spawn(asio::make_strand(core::runtime::executor()), holding(shared_from_this(), std::move(task)), "fwd host");
  }

  core::runtime::Task<> accept_loop() {
    for (;;) {
      auto incoming = co_await node_->next_incoming();
      // An empty result means that the node hands out no more sessions.
      if (!incoming) co_return;
      FwdvScript script;
      {
        // One lock covers both the copy of the script and the count, so a counted session already
        // has its script.
        std::scoped_lock hold(mu_);
        script = script_;
        ++seen_.sessions;
      }
      // Served as a task of its own, so the loop can take a reconnect while the earlier session is
      // still being read.
      spawn(serve(std::make_shared<Session>(std::move(*incoming)), std::move(script)));
    }
  }

  void count_bye() {
    std::scoped_lock hold(mu_);
    ++seen_.byes;
  }

  // Runs one session in three stages: the viewer's opening messages, the scripted authentication,
  // then a loop that answers queries and feeds channel data to the forward task.
  core::runtime::Task<> serve(std::shared_ptr<Session> s, FwdvScript script) {
    // Waits for the viewer to skip the password exchange. Other first messages are passed over,
    // and a session that closes here ends without being listed as live.
    for (;;) {
      hostauth::FirstMessage first = co_await hostauth::recv_message(*s);
      if (std::holds_alternative<hostauth::first::Closed>(first)) co_return;
      if (std::holds_alternative<hostauth::first::PakeSkip>(first)) break;
    }
    if (script.auth == FwdvScript::Auth::Never) {
      // Holds the session and says nothing.
      while (auto payload = co_await s->recv()) {
        if (payload_is_bye(*payload)) count_bye();
      }
      co_return;
    }
    if (script.auth == FwdvScript::Auth::NeedPassword) {
      // With only the permanent kind on offer, a viewer that has no saved password has nothing to
      // answer with.
      std::vector<wire::SecretKind> kinds{wire::SecretKind::permanent};
      (void)co_await hostauth::send_need_secret(*s, std::move(kinds));
      while (auto payload = co_await s->recv()) {
        if (payload_is_bye(*payload)) count_bye();
      }
      co_return;
    }
    {
      Message ok{Message::Ok{}};
      auto sending = core::service::send_message(*s, std::move(ok));
      (void)co_await std::move(sending);
    }
    {
      std::scoped_lock hold(mu_);
      // Only sessions that got their Ok are listed, so bye_all() does not reach those held by
      // Never or NeedPassword. They are not taken out when they end.
      live_.push_back(s);
    }

    // The host's channel task writes into a queue this session drains.
    auto [out_tx, out_rx] = core::runtime::make_channel<wire::DataMsg>(1024);
    const std::uint16_t echo = script.echo_port;
    // A weak pointer, so the callback below does not keep the host state alive by itself.
    auto weak = weak_from_this();
    auto incoming = core::forward::spawn_host(
        [] { return std::optional<std::string_view>(); },
        [echo](std::string service) -> core::runtime::Task<core::forward::ConnectOutcome> {
          // The error text comes out as the reason of the Refused event: asking for "nope" yields
          // service "nope" with reason "unknown", which a test looks for.
          if (service != "echo" || echo == 0) co_return kestrune::err(std::string("unknown"));
          tcp::socket sock(co_await asio::this_coro::executor);
          boost::system::error_code ec;
          co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), echo),
                                      asio::redirect_error(asio::use_awaitable, ec));
          // The echo server's own connect failure travels the same way, as the reason of a
          // refusal.
          if (ec) co_return kestrune::err(ec.message());
          co_return core::forward::tcp_byte_stream(std::move(sock));
        },
        [weak](core::forward::ForwardAccessEvent e) {
          if (auto self = weak.lock()) {
            std::scoped_lock hold(self->mu_);
            self->seen_.events.push_back(std::move(e));
          }
        },
        std::move(out_tx));
    // Started before the read loop, because that loop never touches the queue: without this task
    // the forward's answers would not reach the viewer.
    spawn(drain(s, std::move(out_rx)));

    for (;;) {
      std::optional<Bytes> payload = co_await s->recv();
      if (!payload) co_return;
      auto decoded = Message::decode(*payload);
      // A payload that does not decode is skipped, and the session goes on.
      if (!decoded) continue;
      Message m = std::move(decoded).value();
      if (m.is<Message::QueryStreamCaps>()) {
        if (!script.answer_caps) continue;
        wire::StreamCaps caps;
        caps.features = script.features;
        Message reply{Message::StreamCaps{caps}};
        auto sending = core::service::send_message(*s, std::move(reply));
        (void)co_await std::move(sending);
      } else if (m.is<Message::Ping>()) {
        // An unanswered ping is still consumed, so the loop goes on to read the viewer's later
        // goodbye.
        if (script.answer_pings) {
          Message pong{Message::Pong{}};
          auto sending = core::service::send_message(*s, std::move(pong));
          (void)co_await std::move(sending);
        }
      } else if (m.is<Message::Bye>()) {
        // The viewer's goodbye ends this task, and with it the sender that feeds the forward task.
        count_bye();
        co_return;
      } else if (auto* data = std::get_if<Message::Data>(&m.value)) {
        (void)incoming.try_send(std::move(data->msg));
      }
    }
  }

  // Moves the forward task's output onto the session, one message at a time and in order. It ends
  // when the queue closes or when a send fails.
  static core::runtime::Task<> drain(std::shared_ptr<Session> s, core::runtime::Receiver<wire::DataMsg> out) {
    while (auto msg = co_await out.receive()) {
      Message data{Message::Data{std::move(*msg)}};
      auto sending = core::service::send_message(*s, std::move(data));
      auto sent = co_await std::move(sending);
      if (!sent.ok()) co_return;
    }
  }

  std::shared_ptr<Node> node_;
  std::mutex mu_;
  FwdvScript script_;  // guarded by mu_
  FwdvSeen seen_;      // guarded by mu_
  // Read by bye_all(); emptied only by close().
  std::vector<std::shared_ptr<Session>> live_;  // guarded by mu_
  viewer::TaskSet tasks_;
};

class FwdViewerTest : public account::testing::StandinFixture {
 protected:
  void SetUp() override {
    StandinFixture::SetUp();
    core::runtime::ignore_sigpipe();
    env_ = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "home").string()},
                                 {std::string(account::api::kAccountCaFileEnv), standin_->ca_path().string()}});
    state_ = state::AppState::create(env_);
    states_.manage(state_);
    states_.manage(std::make_shared<account::api::ClientSlot>(env_));
    account::manage(states_, env_);
    app_ = sim_.handle();
    app_.states = &states_;
    app_.env = env_;
    silent_.open(asio::ip::udp::v4());
    // Bound but never read. Both nodes are given its port below, so whatever they send there stays
    // unanswered and no outside server is needed.
    silent_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    host_node_ = bind(1);
    viewer_node_ = bind(2);
    // This is what makes the device online; the offline tests put a null node here.
    state_->node->set(viewer_node_);
    host_ = std::make_shared<FwdvHostState>(host_node_);
    host_->start();
    FwdvScript s;
    // The port is known only at run time, so the default script must be completed before a test
    // opens its first session.
    s.echo_port = echo_.port();
    host_->set(s);
    sign_in(host_target());
    // list() is called without an app, so a forward left by an earlier test would show up in this
    // one's listings.
    clear_all(app_);
    // Each state the forward goes through, read at its event.
    sim_.sim.listen("forwards-changed", [this](const std::string&) {
      const auto listed = list();
      std::scoped_lock hold(states_mu_);
      for (const auto& f : *listed.find("forwards")->if_array()) {
        // Only the main forward is recorded. A second one, such as "dev42/nope", also raises the
        // event but adds nothing of its own.
        if (*f.find("key")->if_string() == kKey) seen_states_.push_back(*f.find("state")->if_string());
      }
    });
  }
  void TearDown() override {
    // The forwards are cleared while the host and both nodes still exist. The abort then ends the
    // host's tasks, which hold the host state alive.
    clear_all(app_);
    host_->abort();
    StandinFixture::TearDown();
  }

  // Device id, a slash and the service name, as start() with its defaults produces it.
  static constexpr const char* kKey = "dev42/echo";

  // Binds a node with an identity that is the same in every run: all private bytes are seed + 90,
  // so seeds 1 and 2 give 91 and 92 and thus two different nodes. The private half fills the
  // identity's start, and the public half follows at offset 32.
  std::shared_ptr<Node> bind(std::uint8_t seed) {
    core::crypto::X25519Key secret;
    secret.fill(static_cast<std::uint8_t>(seed + 90));
    const auto pub = core::crypto::x25519_public(secret);
    core::connection::NodeIdentity id{};
    std::copy(secret.begin(), secret.end(), id.begin());
    std::copy(pub.begin(), pub.end(), id.begin() + 32);
    auto node = Node::bind("fwd-test", {}, SocketAddress::loopback_v4(0),
                           SocketAddress::loopback_v4(silent_.local_endpoint().port()), id,
                           core::connection::NetworkMode::Auto,
                           core::connection::NodeContext{.runtime = &core::runtime::process_runtime()});
    // Thrown rather than returned as null, so that a failed bind fails the test at once.
    if (!node) throw std::runtime_error("bind failed: " + node.error().message());
    return node.value();
  }
  std::string host_target() const { return host_node_->local_addr().to_string(); }

  // Scripts the device list and stores a server and token as if signed in. dev0 comes first, so
  // taking the first device instead of the matching one would fail. The name goes into the JSON
  // unescaped and must not hold quotes or backslashes.
  void sign_in(const std::string& relay_id, std::string name = "Office") {
    const std::string devices = R"({"devices":[{"id":"dev0","relay_id":"1"},{"id":"dev42","relay_id":")" + relay_id +
                                R"(","name":")" + name + R"("}]})";
    standin_->update_script([&](tools::account_standin::Script& s) {
      s.answers = {tools::account_standin::ScriptedAnswer{{"GET", "/v1/devices"}, 0, 200, {"application/json", devices}}};
    });
    account::state(app_).with([&](account::Account::Fields& f) {
      f.file.server = standin_->base_url();
      f.file.token = "tok";
    });
  }
  // Counts how often the account was asked for its devices, to show when a start did not ask.
  std::size_t device_requests() const {
    std::size_t n = 0;
    for (const auto& r : standin_->requests()) n += r.target == "/v1/devices" ? 1 : 0;
    return n;
  }

  // Bridges a coroutine to the test's blocking thread. The promise is shared because after a
  // timeout this function throws and leaves while the coroutine may still be running and set its
  // value later.
  template <class T>
  T run_task(core::runtime::Task<T> task, std::chrono::seconds limit = kFwdvLimit) {
    auto done = std::make_shared<std::promise<T>>();
    auto f = done->get_future();
    asio::co_spawn(
        asio::make_strand(core::runtime::executor()),
        [done, t = std::move(task)]() mutable -> core::runtime::Task<void> { done->set_value(co_await std::move(t)); },
        asio::detached);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return f.get();
  }
  // The full path: device lookup at the account, local port, then the link to the host.
  Result<core::json::Value, commands::AccountError> start(std::string label = "Echo", std::string service = "echo") {
    return run_task(forward_start(app_, "dev42", std::move(service), std::move(label)));
  }
  // Goes straight to the host's address, without the account or a local port, for tests of the
  // link alone.
  Result<OpenedLink, std::string> open(std::shared_ptr<ConnectionCounter> counter) {
    return run_task(open_link(app_, host_target(), std::move(counter)));
  }

  // The result points into `l`, so the caller must keep that value alive while using it. Null when
  // no forward has the key.
  const core::json::Value* listed(const core::json::Value& l, std::string_view key = kKey) {
    for (const auto& f : *l.find("forwards")->if_array())
      if (*f.find("key")->if_string() == key) return &f;
    return nullptr;
  }
  std::string state_of(std::string_view key = kKey) {
    // Kept in a variable because `f` points into it.
    auto l = list();
    auto* f = listed(l, key);
    // An unlisted forward gives an empty string, which matches none of the state names.
    return f ? *f->find("state")->if_string() : std::string();
  }
  std::uint64_t connections_of(std::string_view key = kKey) {
    auto l = list();
    auto* f = listed(l, key);
    // An unlisted forward gives 0 as well, so a zero does not show that the forward still exists.
    return f ? *f->find("connections")->as_u64() : 0;
  }
  std::vector<std::string> seen_states() {
    std::scoped_lock hold(states_mu_);
    return seen_states_;
  }
  // Lets a test compare only the states that follow its next step.
  void forget_states() {
    std::scoped_lock hold(states_mu_);
    seen_states_.clear();
  }

  // One round trip through the forward's port; empty when the connection closed.
  static std::string round_trip(std::uint16_t port, const std::string& text) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(s, asio::buffer(text));
    std::string back(text.size(), '\0');
    boost::system::error_code ec;
    // Reads until the whole buffer is full. A connection that closes after part of the text is an
    // error and gives the empty result too.
    asio::read(s, asio::buffer(back), ec);
    if (ec) return {};
    return back;
  }
  // Connects and reads until the forward closes the connection; true when it did within the limit.
  static bool closed_without_data(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    struct timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(&c, 1), ec);
    // An orderly close gives eof, while closing with our bytes unread can give a reset; both
    // count. A received byte or another error makes the result false.
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  core::fs::EnvLookup env_;
  testing::SimApp sim_{{"forwards-changed"}};
  state::StateManager states_;
  std::shared_ptr<state::AppState> state_;
  shell::AppHandle app_;
  asio::io_context io_;
  // Built from `io_`, which therefore has to be declared above it.
  asio::ip::udp::socket silent_{io_};
  // The fixture's own share of the host's node; the offline test must drop it before the node can
  // go.
  std::shared_ptr<Node> host_node_;
  std::shared_ptr<Node> viewer_node_;
  std::shared_ptr<FwdvHostState> host_;
  FwdvEcho echo_;
  std::mutex states_mu_;
  std::vector<std::string> seen_states_;  // guarded by states_mu_
};

// Checks the counting without any network. Three opens give 3, a refusal is logged but leaves 3,
// and four closes end at 0: the extra close does not wrap the count below zero.
TEST(ForwardLinkEventsTest, ThreeOpensAndFourClosesLeaveZero) {
  using Event = core::forward::ForwardAccessEvent;
  ConnectionCounter counter{0};
  log::CaptureSink cap;
  for (std::uint32_t i = 0; i < 3; ++i) on_channel_event(counter, Event{Event::Open{"echo", i}});
  EXPECT_EQ(counter.load(), 3u);
  on_channel_event(counter, Event{Event::Refused{"echo", "limit", 9}});
  EXPECT_EQ(counter.load(), 3u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kRefusedLog, {{"service", "echo"}, {"reason", "limit"}}));
  for (std::uint32_t i = 0; i < 4; ++i) on_channel_event(counter, Event{Event::Close{"done", i}});
  EXPECT_EQ(counter.load(), 0u);
}

// One refusal: the script that causes it and the translation key of the text the user should get.
struct FwdvRefusal {
  const char* name;
  FwdvScript script;
  std::string_view key;
};

TEST_F(FwdViewerTest, HostsThatCannotForwardOrNeedAPasswordAreRefused) {
  FwdvScript forwarding;
  // Neither name equals "forward", so a check by prefix or substring would wrongly accept this
  // host.
  forwarding.features = {"forwarding", "forward2"};
  FwdvScript silent;
  silent.answer_caps = false;
  FwdvScript locked;
  locked.auth = FwdvScript::Auth::NeedPassword;
  const FwdvRefusal cases[] = {
      {"features that only begin with forward", forwarding, kOldHostKey},
      {"no capabilities", silent, kOldHostKey},
      {"no unattended access and no saved password", locked, kNeedPasswordKey},
  };
  for (const auto& c : cases) {
    host_->set(c.script);
    // The count adds up over the cases, so each one compares with the number before its own
    // attempt.
    const int byes = host_->seen().byes;
    auto opened = open(std::make_shared<ConnectionCounter>(0));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), i18n::tr_owned(c.key)) << c.name;
    // A refused host must still hear a goodbye. It is polled for because the host's task counts it
    // after open() has returned.
    EXPECT_TRUE(fwdv_eventually([&] { return host_->seen().byes == byes + 1; })) << c.name;
  }
}

TEST_F(FwdViewerTest, AHostThatNeverFinishesAuthenticationTimesOutAfterSixtySeconds) {
  FwdvScript s;
  s.auth = FwdvScript::Auth::Never;
  host_->set(s);
  const auto began = std::chrono::steady_clock::now();
  // The default limit of 30 s would give up before the sixty seconds under test have passed.
  auto opened = run_task(open_link(app_, host_target(), std::make_shared<ConnectionCounter>(0)), 90s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), i18n::tr_owned(kTimeoutKey));
  // The bounds leave a second below the sixty and ten above for scheduling.
  EXPECT_GE(took, 59s);
  EXPECT_LE(took, 70s);
}

TEST_F(FwdViewerTest, ThisDeviceOfflineIsGoOnlineFirst) {
  // Takes the node away, so no link can be opened whatever the host's script says.
  state_->node->set(nullptr);
  auto opened = open(std::make_shared<ConnectionCounter>(0));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "go online first");
}

TEST_F(FwdViewerTest, AHostThatStopsAnsweringEndsTheLinkAfterSixSeconds) {
  FwdvScript s;
  // Authentication and capabilities still work, so the link opens and is lost only later, through
  // the missing pongs.
  s.answer_pings = false;
  host_->set(s);
  log::CaptureSink cap;
  auto opened = open(std::make_shared<ConnectionCounter>(0));
  ASSERT_TRUE(opened) << opened.error();
  const auto began = std::chrono::steady_clock::now();
  auto link = std::move(opened.value().link);
  // Whatever the receive yields is dropped: that it completes at all is the sign that the link has
  // ended.
  auto ended = run_task([](ForwardLink& l) -> core::runtime::Task<bool> {
    (void)co_await l.ended.receive();
    co_return true;
  }(link));
  EXPECT_TRUE(ended);
  const auto took = std::chrono::steady_clock::now() - began;
  // The caps answer was the last payload; it came just before the link was handed over.
  EXPECT_GE(took, 5500ms);
  EXPECT_LE(took, 9s);
  // Counted rather than searched for, so a second report of the same loss would fail the test.
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, kNoAnswerLog), 1u);
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, kEndedLog), 1u);
  // The host reads on although it answers no pings, so it does receive the goodbye sent when the
  // viewer gives up.
  EXPECT_TRUE(fwdv_eventually([&] { return host_->seen().byes == 1; }));
}

TEST_F(FwdViewerTest, StartCarriesBytesThroughTheLocalPort) {
  log::CaptureSink cap;
  auto started = start();
  ASSERT_TRUE(started) << started.error().detail;
  const auto* f = listed(started.value());
  ASSERT_NE(f, nullptr);
  const auto port = static_cast<std::uint16_t>(*f->find("port")->as_u64());
  EXPECT_EQ(*f->find("state")->if_string(), "direct");
  EXPECT_EQ(*f->find("connections")->as_u64(), 0u);
  EXPECT_EQ(*f->find("url")->if_string(), "http://localhost:" + std::to_string(port));
  EXPECT_EQ(*f->find("device_name")->if_string(), "Office");
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kStartedLog, {{"port", std::to_string(port)}}));
  // One recorded state means that the start raised a single event for this forward, already at
  // "direct".
  EXPECT_EQ(seen_states().size(), 1u);

  EXPECT_EQ(round_trip(port, "hello through the forward"), "hello through the forward");
  // The connection is counted while it lives and not after.
  {
    // Reading the echoed byte proves that the channel reached the echo server before the count is
    // checked. The count is tested for at least 1, as the round trip above may not have been taken
    // off yet.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(s, asio::buffer(std::string("x")));
    char c;
    asio::read(s, asio::buffer(&c, 1));
    EXPECT_TRUE(fwdv_eventually([&] { return connections_of() >= 1; }));
  }
  // The socket closed with its scope, and the count follows once that close has passed through the
  // link.
  EXPECT_TRUE(fwdv_eventually([&] { return connections_of() == 0; }));

  // A forward of a service the host does not have: the connection closes.
  auto nope = run_task(forward_start(app_, "dev42", "nope", "Nope"));
  // The start succeeds even for an unknown service: the host is asked for it only when a local
  // connection opens a channel.
  ASSERT_TRUE(nope) << nope.error().detail;
  const auto* n = listed(nope.value(), "dev42/nope");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(closed_without_data(static_cast<std::uint16_t>(*n->find("port")->as_u64())));
  EXPECT_TRUE(fwdv_eventually([&] {
    // The whole list is searched because the events of the echo connections are in it too.
    for (const auto& e : host_->seen().events) {
      auto* r = std::get_if<core::forward::ForwardAccessEvent::Refused>(&e.value);
      if (r && r->service == "nope" && r->reason == "unknown") return true;
    }
    return false;
  }));
}

TEST_F(FwdViewerTest, AHostByeMakesTheForwardIdleAndTheNextConnectionReopens) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().detail;
  const auto port = static_cast<std::uint16_t>(*listed(started.value())->find("port")->as_u64());
  ASSERT_EQ(round_trip(port, "one"), "one");
  // Set up after the first round trip, so that only the messages from the goodbye onwards are
  // counted.
  log::CaptureSink cap;
  forget_states();
  host_->bye_all();
  ASSERT_TRUE(fwdv_eventually([&] { return state_of() == "idle"; }));
  EXPECT_EQ(connections_of(), 0u);
  EXPECT_TRUE(fwdv_eventually([&] { return cap.count(log::Level::Info, kLogTarget, kSessionEndedLog) == 1; }));
  const auto records = cap.of_target(kLogTarget);
  std::vector<std::string> order;
  for (const auto& r : records) order.push_back(r.message);
  const auto ended = std::find(order.begin(), order.end(), std::string(kEndedLog));
  const auto next = std::find(order.begin(), order.end(), std::string(kSessionEndedLog));
  // The link's end must be logged before the session's. If the first message were missing, its
  // iterator would be the end and the comparison false, so this also proves that it is there.
  EXPECT_TRUE(ended < next) << cap.dump();

  // The connection that wakes an idle forward is carried itself: its bytes wait for the new link
  // and are not lost.
  EXPECT_EQ(round_trip(port, "two"), "two");
  EXPECT_EQ(seen_states(), (std::vector<std::string>{"idle", "connecting", "direct"}));
  // One session from the start and one from the reopening; a needless further attempt would show
  // here.
  EXPECT_EQ(host_->seen().sessions, 2);
}

TEST_F(FwdViewerTest, AnOfflineRemoteShowsTheErrorAndClosesTheLocalConnection) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().detail;
  const auto port = static_cast<std::uint16_t>(*listed(started.value())->find("port")->as_u64());
  // The remote goes away: its goodbye ends the link, and then nothing answers at its address.
  host_->bye_all();
  ASSERT_TRUE(fwdv_eventually([&] { return state_of() == "idle"; }));
  // Expires only when the last owner has let go, the aborted host tasks included, so from then on
  // the address is really dead.
  std::weak_ptr<Node> gone = host_node_;
  host_->close();
  host_node_.reset();
  ASSERT_TRUE(fwdv_eventually([&] { return gone.expired(); }));
  forget_states();
  log::CaptureSink cap;
  EXPECT_TRUE(closed_without_data(port));
  ASSERT_TRUE(fwdv_eventually([&] { return state_of() == "error"; }));
  // Kept as a variable because the listed entry points into it.
  auto l = list();
  const std::string error = *listed(l)->find("error")->if_string();
  EXPECT_FALSE(error.empty());
  // The connect routine's own text, not a host that never answered.
  EXPECT_NE(error, i18n::tr_owned(kTimeoutKey));
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kNoSessionLog, {{"error", error}}));
  EXPECT_EQ(seen_states(), (std::vector<std::string>{"connecting", "error"}));
  // Each local connection is one more attempt.
  EXPECT_TRUE(closed_without_data(port));
  EXPECT_TRUE(fwdv_eventually([&] { return cap.count(log::Level::Info, kLogTarget, kNoSessionLog) == 2; }));
}

TEST_F(FwdViewerTest, StoppingSaysByeToTheHostAndThePortRefuses) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().detail;
  const auto port = static_cast<std::uint16_t>(*listed(started.value())->find("port")->as_u64());
  ASSERT_EQ(round_trip(port, "up"), "up");
  (void)stop(app_, kKey);
  EXPECT_TRUE(fwdv_eventually([&] { return host_->seen().byes == 1; }));
  // Polled, since the listener closes a little after the stop. Until then a connect may still
  // succeed, so each try uses a new socket.
  EXPECT_TRUE(fwdv_eventually([&] {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::connection_refused;
  }));
}

TEST_F(FwdViewerTest, ARunningKeyIsAnsweredWithoutAskingTheAccount) {
  ASSERT_TRUE(start());
  // Taken after the first start, which did ask, so any rise belongs to the second.
  const std::size_t asked = device_requests();
  sim_.clear();
  forget_states();
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(device_requests(), asked);
  // An already running forward is reported as it stands: no event is raised and, as the next check
  // shows, no second entry is made.
  EXPECT_TRUE(seen_states().empty());
  EXPECT_EQ(again.value().find("forwards")->if_array()->size(), 1u);
}

TEST_F(FwdViewerTest, TheLabelIsCutToEightyCharactersNotBytes) {
  std::string label;
  // These two bytes are one character in UTF-8, so the label has 100 characters in 200 bytes. Cut
  // to 80 characters it keeps 160 bytes; a cut by bytes would keep only 80.
  for (int i = 0; i < 100; ++i) label += "\xC3\xA9";
  auto started = start(label);
  ASSERT_TRUE(started) << started.error().detail;
  const std::string stored = *listed(started.value())->find("label")->if_string();
  EXPECT_EQ(stored.size(), 160u);
  EXPECT_EQ(stored, label.substr(0, 160));
}

struct FwdvDeviceCase {
  const char* name;
  std::string devices;
};

TEST_F(FwdViewerTest, ADeviceWithoutARelayIdOrNotListedIsNoDevice) {
  // The cases include a numeric relay id and the id "dev4", which is only a prefix of the wanted
  // "dev42" and must not match it.
  const FwdvDeviceCase cases[] = {
      {"empty relay id", R"({"devices":[{"id":"dev42","relay_id":""}]})"},
      {"relay id not text", R"({"devices":[{"id":"dev42","relay_id":7}]})"},
      {"not listed", R"({"devices":[{"id":"dev4","relay_id":"9"}]})"},
      {"devices not a list", R"({"devices":{"id":"dev42"}})"},
      {"no devices", R"({})"},
  };
  for (const auto& c : cases) {
    // Replaces the answer from SetUp(), so the following start reads this case's list.
    standin_->update_script([&](tools::account_standin::Script& s) {
      s.answers = {tools::account_standin::ScriptedAnswer{{"GET", "/v1/devices"}, 0, 200, {"application/json", c.devices}}};
    });
    auto started = start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().detail, i18n::tr_owned(kNoDeviceKey)) << c.name;
  }
  // None of the failed starts may leave an entry behind.
  EXPECT_EQ(list().to_text(), R"({"forwards":[]})");
}

TEST_F(FwdViewerTest, ARememberedPortHeldElsewhereGivesANewPortThatIsRemembered) {
  asio::io_context io;
  // Listens until the test ends, so the remembered port cannot be bound.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t held = holder.local_endpoint().port();
  remember_port(app_, kKey, held);
  auto started = start();
  ASSERT_TRUE(started) << started.error().detail;
  const auto port = static_cast<std::uint16_t>(*listed(started.value())->find("port")->as_u64());
  EXPECT_NE(port, held);
  // The new port replaces the held one in the saved state, so the next start tries this one first.
  EXPECT_EQ(saved_port(app_, kKey), port);
  // A free remembered port is taken as it is. The stop aborts the forward's
  // task, which lets go of its listener a moment later.
  (void)stop(app_, kKey);
  // The probe's listener is a temporary and closes at the end of the expression, which leaves the
  // port free for the start below.
  ASSERT_TRUE(fwdv_eventually([&] { return listen_on_loopback(port).ok(); }));
  auto again = start();
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(*listed(again.value())->find("port")->as_u64(), port);
}

TEST_F(FwdViewerTest, OfflineFailsAfterThePortWasRememberedAndListsNothing) {
  state_->node->set(nullptr);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().detail, "go online first");
  // The port is saved before the link is tried, so it survives the failure although no forward is
  // listed.
  EXPECT_TRUE(saved_port(app_, kKey).has_value());
  EXPECT_EQ(list().to_text(), R"({"forwards":[]})");
}

TEST_F(FwdViewerTest, TheListenerTakesLoopbackOnly) {
  auto bound = listen_on_loopback(0);
  ASSERT_TRUE(bound);
  boost::system::error_code ec;
  EXPECT_EQ(bound.value().local_endpoint(ec).address(), asio::ip::address_v4::loopback());
}

}  // namespace
}  // namespace kestrune::app::forward::viewer_side_test
