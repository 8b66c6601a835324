// The play session's start and stop against a scripted host: two nodes on
// 127.0.0.1 with a real handshake, the host's steps of the service
// authentication answering as each test says, StreamCaps on cue or never,
// Pong to every Ping and a record of every StartStream; fake viewer
// programs where the tool search finds them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string_view>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/api/client.hpp"
#include "app/account/request.hpp"
#include "app/auth/prompts.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/records.hpp"
#include "app/controllers/controllers.hpp"
#include "app/i18n/tr.hpp"
#include "app/peer_passwords/store.hpp"
#include "app/play/codec_plan.hpp"
#include "app/play/play_session.hpp"
#include "app/play/start.hpp"
#include "app/play/stop.hpp"
#include "app/process/private_tmp.hpp"
#include "app/process/tool_path.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/task_set.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "kestrune-core/service/auth/viewer.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "support/env.hpp"
#include "viewer/sim_app.hpp"
#include "app/tests/support/node_tasks.hpp"

namespace kestrune::app::play {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace host = core::service::auth;
namespace log = core::log;
using core::connection::Node;
using core::connection::Session;
using core::connection::SocketAddress;
using core::service::wire::Message;
using core::service::wire::SecretKind;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;
constexpr std::string_view kHostPassword = "river stone";

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the host does with the next session.
struct Script {
  enum class Auth { Accept, Deny, Never, RefuseThenAccept };
  Auth auth = Auth::Accept;
  std::string password{kHostPassword};
  bool answer_caps = true;
  // The viewer's node forgets the session as the host is asked for its
  // capabilities: the caps never arrive and the stream request cannot be sent.
  bool drop_viewer_session = false;
  std::vector<std::uint64_t> keep;  // the viewer's sessions that stay
  bool bye_after_stream = false;      // the host ends the session once the stream is asked for
  wire::StreamCaps caps;
};

struct Seen {
  std::vector<std::pair<SecretKind, std::string>> proofs;  // kind and link of each PakeStart
  std::vector<wire::StreamReq> streams;
  int caps_queries = 0;
  int byes = 0;
};

// The host's state lives as long as the last of its tasks: aborting the
// tasks only asks them to stop, and one may still be running as the test
// that made the host ends.
class ScriptedHostState : public std::enable_shared_from_this<ScriptedHostState> {
 public:
  ScriptedHostState(std::shared_ptr<Node> host_node, std::shared_ptr<Node> viewer_node)
      : host_(std::move(host_node)), viewer_(std::move(viewer_node)) {}

  void start() { spawn(accept_loop(), "scripted host"); }
  void abort() { tasks_.abort(); }

  void set(Script s) {
    std::scoped_lock hold(mu_);
    script_ = std::move(s);
  }
  Seen seen() {
    std::scoped_lock hold(mu_);
    return seen_;
  }

 private:
  static core::runtime::Task<> holding(std::shared_ptr<ScriptedHostState> /*kept*/, core::runtime::Task<> task) {
    co_await std::move(task);
  }
  void spawn(core::runtime::Task<> task, std::string_view name) {
    tasks_.spawn(asio::make_strand(core::runtime::executor()), holding(shared_from_this(), std::move(task)), name);
  }

  core::runtime::Task<> accept_loop() {
    for (;;) {
      auto incoming = co_await host_->next_incoming();
      if (!incoming) co_return;
      Script script;
      {
        std::scoped_lock hold(mu_);
        script = script_;
      }
      auto session = std::make_shared<Session>(std::move(*incoming));
      spawn(serve(session, std::move(script)), "host session");
    }
  }

  core::runtime::Task<> serve(std::shared_ptr<Session> s, Script script) {
    const bool accepted = co_await authenticate(s, script);
    if (!accepted) co_return;
    co_await answer(s, script);
  }

