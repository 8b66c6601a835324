// The host connection task against scripted viewers over real sessions (two
// nodes on 127.0.0.1 with a real handshake), its timers on a manual clock,
// the account's trust verdict given by the test, the user's answers through
// respond_request.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/audit_watch/port.hpp"
#include "app/auth/approval.hpp"
#include "app/auth/membership.hpp"
#include "app/auth/session_password.hpp"
#include "app/auth/throttle.hpp"
#include "app/auth/same_device.hpp"
#include "app/host/serve_connection.hpp"
#include "app/host/host_restart.hpp"
#include "app/host/privacy/privacy.hpp"
#include "app/host/online_hooks.hpp"
#include "app/host/session_end.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/host/session_tasks.hpp"
#include "app/session_links/store.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "app/state/app_state.hpp"
#include "app/state/pending_approvals.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/auth/viewer.hpp"
#include "kestrune-core/service/send.hpp"
#include "platform/sim/webview.hpp"
#include "support/env.hpp"
#include "support/host_app.hpp"
#include "app/tests/support/node_tasks.hpp"

namespace kestrune::app::host {
namespace {

namespace asio = boost::asio;
namespace viewer_auth = core::service::auth;
namespace trust = account::trust;
using core::connection::Node;
using core::connection::Session;
using core::connection::SocketAddress;
using core::service::wire::Message;
using core::service::wire::SecretKind;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 10s;
constexpr std::string_view kPeer = "10.0.0.9:4000";
constexpr std::string_view kLinkId = "abcdefghijklmnopqrstuv";
constexpr std::string_view kLinkSecret = "0123456789abcdefghijkl";

using testing::as_optional;

// The viewer's side of one proof, and the host's next word after it.
asio::awaitable<viewer_auth::AuthReply> viewer_proves(Session& s, SecretKind kind, std::string link,
                                                      std::string password) {
  auto state = co_await viewer_auth::start_pake(s, kind, std::move(link), std::move(password));
  if (!state) co_return viewer_auth::reply::Closed{};
  auto r = co_await viewer_auth::recv_reply(s);
  auto* reply = std::get_if<viewer_auth::reply::PakeReply>(&r);
  if (!reply) co_return r;
  auto done = co_await viewer_auth::finish_pake(s, std::move(*state), reply->yb, reply->tag);
  (void)done;
  auto next = co_await viewer_auth::recv_reply(s);
  co_return next;
}

// Only the viewer's proof: the host's verdict is read afterwards.
asio::awaitable<bool> viewer_link_proof(Session& s, std::string link, std::string secret) {
  auto state = co_await viewer_auth::start_pake(s, SecretKind::link, std::move(link), std::move(secret));
  if (!state) co_return false;
  auto r = co_await viewer_auth::recv_reply(s);
  auto* reply = std::get_if<viewer_auth::reply::PakeReply>(&r);
  if (!reply) co_return false;
  auto done = co_await viewer_auth::finish_pake(s, std::move(*state), reply->yb, reply->tag);
  co_return done && *done;
}

class ServeConnection : public testing::HostAppFixture {
 protected:
  ServeConnection() : HostAppFixture(3, 1, kWaitLimit) {
    session_links::store().forget();
    session_links::set_server_call([this](shell::AppHandle,
                                          std::string path) -> core::runtime::Task<Result<void, std::string>> {
      std::scoped_lock lock(mu_);
      reported_.push_back(path);
      co_return Result<void, std::string>{};
    });
    for (const char* name : {"session", "session-password", "session-links"}) {
      sim_.listen(name, [this, name](const std::string& payload) {
        std::scoped_lock lock(mu_);
        events_.push_back(std::string(name) + " " + payload);
      });
    }
    host_node_ = bind(71);
    viewer_node_ = bind(72);
    viewer_key_ = core::crypto::x25519_public(secret_of(72));
  }
  ~ServeConnection() override {
    for (auto& t : tasks_) t.abort();
    wait_until([&] {
      for (auto& t : tasks_)
        if (!t.finished()) return false;
      return true;
    });
    session_links::set_server_call({});
    session_links::store().forget();
    reset_counts();
    rt_.shutdown();
  }

  static core::crypto::X25519Key secret_of(std::uint8_t seed) {
    core::crypto::X25519Key secret;
    secret.fill(seed);
    return secret;
  }
  std::shared_ptr<Node> bind(std::uint8_t seed) {
    return app::testing::bind_seeded_node("connection-test", seed, relay_.local_endpoint().port(), rt_);
  }

  ConnectionDeps deps() {
    return deps_with([this](shell::AppHandle, DeviceKey) -> core::runtime::Task<trust::TrustVerdict> {
      ++trust_checks_;
      co_return verdict_;
    });
  }

