// One launch of a terminal-only session against a real host in-process: the
// host's connection task on its own node and runtime (two nodes on
// 127.0.0.1 with a real handshake, the host's own authentication, password
// and capabilities), the viewer's state on a second sim shell, and the
// reports read from the viewer's "terminal-session" events.

#include "app/terminal_session/run.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/api/client.hpp"
#include "app/account/request.hpp"
#include "app/caps/records.hpp"
#include "app/forward/payload.hpp"
#include "app/host/serve_connection.hpp"
#include "app/host/session_tables.hpp"
#include "app/host/session_tasks.hpp"
#include "app/i18n/tr.hpp"
#include "app/peer_passwords/store.hpp"
#include "app/process/tool_path.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/terminal_session/table.hpp"
#include "app/tests/support/env.hpp"
#include "app/tests/support/host_app.hpp"
#include "app/tests/support/node_tasks.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "common/base64.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::terminal_session {
namespace {

namespace asio = boost::asio;
namespace trust = account::trust;
using core::connection::Node;
using namespace std::chrono_literals;

// Upper limit for each wait of the fixture. A wait ends as soon as its condition holds, so a
// passing test does not spend this time.
constexpr auto kTorWait = 20s;

// Builds the expected text with the module's own plain_state and state_text, so a test compares
// the whole reported state and not just chosen fields.
std::string tor_state(std::string_view state, std::string_view error = "", std::string_view transport = "",
                      bool view_only = false) {
  TerminalSessionState s = plain_state(state, std::string(error));
  s.transport = std::string(transport);
  s.view_only = view_only;
  return state_text(s);
}

// Joins two separate application states in one process: the host's from the base class and a
// viewer's with its own home, node and sim shell. Tests adjust verdict_, options_, settings or the
// host flags first, then call start and wait on the viewer's reports. Work runs on other threads,
// hence the atomics, mu_ and the polling waits.
class TerminalOnlyRun : public host::testing::HostAppFixture {
 protected:
  TerminalOnlyRun() : HostAppFixture(3, 1, kTorWait) {
    // The host's serve loop looks its tools up; none ship with the tests.
    process::register_resource_dir(std::nullopt);
    // A capability record from the start: the host answers the capability
    // query at once instead of probing its encoders first.
    st().local_caps->set(std::make_shared<const caps::LocalCaps>());
    // Both nodes use the fixture's mute relay socket, so sessions can only come about directly.
    // The seeds differ to give each side its own key.
    host_node_ = app::testing::bind_seeded_node("term-host", 81, relay_.local_endpoint().port(), rt_);
    // The viewer's node lives on the process runtime, so it does not depend on rt_, which the
    // destructor shuts down.
    viewer_node_ = app::testing::bind_seeded_node("term-viewer", 82, relay_.local_endpoint().port(),
                                                  core::runtime::process_runtime());
    viewer_env_ = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "viewer-home").string()},
                                        {"XDG_CONFIG_HOME", (dir_ / "viewer-config").string()}});
    viewer_state_ = state::AppState::create(viewer_env_);
    viewer_states_.manage(viewer_state_);
    viewer_states_.manage(std::make_shared<account::api::ClientSlot>(viewer_env_));
    account::manage(viewer_states_, viewer_env_);
    viewer_app_ = viewer_sim_.handle();
    viewer_app_.states = &viewer_states_;
    viewer_app_.env = viewer_env_;
    viewer_state_->node->set(viewer_node_);
    st().settings->with([](core::config::Config& c) { c.unattended_access = true; });
    // Started after host_node_ and the settings are in place, because the loop uses them as soon
    // as a viewer calls.
    accept_ = host::TaskHandle::spawn(core::runtime::executor(rt_), accept_loop(), "accept");
    // Puts a counted run with options_ in place of the usual runner. options_ is read when a run
    // is launched, so a test may change it up to then. The start is counted here, before the
    // coroutine is handed over, so a launched run is never missed by the destructor's comparison.
    set_runner([this](shell::AppHandle a, std::uint64_t id, std::uint64_t gen, std::string target,
                      std::optional<std::string> password, core::runtime::OneshotReceiver<bool> stop) {
      runs_started_.fetch_add(1);
      return ended_after(run_with(options_, std::move(a), id, gen, std::move(target), std::move(password),
                                  std::move(stop)));
    });
  }
  ~TerminalOnlyRun() override {
    // The runs reach this fixture's viewer state: every one ends first.
    forget(viewer_app_, kId);
    // Equal counts mean that no launched run is still using the viewer's state. Only then can the
    // runner, which captures `this`, be taken out.
    wait_until([&] { return runs_ended_.load() == runs_started_.load(); });
    set_runner({});
    // The accept loop goes before its sessions, so that it stops adding to served_ while those are
    // being ended. The runtime is shut down last, since the aborted tasks still need its workers
    // to finish.
    accept_.abort();
    abort_host_sessions();
    reset_counts();
    rt_.shutdown();
  }

  // Session ids count up from 1 for each fixture, and the tests rely on it: the first viewer to
  // arrive is session 1 in the registry and the sender table. The mode flags are looked at per
  // arrival, so they must be set before start.
  core::runtime::Task<> accept_loop() {
    for (std::uint64_t sid = 1;; ++sid) {
      auto incoming = co_await host_node_->next_incoming();
      if (!incoming) co_return;
      if (empty_caps_host_) {
        std::scoped_lock hold(mu_);
        served_.push_back(host::TaskHandle::spawn(core::runtime::executor(rt_), answer_empty_caps(std::move(*incoming)),
                                                  "empty caps host"));
        continue;
      }
      if (silent_host_) {
        std::scoped_lock hold(mu_);
        served_.push_back(host::TaskHandle::spawn(core::runtime::executor(rt_), hold_silently(std::move(*incoming)),
                                                  "silent host"));
        continue;
      }
      // Awaited before the lock is taken, so mu_ is not held across a suspension, and before the
      // session is moved into the inputs.
      auto key = co_await host::peer_key_of(*incoming);
      host::ConnectionInputs in{app_, "127.0.0.1:9", std::move(*incoming), sid, key, deps()};
      std::scoped_lock hold(mu_);
      served_.push_back(host::TaskHandle::spawn(core::runtime::executor(rt_), host::serve_connection(std::move(in)),
                                                "connection"));
    }
  }
  // Reads everything and answers nothing, counting the goodbyes.
  core::runtime::Task<> hold_silently(core::connection::Session session) {
    while (auto payload = co_await session.recv()) {
      if (forward::payload_is_bye(*payload)) silent_byes_.fetch_add(1);
    }
  }
  // Lets the viewer in without a password and answers its capability query with an empty record.
  core::runtime::Task<> answer_empty_caps(core::connection::Session session) {
    namespace hostauth = core::service::auth;
    using core::service::wire::Message;
    // Skips over first messages until the viewer asks to go on without a password; a closed
    // session ends the task.
    for (;;) {
      hostauth::FirstMessage first = co_await hostauth::recv_message(session);
      if (std::holds_alternative<hostauth::first::Closed>(first)) co_return;
      if (std::holds_alternative<hostauth::first::PakeSkip>(first)) break;
    }
    {
      auto sending = core::service::send_message(session, Message{Message::Ok{}});
      (void)co_await std::move(sending);
    }
    while (auto payload = co_await session.recv()) {
      if (forward::payload_is_bye(*payload)) silent_byes_.fetch_add(1);
      auto decoded = Message::decode(*payload);
      // Other messages, and those that do not decode, are read and dropped so that the session
      // keeps flowing.
      if (!decoded || !decoded->is<Message::QueryStreamCaps>()) continue;
      auto sending = core::service::send_message(session, Message{Message::StreamCaps{core::service::wire::StreamCaps{}}});
      (void)co_await std::move(sending);
    }
  }
  // Ends the host's connection tasks and waits until they have really finished, as abort only asks
  // for it.
  void abort_host_sessions() {
    std::vector<host::TaskHandle> tasks;
    {
      // The handles are copied so that mu_ is free during the wait; the accept loop needs it too.
      std::scoped_lock hold(mu_);
      tasks = served_;
    }
    for (auto& t : tasks) t.abort();
    wait_until([&] {
      for (auto& t : tasks)
        if (!t.finished()) return false;
      return true;
    });
  }
  host::ConnectionDeps deps() {
    // verdict_ is read when the host checks a peer, so a test sets it before start.
    return deps_with([this](shell::AppHandle, host::DeviceKey) -> core::runtime::Task<trust::TrustVerdict> {
      co_return verdict_;
    });
  }
  // Counts a run once its task has returned. After runs_ended(n) the reports those runs made are
  // therefore already in the viewer's events.
  core::runtime::Task<std::optional<TerminalSessionState>> ended_after(
      core::runtime::Task<std::optional<TerminalSessionState>> task) {
    auto got = co_await std::move(task);
    runs_ended_.fetch_add(1);
    co_return got;
  }

  std::string target() const { return host_node_->local_addr().to_string(); }
  // Inserts the table entry and launches a run for it. An empty `where` means this fixture's host.
  // Tests that launch the same id again call launch alone, since the entry is already there.
  void start(std::optional<std::string> password = std::nullopt, std::string where = {}) {
    insert(kId, where.empty() ? target() : where, "Host");
    launch(viewer_app_, kId, std::move(password));
  }
  // The states reported so far, in order.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& [name, payload] : viewer_sim_.events()) {
      if (name != kSessionEvent) continue;
      auto v = core::json::Value::parse(payload);
      // Events without a "conn" value are left out, so indexes and sizes in the tests count
      // connection states only.
      if (v && v->find("conn")) out.push_back(v->find("conn")->to_text());
    }
    return out;
  }
  std::vector<std::string> policies() {
    std::vector<std::string> out;
    for (auto& [name, payload] : viewer_sim_.events())
      if (name == kPolicyEvent) out.push_back(payload);
    return out;
  }
  // A policy from the host's side of session 1, through its outgoing queue.
  bool host_sends(core::service::wire::SessionPolicy policy) {
    return st().sender_table->with([&](auto& map) {
      auto it = map.find(1);
      return it != map.end() && it->second.try_send(core::service::wire::DataMsg{policy}) == core::runtime::TrySend::Sent;
    });
  }
  // What the host's shell printed, joined from the "terminal-data" events.
  std::string shown() {
    std::string out;
    for (auto& [name, payload] : viewer_sim_.events()) {
      if (name != "terminal-data") continue;
      auto v = core::json::Value::parse(payload);
      const core::json::Value* data = v ? v->find("data") : nullptr;
      Bytes bytes;
      // Each event's data is decoded by itself and appended in order; a chunk that is not valid
      // base64 is skipped.
      if (data && data->is_string() && from_base64(*data->if_string(), bytes)) out.append(bytes.begin(), bytes.end());
    }
    return out;
  }
  // Counts states since the fixture was made, across relaunches: a first run that connects gives
  // 2, "connecting" and "connected".
  bool reported(std::size_t n) { return wait_until([&] { return states().size() >= n; }); }
  bool runs_ended(int n) { return wait_until([&] { return runs_ended_.load() >= n; }); }
  // Opens the store from the viewer's own paths at each call, so a test sees what a run has
  // written to disk and can also plant a password beforehand.
  peer_passwords::PasswordFile viewer_passwords() const {
    return peer_passwords::PasswordFile(peer_passwords::store_path(viewer_env_),
                                        core::crypto::local_seal_key_path(viewer_env_));
  }

  static constexpr std::uint64_t kId = 7001;
  std::shared_ptr<Node> host_node_;
  std::shared_ptr<Node> viewer_node_;
  core::fs::EnvLookup viewer_env_;
  app::testing::SimApp viewer_sim_{{"terminal-session", "play-policy", "terminal-opened", "terminal-data"}};
  state::StateManager viewer_states_;
  std::shared_ptr<state::AppState> viewer_state_;
  shell::AppHandle viewer_app_;
  trust::TrustVerdict verdict_ = trust::Member{false, true};
  RunOptions options_;
  std::atomic<bool> silent_host_{false};
  std::atomic<bool> empty_caps_host_{false};
  std::atomic<int> silent_byes_{0};
  std::atomic<int> runs_started_{0};
  std::atomic<int> runs_ended_{0};
  host::TaskHandle accept_;
  std::mutex mu_;
  std::vector<host::TaskHandle> served_;  // guarded by mu_
};