  // The host's steps of the authentication, as the script says.
  core::runtime::Task<bool> authenticate(std::shared_ptr<Session> s, Script script) {
    bool refused = false;
    for (;;) {
      host::FirstMessage first = co_await host::recv_message(*s);
      if (std::holds_alternative<host::first::Closed>(first)) co_return false;
      if (std::holds_alternative<host::first::PakeSkip>(first)) {
        Message ok{Message::Ok{}};
        (void)co_await core::service::send_message(*s, std::move(ok));
        co_return true;
      }
      if (!std::holds_alternative<host::first::PakeStart>(first)) continue;
      host::first::PakeStart proof = std::get<host::first::PakeStart>(std::move(first));
      {
        std::scoped_lock hold(mu_);
        seen_.proofs.emplace_back(proof.kind, proof.link);
      }
      if (script.auth == Script::Auth::Never) {
        // Keeps the session open and says nothing; counts a viewer's goodbye.
        while (auto payload = co_await s->recv()) {
          auto decoded = Message::decode(*payload);
          if (decoded && decoded.value().is<Message::Bye>()) {
            std::scoped_lock hold(mu_);
            ++seen_.byes;
          }
        }
        co_return false;
      }
      if (script.auth == Script::Auth::Deny) {
        Message denied{Message::Denied{}};
        (void)co_await core::service::send_message(*s, std::move(denied));
        co_return false;
      }
      const bool refuse = script.auth == Script::Auth::RefuseThenAccept && !refused;
      std::optional<Bytes> secret = host::pake_secret(proof.kind, refuse ? std::string("not it") : script.password);
      const auto outcome = co_await host::accept_peer(*s, std::move(proof), std::move(secret),
                                                      core::runtime::system_clock());
      if (outcome == host::PakeOutcome::Verified) {
        Message ok{Message::Ok{}};
        (void)co_await core::service::send_message(*s, std::move(ok));
        co_return true;
      }
      refused = true;
      std::vector<SecretKind> kinds{SecretKind::permanent};
      (void)co_await host::send_need_secret(*s, std::move(kinds));
    }
  }

  // After the authentication: caps on cue, Pong to Ping, every StartStream recorded.
  core::runtime::Task<> answer(std::shared_ptr<Session> s, Script script) {
    for (;;) {
      std::optional<Bytes> payload = co_await s->recv();
      if (!payload) co_return;
      auto decoded = Message::decode(*payload);
      if (!decoded) continue;
      Message m = std::move(decoded).value();
      if (m.is<Message::QueryStreamCaps>()) {
        {
          std::scoped_lock hold(mu_);
          ++seen_.caps_queries;
        }
        if (script.drop_viewer_session) {
          co_await drop_viewer_sessions(script.keep);
          continue;
        }
        if (script.answer_caps) {
          Message reply{Message::StreamCaps{script.caps}};
          (void)co_await core::service::send_message(*s, std::move(reply));
        }
      } else if (m.is<Message::StartStream>()) {
        {
          std::scoped_lock hold(mu_);
          seen_.streams.push_back(std::get<Message::StartStream>(m.value).req);
        }
        if (script.bye_after_stream) {
          Message bye{Message::Bye{}};
          (void)co_await core::service::send_message(*s, std::move(bye));
          co_return;
        }
      } else if (m.is<Message::Ping>()) {
        Message pong{Message::Pong{}};
        (void)co_await core::service::send_message(*s, std::move(pong));
      } else if (m.is<Message::Bye>()) {
        std::scoped_lock hold(mu_);
        ++seen_.byes;
        co_return;
      }
    }
  }

  core::runtime::Task<> drop_viewer_sessions(std::vector<std::uint64_t> keep) {
    auto state = co_await lock_state(core_of(*viewer_));
    std::vector<std::uint64_t> ids;
    state->sessions.for_each([&ids](std::uint64_t id, const auto&) { ids.push_back(id); });
    for (auto id : ids) {
      if (std::find(keep.begin(), keep.end(), id) == keep.end()) state->sessions.erase(id);
    }
  }

  std::shared_ptr<Node> host_;
  std::shared_ptr<Node> viewer_;
  std::mutex mu_;
  Script script_;  // guarded by mu_
  Seen seen_;      // guarded by mu_
  viewer::TaskSet tasks_;
};

class ScriptedHost {
 public:
  ScriptedHost(std::shared_ptr<Node> host_node, std::shared_ptr<Node> viewer_node)
      : state_(std::make_shared<ScriptedHostState>(std::move(host_node), std::move(viewer_node))) {
    state_->start();
  }
  ~ScriptedHost() { state_->abort(); }
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  void set(Script s) { state_->set(std::move(s)); }
  Seen seen() { return state_->seen(); }