  // A new viewer connects; its connection task starts. Answers the viewer's session.
  Session& connect(std::uint64_t sid, bool key_known = true) {
    auto session = run(viewer_node_->connect_direct(host_node_->local_addr(), std::nullopt, false));
    if (!session) throw std::runtime_error(core::connection::connect_error_text(session.error()));
    viewers_.push_back(std::make_unique<Session>(std::move(session).value()));
    auto incoming = run(host_node_->next_incoming());
    if (!incoming) throw std::runtime_error("no incoming session");
    std::optional<DeviceKey> key;
    if (key_known) key = run(peer_key_of(*incoming));
    ConnectionInputs in{app_, std::string(kPeer), std::move(*incoming), sid, key, deps()};
    tasks_.push_back(TaskHandle::spawn(core::runtime::executor(rt_), serve_connection(std::move(in)), "connection"));
    return *viewers_.back();
  }
  TaskHandle& task() { return tasks_.back(); }
  bool ended() {
    return wait_until([&] { return task().finished(); });
  }

  void send(Session& v, Message m) { ASSERT_TRUE(run(core::service::send_message(v, std::move(m)))); }
  Message next(Session& v) {
    auto got = run(v.recv());
    if (!got) throw std::runtime_error("the viewer's session closed");
    return Message::decode(*got).value();
  }
  // The next message that is not a data message (the serve loop's policy notices are skipped).
  Message next_control(Session& v) {
    for (;;) {
      Message m = next(v);
      if (!m.is<Message::Data>()) return m;
    }
  }
  // After the task ended: nothing arrives within a short while.
  bool nothing_arrives(Session& v) {
    std::this_thread::sleep_for(200ms);
    return !v.try_recv().has_value();
  }
  // The approval request the task opened, once it waits on its timers.
  std::uint64_t pending_request() {
    std::optional<std::uint64_t> id;
    wait_until([&] {
      st().pending_approvals->with([&](state::ApprovalSenders& t) {
        if (!t.empty()) id = t.begin()->first;
      });
      return id.has_value();
    });
    if (!id) throw std::runtime_error("no approval request");
    return *id;
  }
  void advance_when_waiting(std::chrono::seconds by, std::size_t timers) {
    wait_until([&] { return clock_.pending_timers() >= timers; });
    clock_.advance(by);
  }

  std::vector<std::string> events() {
    std::scoped_lock lock(mu_);
    return events_;
  }
  std::size_t index_of(std::string_view prefix) {
    const auto e = events();
    for (std::size_t i = 0; i < e.size(); ++i)
      if (e[i].starts_with(prefix)) return i;
    return e.size();
  }
  bool has_event(std::string_view prefix) { return index_of(prefix) < events().size(); }
  // Events may follow the step a test waits on (the approval table is filled before its event goes out).
  bool saw_event(std::string_view prefix) {
    return wait_until([&] { return has_event(prefix); });
  }
  void add_link(bool ask) {
    session_links::Entry e;
    e.id = std::string(kLinkId);
    e.digest = session_links::secret_digest(kLinkSecret);
    e.expires_at = session_links::wall_now_ms() + 3'600'000;
    e.created_at = 1;
    e.ask = ask;
    e.url = "https://links.test/l";
    session_links::add(app_, e);
  }
  std::vector<session_links::Entry> links() { return session_links::store().entries(app_); }
  // The server heard of the spent link (the report is a task of its own).
  bool reported() {
    return wait_until([&] {
      std::scoped_lock lock(mu_);
      return reported_ == std::vector<std::string>{"/v1/links/" + std::string(kLinkId) + "/used"};
    });
  }
  void set_unattended(bool on) {
    st().settings->with([&](core::config::Config& c) { c.unattended_access = on; });
  }

  std::shared_ptr<Node> host_node_;
  std::shared_ptr<Node> viewer_node_;
  DeviceKey viewer_key_{};
  trust::TrustVerdict verdict_ = trust::Stranger{};
  std::vector<std::unique_ptr<Session>> viewers_;
  std::vector<TaskHandle> tasks_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> reported_;
};

TEST_F(ServeConnection, AdmissionStopsAtThirtyTwoWaiting) {
  core::log::CaptureSink logs;
  auth_waiting().store(kAuthWaitingLimit);
  auto& dropped = connect(1);
  EXPECT_TRUE(ended());
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, kHostLogTarget, kTooManyWaitingLog,
                            {{"peer", std::string(kPeer)}}));
  EXPECT_TRUE(nothing_arrives(dropped));
  EXPECT_EQ(auth_waiting().load(), kAuthWaitingLimit);

  // One of the 32 decides: the next is admitted and waits.
  auth_waiting().store(kAuthWaitingLimit - 1);
  connect(2);
  EXPECT_TRUE(wait_until([] { return auth_waiting().load() == kAuthWaitingLimit; }));
  // Dropped while it waits: its slot comes back.
  task().abort();
  EXPECT_TRUE(ended());
  EXPECT_EQ(auth_waiting().load(), kAuthWaitingLimit - 1);
}