TEST_F(TerminalOnlyRun, OfflineEndsWithGoOnlineFirst) {
  // Without a node the run cannot dial, so "closed" follows "connecting" directly.
  viewer_state_->node->set(nullptr);
  start();
  ASSERT_TRUE(reported(2));
  EXPECT_EQ(states(), (std::vector<std::string>{tor_state("connecting"), tor_state("closed", "go online first")}));
}

TEST_F(TerminalOnlyRun, ATrustedPeerConnectsDirectAndAStopEndsSilently) {
  // Must exist before start, or the connected line would be logged before anything captures it.
  core::log::CaptureSink logs;
  start();
  ASSERT_TRUE(reported(2));
  EXPECT_EQ(states(), (std::vector<std::string>{tor_state("connecting"), tor_state("connected", "", "direct")}));
  EXPECT_TRUE(wait_until([&] { return st().session_registry->contains(1); })) << "the host serves the session";
  EXPECT_TRUE(client_for(*viewer_state_, kId).ok());
  stop(viewer_app_, kId);
  ASSERT_TRUE(runs_ended(1));
  EXPECT_EQ(states().back(), tor_state("closed"));
  // The three are connecting, connected and the "closed" that stop brings. As the run is already
  // over here, a report of its own would show up as a fourth.
  EXPECT_EQ(states().size(), 3u) << "the run reports nothing after the stop";
  EXPECT_TRUE(wait_until([&] { return !st().session_registry->contains(1); })) << "the goodbye ended the host's side";
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kLogTarget, kConnectedLog, {{"id", kId}, {"transport", "direct"}}));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kLogTarget, kEndedLog, {{"id", kId}}));
}