 private:
  std::shared_ptr<ScriptedHostState> state_;
};

void script_file(const stdfs::path& p, const std::string& body) {
  testing::put(p, "#!/bin/sh\n" + body);
  stdfs::permissions(p, stdfs::perms::owner_all);
}

wire::StreamCaps host_caps() {
  wire::StreamCaps caps;
  caps.codecs = {"h264", "h265"};
  caps.encoders = {"software"};
  caps.features = {"mos", "nack", "terminal"};
  wire::DisplayInfo d;
  d.name = "primary";
  d.width = 1920;
  d.height = 1080;
  d.primary = true;
  caps.displays = {d};
  return caps;
}

class PlayStartTest : public ::testing::Test {
 protected:
  PlayStartTest() : relay_(io_) {
    // Nothing goes to the relay; the nodes only need its address.
    relay_.open(asio::ip::udp::v4());
    relay_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    core::runtime::ignore_sigpipe();
    states_.manage(state_);
    states_.manage(std::make_shared<account::api::ClientSlot>(env_));
    account::manage(states_, env_);
    app_ = sim_.handle();
    app_.states = &states_;
    app_.env = env_;
    host_node_ = bind(1);
    viewer_node_ = bind(2);
    state_->node->set(viewer_node_);
    host_.emplace(host_node_, viewer_node_);
    Script s;
    s.caps = host_caps();
    host_->set(s);

    // The fake viewer program stays until it is ended; ffplay is never found.
    script_file(tools_ / "kestrune-render", "exec sleep 1000\n");
    script_file(tools_ / "ffplay", "exit 1\n");
  }
  ~PlayStartTest() override {
    for (auto id : ids_) stop(id);
    // The hold tasks reach the shell and the states of this fixture until
    // they end; a queue they drain closes as they go.
    for (auto& q : watched_) {
      EXPECT_TRUE(eventually([&] {
        return q.try_send(wire::DataMsg{wire::Chat{"end"}}) == core::runtime::TrySend::Closed;
      }));
    }
    host_.reset();
  }

  std::shared_ptr<Node> bind(std::uint8_t seed) {
    return app::testing::bind_seeded_node("play-test", static_cast<std::uint8_t>(seed + 40),
                                          relay_.local_endpoint().port(), core::runtime::process_runtime());
  }

  std::string target() const { return host_node_->local_addr().to_string(); }

  StartArgs args(std::optional<std::string> password = std::string(kHostPassword)) const {
    StartArgs a;
    a.target = target();
    a.port = 9000;
    a.codec = "auto";
    a.encoder = "auto";
    a.password = std::move(password);
    return a;
  }

  StartDeps deps(core::runtime::Clock* clock = nullptr) {
    StartDeps d;
    d.clock = clock;
    d.env = testing::env_of({});
    d.launch.tool_path = [this](std::string_view name) { return (tools_ / std::string(name)).string(); };
    d.launch.main_window = [](const shell::AppHandle&) { return std::optional<std::uint64_t>(0x4d2); };
    d.launch.folder = &folder_;
    d.launch.env = testing::env_of({});
    d.own_picture = [this](std::string setting, core::runtime::Sender<core::service::wire::DataMsg> queue) {
      std::scoped_lock hold(picture_mu_);
      picture_settings_.push_back(setting);
      (void)queue.try_send(core::service::wire::DataMsg{core::service::wire::Avatar{Bytes{0xFF, 0xD8, 0xFF}}});
    };
    return d;
  }
  std::vector<std::string> picture_settings() {
    std::scoped_lock hold(picture_mu_);
    return picture_settings_;
  }
  std::mutex picture_mu_;
  std::vector<std::string> picture_settings_;

  void native_video(bool on) {
    state_->settings->with([&](core::config::Config& c) { c.native_video = on; });
  }