TEST_F(ServeConnection, ASilentPeerIsDroppedAfterTenSeconds) {
  auto& v = connect(1);
  EXPECT_TRUE(wait_until([] { return auth_waiting().load() == 1; }));
  advance_when_waiting(kSilentCallerLimit - 1s, 1);
  EXPECT_FALSE(task().finished());
  clock_.advance(1s);
  EXPECT_TRUE(ended());
  EXPECT_TRUE(nothing_arrives(v));
  EXPECT_EQ(auth_waiting().load(), 0u);
}

TEST_F(ServeConnection, BadFirstMessagesEndSilently) {
  const std::vector<Message> firsts = {
      Message{Message::PakeStart{SecretKind::otp, "", Bytes(31, 7)}},
      Message{Message::Ping{}},
  };
  std::uint64_t sid = 1;
  for (const auto& m : firsts) {
    auto& v = connect(sid++);
    send(v, m);
    EXPECT_TRUE(ended());
    EXPECT_TRUE(nothing_arrives(v));
  }
  EXPECT_EQ(auth_waiting().load(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(ServeConnection, ATrustedMemberIsAcceptedWithTheVerdictsRights) {
  set_unattended(true);
  verdict_ = trust::Member{true, false};
  core::log::CaptureSink logs;
  auto& v = connect(5);
  ASSERT_TRUE(run(viewer_auth::send_pake_skip(v)));
  EXPECT_TRUE(next(v).is<Message::Ok>());
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kHostLogTarget, kUnattendedLog,
                            {{"peer", std::string(kPeer)}, {"trust", "Member { view_only: true, full: false }"}}));
  // The session joins the registry, then the kick and sender tables.
  EXPECT_TRUE(wait_until([&] {
    return st().session_registry->contains(5) && st().kick_table->contains(5) && st().sender_table->contains(5);
  }));
  const auto entry = st().session_registry->get(5);
  EXPECT_TRUE(entry->view_only);
  EXPECT_TRUE(entry->no_files);
  EXPECT_FALSE(entry->game_mode);
  EXPECT_EQ(entry->revision, 1u);
  EXPECT_GT(entry->since_ms, 0u);
  EXPECT_TRUE(st().kick_table->contains(5));
  EXPECT_TRUE(st().sender_table->contains(5));
  EXPECT_EQ(st().session_password->get(), "") << "no one-time password for a trusted peer";
  EXPECT_EQ(membership_->device_count(), 0u) << "a trusted session never joins the membership";
  EXPECT_EQ(auth_waiting().load(), 0u);

  // The disconnect command ends it with a goodbye, and the tables forget it.
  auth::disconnect_peer(st(), *membership_, 5);
  EXPECT_TRUE(next_control(v).is<Message::Bye>());
  EXPECT_TRUE(ended());
  EXPECT_FALSE(st().session_registry->contains(5));
  EXPECT_FALSE(st().sender_table->contains(5));
}

TEST_F(ServeConnection, ForwardMessagesReachTheSessionsForwardTask) {
  set_unattended(true);
  verdict_ = trust::Account{};
  sim_.listen("forward-access", [this](const std::string& payload) {
    std::scoped_lock lock(mu_);
    events_.push_back("forward-access " + payload);
  });
  auto& v = connect(6);
  ASSERT_TRUE(run(viewer_auth::send_pake_skip(v)));
  EXPECT_TRUE(next(v).is<Message::Ok>());
  EXPECT_TRUE(wait_until([&] { return st().session_registry->contains(6); }));
  send(v, Message{Message::Data{core::service::wire::FwdOpen{3, "web"}}});
  // This host is signed in to no account: the session's forward task refuses the open.
  std::optional<core::service::wire::FwdClose> refusal;
  for (int i = 0; i < 32 && !refusal; ++i) {
    Message m = next(v);
    if (const auto* d = std::get_if<Message::Data>(&m.value)) {
      if (const auto* c = std::get_if<core::service::wire::FwdClose>(&d->msg)) refusal = *c;
    }
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, (core::service::wire::FwdClose{3, core::service::wire::kCloseImmediately, "refused"}));
  ASSERT_TRUE(saw_event("forward-access "));
  const auto e = events();
  const auto payload = core::json::Value::parse(e[index_of("forward-access ")].substr(15)).value();
  EXPECT_EQ(payload, core::json::Value::parse(R"({"sid":6,"peer":"10.0.0.9:4000","kind":"refused","service":"web","reason":"refused"})").value());
}

TEST_F(ServeConnection, AFileFromTheViewerIsKeptOnlyWhenTheSessionMayUseFiles) {
  struct Case {
    const char* name;
    trust::TrustVerdict verdict;
    bool kept;
  };
  const Case cases[] = {{"full rights", trust::Account{}, true}, {"a member without full rights", trust::Member{false, false}, false}};
  const auto home = dir_ / "user";
  app_.env = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "home").string()},
                                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                   {"HOME", home.string()}});
  sim_.listen("file-recv", [this](const std::string& payload) {
    std::scoped_lock lock(mu_);
    events_.push_back("file-recv " + payload);
  });
  set_unattended(true);
  std::uint64_t sid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verdict_ = c.verdict;
    auto& v = connect(++sid);
    ASSERT_TRUE(run(viewer_auth::send_pake_skip(v)));
    EXPECT_TRUE(next(v).is<Message::Ok>());
    ASSERT_TRUE(wait_until([&] { return st().session_registry->contains(sid); }));
    const std::uint32_t id = 0x5000 + static_cast<std::uint32_t>(sid);
    const std::string text = "hello world";
    send(v, Message{Message::Data{core::service::wire::FileBegin{id, "hello.txt", text.size(), 1}}});
    send(v, Message{Message::Data{core::service::wire::FileChunk{id, 0, Bytes(text.begin(), text.end())}}});
    send(v, Message{Message::Data{core::service::wire::FileEnd{id}}});
    const auto kept = home / "Kestrune Received" / "hello.txt";
    if (c.kept) {
      std::optional<core::service::wire::FileAck> ack;
      for (int i = 0; i < 32 && !ack; ++i) {
        Message m = next(v);
        if (const auto* d = std::get_if<Message::Data>(&m.value)) {
          if (const auto* a = std::get_if<core::service::wire::FileAck>(&d->msg)) ack = *a;
        }
      }
      ASSERT_TRUE(ack.has_value());
      EXPECT_EQ(ack->id, id);
      ASSERT_TRUE(saw_event("file-recv "));
      const auto e = events();
      EXPECT_EQ(e[index_of("file-recv ")].substr(10),
                R"({"peer":"10.0.0.9:4000","name":"hello.txt","bytes":11,"ok":true,"xferId":)" + std::to_string(id) + "}");
      std::ifstream in(kept);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), text);
      std::filesystem::remove(kept);
    } else {
      std::this_thread::sleep_for(300ms);
      bool answered = false;
      while (auto got = v.try_recv()) {
        auto m = Message::decode(*got);
        if (!m) continue;
        if (const auto* d = std::get_if<Message::Data>(&m->value)) {
          answered = answered || std::holds_alternative<core::service::wire::FileAck>(d->msg);
        }
      }
      EXPECT_FALSE(answered);
      EXPECT_FALSE(std::filesystem::exists(kept));
    }
  }
  std::scoped_lock lock(mu_);
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(), [](const std::string& e) { return e.rfind("file-recv ", 0) == 0; }), 1);
}