TEST_F(TerminalOnlyRun, TheHostsShellAnswersThroughTheSession) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed (the host's terminals run it)";
  start();
  ASSERT_TRUE(reported(2));
  ASSERT_EQ(states().back(), tor_state("connected", "", "direct"));
  auto client = client_for(*viewer_state_, kId);
  ASSERT_TRUE(client.ok()) << client.error();
  auto term = (*client)->open(80, 24);
  ASSERT_TRUE(term.ok()) << term.error();
  // The terminal echoes the typed line with $(id -un) still in it, so the name in the output
  // proves that a shell ran the command. For a user "ann" the echo holds "who-$(id -un)-is" and
  // the answer "who-ann-is".
  const std::string typed = "echo who-$(id -un)-is\n";
  ASSERT_EQ((*client)->input(*term, Bytes(typed.begin(), typed.end())), typed.size());
  const char* user = std::getenv("USER");
  std::string name = user ? user : "";
  // USER may be unset, as in a bare container; the password database then gives the name of the
  // effective user, which is what id -un prints.
  if (name.empty()) {
    if (const struct passwd* pw = ::getpwuid(::geteuid())) name = pw->pw_name;
  }
  // The pattern ends in \r\n because a terminal turns the shell's newline into that pair on
  // output.
  EXPECT_TRUE(wait_until([&] { return shown().find("who-" + name + "-is\r\n") != std::string::npos; })) << shown();
}