  using StartResult = Result<commands::PlayStartInfo, std::string>;
  std::future<std::optional<StartResult>> launch(StartArgs a, StartDeps d) {
    auto run = [](shell::AppHandle app, std::shared_ptr<state::AppState> st, StartArgs a,
                  StartDeps d) -> asio::awaitable<std::optional<StartResult>> {
      auto r = co_await start_remote_play(std::move(app), std::move(st), std::move(a), std::move(d));
      co_return std::optional<StartResult>(std::move(r));
    };
    return asio::co_spawn(asio::make_strand(core::runtime::executor()), run(app_, state_, std::move(a), std::move(d)),
                          asio::use_future);
  }
  StartResult finish(std::future<std::optional<StartResult>>& f) {
    if (f.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("the start did not finish");
    auto r = std::move(*f.get());
    if (r.ok()) {
      ids_.push_back(r.value().id);
      if (auto q = with_session(*state_, r.value().id, [](PlaySession& s) { return s.data_queue; })) {
        watched_.push_back(std::move(*q));
      }
    }
    return r;
  }
  StartResult start(StartArgs a, StartDeps d) {
    auto f = launch(std::move(a), std::move(d));
    return finish(f);
  }
  StartResult start() { return start(args(), deps()); }

  void stop(std::uint64_t id) {
    auto f = asio::co_spawn(asio::make_strand(core::runtime::executor()), stop_play(app_, state_, id), asio::use_future);
    if (f.wait_for(kWaitLimit) != std::future_status::ready) ADD_FAILURE() << "the stop did not finish";
  }

  std::vector<std::uint64_t> viewer_sessions() {
    auto f = asio::co_spawn(
        asio::make_strand(core::runtime::executor()),
        [node = viewer_node_]() -> asio::awaitable<std::vector<std::uint64_t>> {
          auto state = co_await lock_state(core_of(*node));
          std::vector<std::uint64_t> ids;
          state->sessions.for_each([&](std::uint64_t id, const auto&) { ids.push_back(id); });
          co_return ids;
        },
        asio::use_future);
    if (f.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("no node state");
    return f.get();
  }

  std::vector<stdfs::path> sdp_files() {
    std::vector<stdfs::path> out;
    auto dir = folder_.dir();
    if (!dir) return out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir.value(), ec)) {
      if (e.path().extension() == ".sdp") out.push_back(e.path());
    }
    return out;
  }

  peer_passwords::PasswordFile passwords() const {
    return peer_passwords::PasswordFile(peer_passwords::store_path(env_), core::crypto::local_seal_key_path(env_));
  }