// systemctl and busctl are the stand-in for the whole test; a restart test
// without it stops before it sends anything.
class ServeRestartStandin {
 public:
  explicit ServeRestartStandin(const std::filesystem::path& record) : record_(record) {
    for (const char* name : {"KESTRUNE_SYSTEMCTL", "KESTRUNE_BUSCTL", "KESTRUNE_RESTART_STANDIN_LOG",
                             "KESTRUNE_RESTART_STANDIN_CANREBOOT", "KESTRUNE_RESTART_STANDIN_FAIL"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("KESTRUNE_SYSTEMCTL", KESTRUNE_RESTART_STANDIN_PROGRAM, 1);
    ::setenv("KESTRUNE_BUSCTL", KESTRUNE_RESTART_STANDIN_PROGRAM, 1);
    ::setenv("KESTRUNE_RESTART_STANDIN_LOG", record_.c_str(), 1);
    ::unsetenv("KESTRUNE_RESTART_STANDIN_CANREBOOT");
    ::unsetenv("KESTRUNE_RESTART_STANDIN_FAIL");
    host_restart::in_progress().store(false);
  }
  ~ServeRestartStandin() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    host_restart::in_progress().store(false);
  }
  static bool in_place() {
    const char* a = std::getenv("KESTRUNE_SYSTEMCTL");
    const char* b = std::getenv("KESTRUNE_BUSCTL");
    return a && b && std::string_view(a) == KESTRUNE_RESTART_STANDIN_PROGRAM &&
           std::string_view(b) == KESTRUNE_RESTART_STANDIN_PROGRAM;
  }
  std::string calls() const { return app::testing::slurp(record_); }

 private:
  std::filesystem::path record_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ServeConnectionRestart : public ServeConnection {
 protected:
  ServeConnectionRestart() : standin_(dir_ / "restart-calls.log") {}
  // A short wait: whether something happened within the step just taken.
  static bool wait_until_short(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  Session& accepted(std::uint64_t sid, bool view_only) {
    set_unattended(true);
    verdict_ = trust::Member{view_only, true};
    auto& v = connect(sid);
    EXPECT_TRUE(run(viewer_auth::send_pake_skip(v)));
    EXPECT_TRUE(next(v).is<Message::Ok>());
    EXPECT_TRUE(wait_until([&] { return st().session_registry->contains(sid); }));
    return v;
  }
  void ask(Session& v) {
    if (!ServeRestartStandin::in_place()) throw std::logic_error("a restart test without the stand-in");
    send(v, Message{Message::Data{core::service::wire::RestartHost{}}});
  }
  core::service::wire::RestartAck next_ack(Session& v) {
    for (int i = 0; i < 64; ++i) {
      Message m = next(v);
      if (const auto* d = std::get_if<Message::Data>(&m.value)) {
        if (const auto* a = std::get_if<core::service::wire::RestartAck>(&d->msg)) return *a;
      }
    }
    throw std::runtime_error("no RestartAck");
  }
  // Time passes while the viewer keeps the session alive; the ping reaches the serve loop first.
  void pass(Session& v, std::chrono::milliseconds total) {
    while (total.count() > 0) {
      const auto step = std::min<std::chrono::milliseconds>(total, 1000ms);
      send(v, Message{Message::Ping{}});
      std::this_thread::sleep_for(30ms);
      clock_.advance(step);
      total -= step;
    }
  }
  std::size_t reboots() const {
    const std::string all = standin_.calls();
    std::size_t n = 0;
    for (std::size_t at = all.find("reboot\n"); at != std::string::npos; at = all.find("reboot\n", at + 1))
      n += at == 0 || all[at - 1] == '\n';
    return n;
  }
  std::vector<std::string> restart_events() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.starts_with("session ") && e.find(R"("kind":"restart")") != std::string::npos) out.push_back(e.substr(8));
    return out;
  }

  ServeRestartStandin standin_;
};

TEST_F(ServeConnectionRestart, ARestartRequestIsAnsweredThenRebootsAndTheSessionWaitsItsTurn) {
  core::log::CaptureSink logs;
  auto& v = accepted(5, false);
  ask(v);
  EXPECT_EQ(next_ack(v), (core::service::wire::RestartAck{"", 5}));
  EXPECT_NE(standin_.calls().find("CanReboot"), std::string::npos);
  EXPECT_EQ(reboots(), 0u) << "answered before the command runs";
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, host_restart::kLogTarget, host_restart::kRestartsLog,
                            {{"who", std::string(kPeer)}, {"delay", static_cast<std::uint64_t>(5)}}));
  // The reboot runs 5 s after the answer: never before 4 s; its record is
  // written by the stand-in, a process of its own, whose start under the
  // sanitizers on a busy machine can take a second or more.
  int at = 0;
  for (int s = 1; s <= 8 && at == 0; ++s) {
    pass(v, 1000ms);
    if (wait_until_short([&] { return reboots() == 1; })) at = s;
  }
  EXPECT_GE(at, 4);
  EXPECT_LE(at, 7);
  // 9.9 s after the accepted request: too soon; at 10 s it is taken, and the guard answers.
  pass(v, std::chrono::milliseconds(9900 - at * 1000));
  ask(v);
  EXPECT_EQ(next_ack(v), (core::service::wire::RestartAck{"Wait a few seconds before you ask again.", 0}));
  pass(v, 100ms);
  ask(v);
  EXPECT_EQ(next_ack(v), (core::service::wire::RestartAck{std::string(host_restart::kInProgress), 0}));
  EXPECT_EQ(reboots(), 1u);
  EXPECT_TRUE(wait_until([&] { return restart_events().size() == 2; }));
  EXPECT_EQ(restart_events()[0], R"({"kind":"restart","peer":"10.0.0.9:4000","sid":5,"detail":""})");
}