TEST_F(TerminalOnlyRun, AHostWithoutTerminalsEndsWithTheLongText) {
  // Changed before start so that the host's answer to the capability query already reflects it.
  // The second report is then "closed", with no "connected" in between.
  st().settings->with([](core::config::Config& c) { c.allow_terminal = false; });
  start();
  ASSERT_TRUE(reported(2));
  EXPECT_EQ(states().back(), tor_state("closed", i18n::tr("terminalOnly.noTerminal")));
  EXPECT_TRUE(wait_until([&] { return !st().session_registry->contains(1); })) << "after a goodbye";
}

TEST_F(TerminalOnlyRun, EmptyCapabilitiesEndWithTheLongTextAfterAGoodbye) {
  empty_caps_host_ = true;
  start();
  ASSERT_TRUE(reported(2));
  EXPECT_EQ(states().back(), tor_state("closed", i18n::tr("terminalOnly.noTerminal")));
  // The goodbye travels on its own and may arrive after the viewer's report, so it is waited for
  // and not checked at once.
  EXPECT_TRUE(wait_until([&] { return silent_byes_.load() == 1; }));
}

TEST_F(TerminalOnlyRun, APasswordIsAskedForThenATypedOneConnectsAndIsSaved) {
  // A stranger is not let in on trust alone, which brings the password into play.
  verdict_ = trust::Stranger{};
  st().session_password->set("abcd-efgh");
  start();
  ASSERT_TRUE(reported(2));
  EXPECT_EQ(states().back(), tor_state("password"));
  EXPECT_FALSE(viewer_passwords().get(target()).has_value());
  // The second run adds its own "connecting" and "connected", which makes four states in all.
  launch(viewer_app_, kId, std::string("abcd-efgh"));
  ASSERT_TRUE(reported(4));
  EXPECT_EQ(states().back(), tor_state("connected", "", "direct"));
  // The first run left the store empty, so this entry comes from the typed password of the second.
  EXPECT_EQ(viewer_passwords().get(target()), std::optional<std::string>("abcd-efgh"));
}