  stdfs::path root_ = testing::test_dir();
  stdfs::path tools_ = root_ / "tools";
  core::fs::EnvLookup env_ = testing::env_of({{"KESTRUNE_HOME", (root_ / "home").string()},
                                              {"XDG_RUNTIME_DIR", (root_ / "run").string()}});
  private_tmp::Folder folder_{env_};
  testing::SimApp sim_{{"conn-phase", "auth-prompt", "play-ended"}};
  state::StateManager states_;
  std::shared_ptr<state::AppState> state_ = state::AppState::create(env_);
  shell::AppHandle app_;
  asio::io_context io_;
  asio::ip::udp::socket relay_;
  std::shared_ptr<Node> host_node_;
  std::shared_ptr<Node> viewer_node_;
  std::optional<ScriptedHost> host_;
  std::vector<std::uint64_t> ids_;
  std::vector<core::runtime::Sender<wire::DataMsg>> watched_;
};

TEST(PlayNetworkPosition, FromTheHostsAddress) {
  struct Case {
    const char* addr;
    bool relayed;
    NetworkPosition want;
  };
  const Case cases[] = {
      {"192.168.1.20:1", false, {true, false}}, {"127.0.0.1:1", false, {true, true}},
      {"127.0.0.1:1", true, {false, false}},    {"192.168.1.20:1", true, {false, false}},
      {"172.32.0.5:1", false, {false, false}},  {"172.16.0.5:1", false, {true, false}},
      {"172.31.9.9:1", false, {true, false}},   {"10.1.2.3:1", false, {true, false}},
      {"169.254.3.4:1", false, {true, false}},  {"8.8.8.8:1", false, {false, false}},
      {"[fe80::1]:1", false, {true, false}},    {"[fd00::1]:1", false, {true, false}},
      {"[fc00::1]:1", false, {true, false}},    {"[2001:db8::1]:1", false, {false, false}},
      {"[::1]:1", false, {true, true}},         {"[::ffff:192.168.0.9]:1", false, {true, false}},
      {"[::ffff:127.0.0.1]:1", false, {true, true}},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddress::parse(c.addr);
    ASSERT_TRUE(addr) << c.addr;
    EXPECT_EQ(network_position(c.relayed, addr), c.want) << c.addr << (c.relayed ? " relayed" : "");
  }
  EXPECT_EQ(network_position(false, std::nullopt), (NetworkPosition{false, false}));
}

TEST(PlaySecret, TheLinkThePasswordOrTheSavedOne) {
  int asked = 0;
  auto saved = [&]() -> std::optional<std::string> {
    ++asked;
    return std::string("saved");
  };
  // A link with a password proves the link.
  auto s = choose_secret(std::string("link-1"), std::string("pw"), saved);
  EXPECT_EQ(s.link_id, std::optional<std::string>("link-1"));
  EXPECT_EQ(s.password, std::optional<std::string>("pw"));
  EXPECT_FALSE(s.saved);
  // An empty link id is no link.
  s = choose_secret(std::string(""), std::string("pw"), saved);
  EXPECT_FALSE(s.link_id);
  EXPECT_EQ(s.password, std::optional<std::string>("pw"));
  EXPECT_EQ(asked, 0);
  // A link without a password is dropped; the saved password is taken and remembered.
  s = choose_secret(std::string("link-1"), std::nullopt, saved);
  EXPECT_FALSE(s.link_id);
  EXPECT_EQ(s.password, std::optional<std::string>("saved"));
  EXPECT_EQ(s.saved, std::optional<std::string>("saved"));
  EXPECT_EQ(asked, 1);
  // Nothing saved: no secret.
  s = choose_secret(std::nullopt, std::nullopt, [] { return std::optional<std::string>(); });
  EXPECT_FALSE(s.password);
  EXPECT_FALSE(s.saved);
}

TEST_F(PlayStartTest, TheAnswerTheTableAndTheStreamRequest) {
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& info = r.value();
  EXPECT_EQ(info.id, 0u);
  EXPECT_EQ(info.transport, "direct");
  EXPECT_NE(info.ws_port, 0);
  EXPECT_NE(info.audio_ws_port, 0);
  EXPECT_NE(info.ws_port, info.audio_ws_port);
  EXPECT_TRUE(info.local);  // the host is on 127.0.0.1
  EXPECT_FALSE(info.native);  // native video is off by default
  EXPECT_FALSE(info.embedded);
  EXPECT_FALSE(info.mac_layer);
  EXPECT_EQ(info.host_encoders, host_caps().encoders);
  EXPECT_EQ(info.host_displays, host_caps().displays);
  EXPECT_EQ(info.host_features, host_caps().features);
  // The host's codecs this side can use, and what this side decodes.
  const auto plan = codec_plan::plan("auto", false, false, {}, host_caps());
  EXPECT_EQ(info.host_codecs, plan.allowed);
  EXPECT_EQ(info.client_codecs, plan.decodable);

  // The thirteen keys, in order.
  const std::string text = core::json::to_text(info);
  const char* keys[] = {"\"id\"",          "\"transport\"",    "\"ws_port\"",       "\"audio_ws_port\"",
                        "\"local\"",       "\"native\"",       "\"embedded\"",      "\"mac_layer\"",
                        "\"host_codecs\"", "\"host_encoders\"", "\"host_displays\"", "\"host_features\"",
                        "\"client_codecs\""};
  std::size_t at = 0;
  for (const char* k : keys) {
    const auto pos = text.find(k, at);
    ASSERT_NE(pos, std::string::npos) << k << " in " << text;
    at = pos;
  }

  // This device's picture was handed the session's data queue once, with the setting.
  EXPECT_EQ(picture_settings(), std::vector<std::string>{std::string(core::config::default_avatar_mode())});

  // The page heard how the host was reached.
  ASSERT_TRUE(sim_.wait_for(1));
  EXPECT_EQ(sim_.events()[0].first, "conn-phase");
  EXPECT_EQ(sim_.events()[0].second, "{\"target\":\"" + target() + "\",\"transport\":\"direct\"}");

  // The session is in the table under its id, with its facts.
  auto facts = with_session(*state_, 0, [](PlaySession& s) {
    return std::make_tuple(s.running->load(), s.host_has_terminal, s.host_has_camera, s.relay_ports.video_ws,
                           s.viewer_program.has_value() || s.fallback_player.has_value(), s.video_port,
                           s.relay_ports.video_udp);
  });
  ASSERT_TRUE(facts);
  auto [running, terminal, camera, ws, player, video_port, relay_udp] = *facts;
  EXPECT_TRUE(running);
  EXPECT_TRUE(terminal);
  EXPECT_FALSE(camera);
  EXPECT_EQ(ws, info.ws_port);
  EXPECT_FALSE(player);
  // Without a player the video goes to the video relay.
  EXPECT_EQ(video_port, relay_udp);

  // The host got one stream request, media inside the session.
  ASSERT_TRUE(eventually([&] { return host_->seen().streams.size() == 1; }));
  const auto req = host_->seen().streams[0];
  EXPECT_EQ(req.codec, "h264");
  EXPECT_EQ(req.port, video_port);
  EXPECT_TRUE(req.media_over_session);
  EXPECT_EQ(host_->seen().proofs.size(), 1u);
  EXPECT_EQ(host_->seen().proofs[0].first, SecretKind::permanent);

  // The next start gets the next id.
  auto second = start();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().id, 1u);
  EXPECT_TRUE(has_session(*state_, 1));
}