TEST_F(ServeConnectionRestart, AViewOnlySessionIsRefusedWithoutTryingAndShownOnce) {
  core::log::CaptureSink logs;
  auto& v = accepted(6, true);
  ask(v);
  const core::service::wire::RestartAck refused{std::string(host_restart::kViewOnly), 0};
  EXPECT_EQ(next_ack(v), refused);
  pass(v, 10000ms);
  ask(v);
  EXPECT_EQ(next_ack(v), refused);
  EXPECT_EQ(standin_.calls(), "") << "nothing was asked of the system";
  EXPECT_EQ(logs.count(core::log::Level::Warn, host_restart::kLogTarget, host_restart::kRestartsLog), 0u);
  EXPECT_EQ(logs.count(core::log::Level::Warn, host_restart::kLogTarget, host_restart::kRefusedLog), 0u);
  EXPECT_EQ(logs.count(core::log::Level::Info, host_restart::kLogTarget, host_restart::kRequestedLog), 2u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(restart_events().size(), 1u);
}

TEST_F(ServeConnectionRestart, APolkitChallengeIsWordedForTheViewerAndTheLocalUser) {
  ::setenv("KESTRUNE_RESTART_STANDIN_CANREBOOT", "s \"challenge\"", 1);
  auto& v = accepted(7, false);
  ask(v);
  EXPECT_EQ(next_ack(v), (core::service::wire::RestartAck{std::string(host_restart::kPolkitRefusal), 0}));
  EXPECT_FALSE(host_restart::in_progress().load());
  EXPECT_TRUE(wait_until([&] { return restart_events().size() == 1; }));
  EXPECT_EQ(restart_events()[0], std::string(R"({"kind":"restart","peer":"10.0.0.9:4000","sid":7,"detail":")") +
                                     std::string(host_restart::kPolkitRefusal) + "\"}");
  EXPECT_EQ(reboots(), 0u);
}

TEST_F(ServeConnection, UnattendedWithAnUnknownKeyMustAuthenticate) {
  set_unattended(true);
  verdict_ = trust::Member{false, true};
  core::log::CaptureSink logs;
  auto& v = connect(5, /*key_known=*/false);
  ASSERT_TRUE(run(viewer_auth::send_pake_skip(v)));
  EXPECT_TRUE(next(v).is<Message::NeedSecret>());
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kHostLogTarget, kUnattendedLog,
                            {{"peer", std::string(kPeer)}, {"trust", "Stranger"}}));
  EXPECT_EQ(trust_checks_.load(), 0);
  EXPECT_TRUE(saw_event("session-password "));
  EXPECT_NE(st().session_password->get(), "");
}