TEST_F(TerminalOnlyRun, ASavedPasswordTheHostRefusesIsReported) {
  verdict_ = trust::Stranger{};
  st().session_password->set("abcd-efgh");
  // Stored under the same target text that start uses; a different spelling of the address would
  // not be found.
  ASSERT_TRUE(viewer_passwords().set(target(), std::string("wrong-one")).ok());
  start();
  ASSERT_TRUE(reported(2));
  // The text with the state tells this case from the plain request for a password: the saved one
  // was tried without asking and turned down.
  EXPECT_EQ(states().back(), tor_state("password", "The password is not correct."));
}

TEST_F(TerminalOnlyRun, APolicyOlderThanTheLastIsIgnoredAndTheSameRevisionApplies) {
  start();
  ASSERT_TRUE(reported(2));
  // The viewer can report "connected" before the host has entered its sender, so the table is
  // waited for separately.
  ASSERT_TRUE(wait_until([&] { return st().sender_table->contains(1); }));
  ASSERT_TRUE(host_sends({true, 5}));
  ASSERT_TRUE(wait_until([&] { return policies().size() >= 1; }));
  EXPECT_EQ(states().back(), tor_state("connected", "", "direct", true)) << "state and transport kept";
  EXPECT_EQ(client_for(*viewer_state_, kId).error(), "The host allows viewing only.");
  // Revision 4 comes after 5 and must be dropped, while a second 5 must apply. Had 4 been taken as
  // well, there would be three policy events instead of two.
  ASSERT_TRUE(host_sends({false, 4}));
  ASSERT_TRUE(host_sends({false, 5}));
  ASSERT_TRUE(wait_until([&] { return policies().size() >= 2; }));
  // Gives an unwanted third event time to arrive before the exact list is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(policies(), (std::vector<std::string>{"[7001,true]", "[7001,false]"}));
  EXPECT_EQ(states().back(), tor_state("connected", "", "direct", false));
  EXPECT_TRUE(client_for(*viewer_state_, kId).ok());
}