TEST_F(PlayStartTest, AFailedStreamRequestCleansUpBeforeItAnswersAndLeavesAGap) {
  native_video(true);
  log::CaptureSink cap;
  auto first = start();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().id, 0u);
  EXPECT_TRUE(first.value().native);
  EXPECT_EQ(sdp_files().size(), 1u);

  auto second = start();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().id, 1u);

  // The third start loses its session before the stream request goes out.
  Script dropping;
  dropping.drop_viewer_session = true;
  dropping.keep = viewer_sessions();
  ASSERT_EQ(dropping.keep.size(), 2u);
  host_->set(dropping);
  cap.clear();
  auto third = start();
  ASSERT_FALSE(third.ok());
  EXPECT_FALSE(third.error().empty());
  EXPECT_FALSE(has_session(*state_, 2));
  // Its viewer program is gone and its SDP file deleted before the answer.
  auto spawned = cap.find(log::Level::Info, kPlayTarget, kRendererSpawned);
  ASSERT_TRUE(spawned) << cap.dump();
  const auto pid = std::stoi(spawned->field("pid").value_or("0"));
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(sdp_files().size(), 2u);

  Script fine;
  fine.caps = host_caps();
  host_->set(fine);
  auto fourth = start();
  ASSERT_TRUE(fourth.ok()) << fourth.error();
  EXPECT_EQ(fourth.value().id, 3u);
}

TEST_F(PlayStartTest, CapabilitiesThatNeverComeLeaveEmptyListsAndH264) {
  Script silent;
  silent.answer_caps = false;
  silent.caps = host_caps();
  host_->set(silent);
  log::CaptureSink cap;
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().host_codecs.empty());
  EXPECT_TRUE(r.value().host_features.empty());
  EXPECT_TRUE(r.value().host_encoders.empty());
  EXPECT_TRUE(cap.contains(log::Level::Info, kStartTarget, kCapsLog, {{"codecs", "[]"}, {"features", "[]"}}))
      << cap.dump();
  ASSERT_TRUE(eventually([&] { return host_->seen().streams.size() == 1; }));
  const auto req = host_->seen().streams[0];
  EXPECT_EQ(req.codec, "h264");
  EXPECT_FALSE(req.media_over_session);
}