TEST_F(ServeConnection, TheOneTimePasswordMatchesWithoutCaseOrHyphens) {
  st().session_password->set("abcd-efgh");
  auto& v = connect(5);
  send(v, Message{Message::Auth{"AB-CDEF-GH"}});
  EXPECT_TRUE(next(v).is<Message::Ok>());
  const std::string fresh = st().session_password->get();
  EXPECT_NE(fresh, "abcd-efgh");
  EXPECT_TRUE(saw_event("session-password \"" + fresh + "\""));
  EXPECT_TRUE(wait_until([&] { return st().session_registry->contains(5); }));
  EXPECT_FALSE(st().session_registry->get(5)->view_only);
  EXPECT_EQ(membership_->member_view_only(viewer_key_, 5), false) << "a fresh authentication is recorded";
  EXPECT_TRUE(membership_->has_recent(viewer_key_));
}

TEST_F(ServeConnection, APermanentPasswordSwitchedOffGetsThePrompt) {
  st().settings->with([](core::config::Config& c) { c.connect_password = "Permanent-1"; });
  for (std::uint32_t i = 0; i < auth::kPermanentLimit; ++i) (void)auth::throttle_permanent_failure();
  ASSERT_TRUE(auth::permanent_password_off());
  auto& v = connect(5);
  send(v, Message{Message::Auth{"Permanent-1"}});
  EXPECT_TRUE(next(v).is<Message::NeedPassword>());
  const auto id = pending_request();
  EXPECT_TRUE(saw_event("session {\"kind\":\"request\""));
  auth::respond_request(st(), id, false, false);
  EXPECT_TRUE(next(v).is<Message::Denied>());
  EXPECT_TRUE(ended());
}

TEST_F(ServeConnection, ASkipIsNeverAWrongGuess) {
  auto& v = connect(5);
  ASSERT_TRUE(run(viewer_auth::send_pake_skip(v)));
  EXPECT_TRUE(next(v).is<Message::NeedSecret>());
  const auto id = pending_request();
  EXPECT_FALSE(auth::auth_throttle().failures_of(kPeer).has_value());
  auth::respond_request(st(), id, true, true);
  EXPECT_TRUE(next(v).is<Message::Ok>());
  EXPECT_TRUE(wait_until([&] { return st().session_registry->contains(5); }));
  EXPECT_TRUE(st().session_registry->get(5)->view_only) << "the answer's view-only right";
  EXPECT_EQ(membership_->member_view_only(viewer_key_, 5), true);
}

TEST_F(ServeConnection, ALockedOutPeerIsRefusedWithoutAPrompt) {
  st().session_password->set("abcd-efgh");
  for (std::uint32_t i = 0; i < auth::kPeerLockThreshold; ++i) (void)auth::throttle_record_failure(kPeer);
  core::log::CaptureSink logs;
  auto& v = connect(5);
  send(v, Message{Message::Auth{"abcd-efgh"}});
  EXPECT_TRUE(next(v).is<Message::Denied>());
  EXPECT_TRUE(ended());
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, kHostLogTarget, kThrottledLog, {{"peer", std::string(kPeer)}}));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kHostLogTarget, kRejectedLog, {{"peer", std::string(kPeer)}}));
  EXPECT_TRUE(saw_event("session {\"kind\":\"rejected\",\"peer\":\"10.0.0.9:4000\",\"sid\":5,\"detail\":\"\"}"));
  EXPECT_FALSE(has_event("session {\"kind\":\"request\""));
  EXPECT_EQ(st().session_password->get(), "abcd-efgh");
  EXPECT_EQ(auth_waiting().load(), 0u);
}