TEST_F(TerminalOnlyRun, ARelaunchDuringAuthenticationSilencesTheOldRunAfterItsGoodbye) {
  // A host that takes the session and never answers: the run waits in its authentication.
  silent_host_ = true;
  start();
  // A stored task shows that the host has taken the session; the pause after it gives the run time
  // to get into its authentication.
  ASSERT_TRUE(wait_until([&] {
    std::scoped_lock hold(mu_);
    return !served_.empty();
  }));
  std::this_thread::sleep_for(300ms);
  launch(viewer_app_, kId, std::nullopt);
  // This is the first run. The relaunched one is still waiting on the silent host and is ended by
  // the fixture's destructor.
  ASSERT_TRUE(runs_ended(1));
  EXPECT_TRUE(wait_until([&] { return silent_byes_.load() >= 1; })) << "the old run said goodbye";
  std::this_thread::sleep_for(200ms);
  // One "connecting" per run and no "closed": the replaced run must not report over the state of
  // the new one.
  EXPECT_EQ(states(), (std::vector<std::string>{tor_state("connecting"), tor_state("connecting")}));
}

TEST_F(TerminalOnlyRun, AStopWhileConnectingReturnsAtOnceAndReportsNothing) {
  // The relay socket of the fixture never answers: the handshake waits.
  start(std::nullopt, "127.0.0.1:" + std::to_string(relay_.local_endpoint().port()));
  ASSERT_TRUE(reported(1));
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  stop(viewer_app_, kId);
  ASSERT_TRUE(runs_ended(1));
  // Far below the 20 s that the waits allow, so a run that sat out the handshake would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(states(), (std::vector<std::string>{tor_state("connecting"), tor_state("closed")}));
}

TEST_F(TerminalOnlyRun, AHostThatStopsAnsweringIsLost) {
  // Short limits keep the test quick: five ping periods of 300 ms fit into the 1500 ms without an
  // answer.
  options_.idle_limit = 1500ms;
  options_.ping_period = 300ms;
  start();
  ASSERT_TRUE(reported(2));
  ASSERT_EQ(states().back(), tor_state("connected", "", "direct"));
  // The host's side goes quiet without a goodbye: its connection tasks end.
  accept_.abort();
  // Waits for the host's tasks to finish, so from here nothing answers the viewer's pings.
  abort_host_sessions();
  ASSERT_TRUE(runs_ended(1));
  EXPECT_EQ(states().back(), tor_state("closed", "The connection to the other computer stopped."));
}

TEST_F(TerminalOnlyRun, ANetworkChangeEndsTheSession) {
  // The last byte of the address the watcher will see; it is shared with the probe so that the
  // test can change it later.
  auto address = std::make_shared<std::atomic<int>>(1);
  netwatch::Watcher watcher([address]() -> std::optional<platform::IpAddress> {
    return platform::IpAddress::v4(10, 0, 0, static_cast<std::uint8_t>(address->load()));
  });
  (void)watcher.measure_once();
  // The options hold a plain pointer to this local watcher, so the run has to be over before the
  // test body returns.
  options_.watcher = &watcher;
  start();
  ASSERT_TRUE(reported(2));
  ASSERT_EQ(states().back(), tor_state("connected", "", "direct"));
  address->store(2);
  ASSERT_TRUE(watcher.measure_once());
  ASSERT_TRUE(runs_ended(1));
  EXPECT_EQ(states().back(), tor_state("closed", "This computer went to another network."));
}

}  // namespace
}  // namespace kestrune::app::terminal_session