TEST_F(PlayStartTest, TheForcedCodecIsAskedForEvenWhenTheHostLacksIt) {
  log::CaptureSink cap;
  auto d = deps();
  d.env = testing::env_of({{std::string(kForceCodecEnv), "av1"}});
  auto r = start(args(), std::move(d));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(eventually([&] { return host_->seen().streams.size() == 1; }));
  EXPECT_EQ(host_->seen().streams[0].codec, "av1");
  EXPECT_TRUE(cap.contains(log::Level::Info, kStartTarget, kCodecLog, {{"codec", "av1"}})) << cap.dump();
}

TEST_F(PlayStartTest, AuthenticationThatNeverEndsTimesOutOnTheClock) {
  Script never;
  never.auth = Script::Auth::Never;
  host_->set(never);
  core::runtime::ManualClock clock;
  auto f = launch(args(), deps(&clock));
  ASSERT_TRUE(eventually([&] { return host_->seen().proofs.size() == 1; }));
  // The proof is on its way; the limit is counted from before it.
  clock.advance(39s);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  auto r = finish(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "connect-timed-out");
  EXPECT_TRUE(state_->sessions->with([](const state::ViewerSessions& t) { return t.empty(); }));
  // The host hears that the viewer gave up, so its approval window can go.
  EXPECT_TRUE(eventually([&] { return host_->seen().byes == 1; }));
}

TEST_F(PlayStartTest, DenialAndOfflineAreWorded) {
  Script deny;
  deny.auth = Script::Auth::Deny;
  host_->set(deny);
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Connection denied.");

  state_->node->set(nullptr);
  r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "go online first");
  // Neither took an id.
  EXPECT_EQ(state_->play_counter->load(), 0u);
}

TEST_F(PlayStartTest, TheSavedPasswordIsUsedAndReplacedOnlyWhenItWasTheOneTaken) {
  ASSERT_TRUE(passwords().set(target(), std::string(kHostPassword)).ok());

  // linkId "" with a password: the password is proved.
  auto a = args(std::string(kHostPassword));
  a.link_id = "";
  auto r = start(a, deps());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(host_->seen().proofs.size(), 1u);
  EXPECT_EQ(host_->seen().proofs[0], std::make_pair(SecretKind::permanent, std::string()));

  // linkId without a password: the link is dropped, the saved password proved.
  a = args(std::nullopt);
  a.link_id = "SomeLinkIdentifier0123";
  r = start(a, deps());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(host_->seen().proofs.size(), 2u);
  EXPECT_EQ(host_->seen().proofs[1], std::make_pair(SecretKind::permanent, std::string()));

  // A given password that differs from the saved one saves nothing, also
  // when the user types yet another one after a refusal.
  Script refusing;
  refusing.auth = Script::Auth::RefuseThenAccept;
  refusing.password = "new words";
  refusing.caps = host_caps();
  host_->set(refusing);
  auto typed = [this] {
    ASSERT_TRUE(eventually([&] { return !sim_.events().empty() && sim_.events().back().first == "auth-prompt"; }));
    auto event = core::json::from_text<commands::AuthPromptEvent>(sim_.events().back().second);
    ASSERT_TRUE(event.ok());
    auth::submit_password(*state_, event.value().req, std::string("new words"));
  };
  sim_.clear();
  auto f = launch(args(std::string("given one")), deps());
  typed();
  r = finish(f);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(passwords().get(target()), std::optional<std::string>(std::string(kHostPassword)));

  // The saved one refused and a new one typed: the new one is saved.
  sim_.clear();
  f = launch(args(std::nullopt), deps());
  typed();
  r = finish(f);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(passwords().get(target()), std::optional<std::string>("new words"));
}