TEST_F(ServeConnection, ASecondSessionOfTheDeviceIsPreauthorised) {
  st().session_password->set("abcd-efgh");
  auto& first = connect(5);
  send(first, Message{Message::Auth{"abcd-efgh"}});
  EXPECT_TRUE(next(first).is<Message::Ok>());
  EXPECT_TRUE(wait_until([&] { return st().session_registry->contains(5); }));
  core::log::CaptureSink logs;
  auto& second = connect(6);
  ASSERT_TRUE(run(viewer_auth::send_pake_skip(second)));
  EXPECT_TRUE(next(second).is<Message::Ok>());
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kHostLogTarget, kPreauthorizedLog,
                            {{"peer", std::string(kPeer)}, {"view_only", "false"}}));
  EXPECT_TRUE(wait_until([&] { return membership_->member_view_only(viewer_key_, 6).has_value(); }));
}

TEST_F(ServeConnection, ALinkWithoutAskAdmitsWithFullControlAndIsSpent) {
  add_link(false);
  set_unattended(true);
  verdict_ = trust::Member{true, false};
  auto& v = connect(5);
  const auto reply = run(viewer_proves(v, SecretKind::link, std::string(kLinkId), std::string(kLinkSecret)));
  EXPECT_TRUE(std::holds_alternative<viewer_auth::reply::Ok>(reply));
  EXPECT_TRUE(wait_until([&] { return st().session_registry->contains(5); }));
  EXPECT_FALSE(st().session_registry->get(5)->view_only);
  EXPECT_TRUE(links().empty());
  EXPECT_TRUE(saw_event("session-links null"));
  EXPECT_TRUE(reported());
  EXPECT_EQ(membership_->device_count(), 0u) << "a link-admitted session never joins the membership";
}

TEST_F(ServeConnection, ALinkSecretAsAPasswordAdmitsWithoutAProof) {
  add_link(false);
  auto& v = connect(5);
  send(v, Message{Message::Auth{std::string(kLinkSecret)}});
  EXPECT_TRUE(next(v).is<Message::Ok>());
  EXPECT_TRUE(links().empty());
  EXPECT_TRUE(reported());
}

TEST_F(ServeConnection, AnAskedLinkThatIsDeniedIsStillSpent) {
  add_link(true);
  auto& v = connect(5);
  ASSERT_TRUE(run(viewer_link_proof(v, std::string(kLinkId), std::string(kLinkSecret))));
  const auto id = pending_request();
  EXPECT_TRUE(saw_event("session {\"kind\":\"request\",\"peer\":\"10.0.0.9:4000\",\"sid\":0,\"detail\":\"link\"}"));
  auth::respond_request(st(), id, false, false);
  EXPECT_TRUE(next(v).is<Message::Denied>());
  EXPECT_TRUE(ended());
  EXPECT_TRUE(links().empty());
  EXPECT_TRUE(reported());
}

TEST_F(ServeConnection, AnAskedLinkAllowedViewOnly) {
  add_link(true);
  auto& v = connect(5);
  ASSERT_TRUE(run(viewer_link_proof(v, std::string(kLinkId), std::string(kLinkSecret))));
  auth::respond_request(st(), pending_request(), true, true);
  EXPECT_TRUE(next(v).is<Message::Ok>());
  EXPECT_TRUE(wait_until([&] { return st().session_registry->contains(5); }));
  EXPECT_TRUE(st().session_registry->get(5)->view_only);
  EXPECT_TRUE(links().empty());
  EXPECT_TRUE(reported());
  EXPECT_EQ(membership_->device_count(), 0u);
}

TEST_F(ServeConnection, AnAskedLinkWithoutAnAnswerIsReleased) {
  add_link(true);
  auto& v = connect(5);
  ASSERT_TRUE(run(viewer_link_proof(v, std::string(kLinkId), std::string(kLinkSecret))));
  pending_request();
  // A message meanwhile does not extend the wait.
  advance_when_waiting(30s, 1);
  send(v, Message{Message::Auth{"anything"}});
  advance_when_waiting(30s, 1);
  EXPECT_TRUE(next(v).is<Message::Denied>());
  EXPECT_TRUE(ended());
  ASSERT_EQ(links().size(), 1u);
  EXPECT_FALSE(links()[0].claimed);
  EXPECT_EQ(st().pending_approvals->with([](auto& t) { return t.size(); }), 0u);
}

TEST_F(ServeConnection, CancellingDuringALinkApprovalReleasesEverything) {
  add_link(true);
  auto& v = connect(5);
  ASSERT_TRUE(run(viewer_link_proof(v, std::string(kLinkId), std::string(kLinkSecret))));
  pending_request();
  task().abort();
  EXPECT_TRUE(ended());
  EXPECT_EQ(st().pending_approvals->with([](auto& t) { return t.size(); }), 0u);
  ASSERT_EQ(links().size(), 1u);
  EXPECT_FALSE(links()[0].claimed);
  EXPECT_EQ(auth_waiting().load(), 0u);
  EXPECT_TRUE(nothing_arrives(v));
}

TEST_F(ServeConnection, WrongAndUnknownLinksFailLikeAWrongSecret) {
  add_link(false);
  struct Case {
    std::string id;
    std::string secret;
  };
  std::uint64_t sid = 1;
  for (const Case& c : {Case{std::string(kLinkId), "wrong-secret"}, Case{"zzzzzzzzzzzzzzzzzzzzzz", std::string(kLinkSecret)}}) {
    auto& v = connect(sid++);
    const auto reply = run(viewer_proves(v, SecretKind::link, c.id, c.secret));
    EXPECT_TRUE(std::holds_alternative<viewer_auth::reply::NeedSecret>(reply)) << c.id;
    task().abort();
    EXPECT_TRUE(ended());
    ASSERT_EQ(links().size(), 1u) << "a wrong secret does not consume the link";
    EXPECT_FALSE(links()[0].claimed);
  }
  EXPECT_EQ(auth::auth_throttle().failures_of(kPeer), 2u) << "both are booked as wrong guesses";
}

// Privacy requests over a real session, on a policy whose backend always starts.
class ServeConnectionPrivacy : public ServeConnectionRestart {
 protected:
  ServeConnectionPrivacy() {
    // Kept for the process: report threads of ended sessions may still be on their last pass.
    static privacy::PrivacyState* state = new privacy::PrivacyState(privacy::PrivacyDeps{
        .start = [](const privacy::StopFlag&) { return std::optional<std::string>(); },
        .available = [] { return true; }});
    privacy::set_process_state(state);
  }
  ~ServeConnectionPrivacy() override {
    privacy::set_process_state(nullptr);
    audit_watch::clear_port();
  }
  // The value of the next Privacy report that is `want`, skipping others.
  bool report_reaches(Session& v, bool want) {
    for (int i = 0; i < 200; ++i) {
      Message m = next(v);
      if (const auto* d = std::get_if<Message::Data>(&m.value)) {
        if (const auto* p = std::get_if<core::service::wire::Privacy>(&d->msg); p && p->value == want) return true;
      }
    }
    return false;
  }
};

TEST_F(ServeConnectionPrivacy, AControllingViewerGetsItAndAViewOnlyOneIsRefused) {
  core::log::CaptureSink logs;
  // Shared with the port: a serve loop may still call it as the test ends.
  struct Trail {
    std::mutex mu;
    std::vector<std::string> seen;
  };
  auto trail = std::make_shared<Trail>();
  audit_watch::AuditPort port;
  port.record_privacy = [trail, states = app_.states](const shell::AppHandle& app, std::uint64_t sid, bool on) {
    std::scoped_lock hold(trail->mu);
    EXPECT_EQ(app.states, states);
    trail->seen.push_back(std::to_string(sid) + (on ? " on" : " off"));
  };
  audit_watch::set_port(std::move(port));
  const auto audit_trail = [trail] {
    std::scoped_lock hold(trail->mu);
    return trail->seen;
  };
  auto& controlling = accepted(11, false);
  EXPECT_TRUE(report_reaches(controlling, false));
  send(controlling, Message{Message::Data{core::service::wire::Privacy{true}}});
  EXPECT_TRUE(report_reaches(controlling, true));
  EXPECT_TRUE(privacy::is_on(11));
  auto& watching = accepted(12, true);
  send(watching, Message{Message::Data{core::service::wire::Privacy{true}}});
  EXPECT_TRUE(wait_until([&] {
    return logs.contains(core::log::Level::Info, privacy::kLogTarget, privacy::kViewOnlyLog, {{"sid", 12}});
  }));
  EXPECT_FALSE(privacy::is_on(12));
  send(controlling, Message{Message::Data{core::service::wire::Privacy{false}}});
  EXPECT_TRUE(report_reaches(controlling, false));
  // The view-only request left no record.
  EXPECT_TRUE(wait_until([&] { return audit_trail().size() == 2; }));
  EXPECT_EQ(audit_trail(), (std::vector<std::string>{"11 on", "11 off"}));
}

TEST(ConnectionHooks, GoingOnlineFindsTheTaskAndForgetsEveryDevice) {
  state::StateManager states;
  states.manage(state::AppState::create());
  shell::AppHandle app;
  app.states = &states;
  install_connection_hooks(app);
  const HostHooks hooks = states.get<state::AppState>().host_hooks->get();
  EXPECT_TRUE(static_cast<bool>(hooks.serve_connection));
  ASSERT_TRUE(static_cast<bool>(hooks.clear_device_membership));
  DeviceKey key{};
  key.fill(3);
  auth::record_device_membership(key, 1, false);
  hooks.clear_device_membership();
  EXPECT_EQ(auth::device_membership()->device_count(), 0u);
  EXPECT_FALSE(auth::device_membership()->has_recent(key));
}

}  // namespace
}  // namespace kestrune::app::host