TEST_F(PlayStartTest, StopIsIdempotentAndReleasesTheSession) {
  native_video(true);
  log::CaptureSink cap;
  auto first = start();
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = start();
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_EQ(sdp_files().size(), 2u);
  auto spawned = cap.find(log::Level::Info, kPlayTarget, kRendererSpawned);
  ASSERT_TRUE(spawned);
  const auto pid = std::stoi(spawned->field("pid").value_or("0"));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, 0), 0);

  // The data queue the session commands use is open while the session runs.
  auto data = with_session(*state_, 0, [](PlaySession& s) { return s.data_queue; });
  ASSERT_TRUE(data);

  // Each session's controller and device locks go with its stop, no others.
  controllers::lock_controller("stop-pad-a", 0);
  controllers::lock_controller("stop-pad-b", 1);
  controllers::lock_kbm_device("stop-mouse", 1);
  // Stopping another session leaves the active one alone.
  state_->active_play_session->store(0);
  stop(1);
  EXPECT_EQ(state_->active_play_session->load(), 0u);
  EXPECT_EQ(controllers::controller_lock_owner("stop-pad-a"), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(controllers::controller_lock_owner("stop-pad-b"));
  EXPECT_FALSE(controllers::kbm_device_lock_owner("stop-mouse"));
  state_->active_play_session->store(1);
  stop(0);
  EXPECT_EQ(state_->active_play_session->load(), 1u);
  EXPECT_FALSE(controllers::controller_lock_owner("stop-pad-a"));
  EXPECT_FALSE(has_session(*state_, 0));
  EXPECT_TRUE(sdp_files().empty());
  // Its queues closed with the record: the hold task has seen their end.
  EXPECT_TRUE(eventually(
      [&] { return data->try_send(wire::DataMsg{wire::Chat{"late"}}) == core::runtime::TrySend::Closed; }));
  // The viewer program is reaped shortly after.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  // The hold task tells the page and the host.
  EXPECT_TRUE(eventually([&] { return host_->seen().byes == 2; }));

  // A second stop answers at once and changes nothing.
  state_->active_play_session->store(0);
  stop(0);
  EXPECT_EQ(state_->active_play_session->load(), 0u);
  // Stopping the active id clears the mark, even for an id without a session.
  state_->active_play_session->store(7);
  stop(7);
  EXPECT_EQ(state_->active_play_session->load(), 0u);
  ids_.clear();
}

TEST_F(PlayStartTest, ASessionTheHostEndsIsStoppedHereWithItsViewerProgram) {
  native_video(true);
  log::CaptureSink cap;
  Script ending;
  ending.caps = host_caps();
  ending.bye_after_stream = true;
  host_->set(ending);
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  auto spawned = cap.find(log::Level::Info, kPlayTarget, kRendererSpawned);
  ASSERT_TRUE(spawned) << cap.dump();
  const auto pid = std::stoi(spawned->field("pid").value_or("0"));
  ASSERT_GT(pid, 0);
  // Nobody asks for a stop: the end of the session is enough.
  EXPECT_TRUE(eventually([&] { return !has_session(*state_, r.value().id); }));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(eventually([&] { return sdp_files().empty(); }));
}

TEST_F(PlayStartTest, StopStreamAnswersNullThroughTheCommandTable) {
  auto r = start();
  ASSERT_TRUE(r.ok()) << r.error();
  commands::Registry registry;
  register_play_commands(registry, app_);
  commands::Dispatcher dispatcher(std::make_shared<const commands::Registry>(registry), core::runtime::executor(),
                                  &core::runtime::process_runtime());
  auto call = [&](std::string args) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = done->get_future();
    commands::Invoke inv;
    inv.command = "stop_stream";
    inv.args = std::move(args);
    inv.state = state_;
    inv.reply = commands::Responder("stop_stream", [done](bool ok, std::string json) {
      done->set_value({ok, std::move(json)});
    });
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
    if (answer.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("no answer");
    return answer.get();
  };
  EXPECT_EQ(call("{\"id\":0}"), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(has_session(*state_, 0));
  // Again, and for an id that never existed.
  EXPECT_EQ(call("{\"id\":0}"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("{\"id\":424242}"), std::make_pair(true, std::string("null")));
  // A missing id is the command layer's refusal.
  EXPECT_FALSE(call("{}").first);
  ids_.clear();
}

}  // namespace
}  // namespace kestrune::app::play
