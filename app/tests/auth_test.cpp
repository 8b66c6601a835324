// Client-side authentication against a scripted host: two nodes on
// 127.0.0.1 with a real handshake between them, the host's steps of the
// service driven line by line by each test, the page's answers through the
// command dispatcher.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/auth/authenticate.hpp"
#include "app/auth/prompts.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/records.hpp"
#include "app/state/app_state.hpp"
#include "app/state/pending_prompts.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "kestrune-core/service/auth/viewer.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "support/env.hpp"
#include "app/tests/support/node_tasks.hpp"

namespace kestrune::app::auth {
namespace {

namespace asio = boost::asio;
namespace host = core::service::auth;
using core::connection::Node;
using core::connection::Session;
using core::connection::SocketAddress;
using core::service::wire::Message;
using core::service::wire::SecretKind;
using namespace std::chrono_literals;

// Bounds each single wait, not a whole test, so an exchange that stalls ends in a failure instead
// of hanging the run.
constexpr auto kWaitLimit = 10s;
constexpr std::string_view kPeer = "host 123456789";

using ViewerResult = Result<ViewerAuthOutcome, std::string>;
using ClientResult = Result<ClientAuthOutcome, std::string>;

// Accepted without a typed password means the caller has nothing new to save, even if a saved
// password or a link secret did the work.
const ViewerAuthOutcome kAcceptedUntyped = viewer_outcome::Accepted{};
const ViewerAuthOutcome kRefused = viewer_outcome::Refused{};
ViewerAuthOutcome accepted_with(std::string typed) { return viewer_outcome::Accepted{std::move(typed)}; }

Bytes secret_of(SecretKind kind, std::string_view password) { return host::pake_secret(kind, password); }


// Each test plays both the host and the page on its own thread while the authentication under test
// runs on the runtime. Host steps go through the session in Connected, prompts arrive in the event
// list, and answers go back through submit. A test has to consume these in the order the exchange
// produces them, since each helper waits for the next item.
class ClientAuth : public ::testing::Test {
 protected:
  // Holds the nodes next to their sessions so that both ends stay up for as long as the test uses
  // them. The sessions are optional because they exist only after the handshake.
  struct Connected {
    std::shared_ptr<Node> host_node;
    std::shared_ptr<Node> viewer_node;
    std::optional<Session> viewer;
    std::optional<Session> host;
  };

  // Port 0 lets the system choose a free port, so parallel runs do not collide. The commands must
  // be registered before the dispatcher is built, because it receives a copy of the registry and
  // would not see later additions.
  ClientAuth() : relay_(io_) {
    // Nothing goes to the relay; the nodes only need its address.
    relay_.open(asio::ip::udp::v4());
    relay_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    register_commands(registry_);
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
  }
  // The runtime is stopped before any member is destroyed. Tasks still running may otherwise touch
  // the prompt state or the event list after those are gone, as both are declared after the
  // runtime.
  ~ClientAuth() override { rt_.shutdown(); }

  // Each call makes a new handle onto the same state and the same event list, so prompts of
  // parallel authentications land in one sequence. The callback can run on a runtime thread, hence
  // the lock and the wake-up for next_prompt.
  PromptApp app() {
    return PromptApp{state_, [this](std::string_view event, std::string json) {
                       std::scoped_lock lock(events_mu_);
                       events_.push_back({std::string(event), std::move(json)});
                       events_cv_.notify_all();
                     }};
  }

  std::shared_ptr<core::connection::Node> bind(std::uint8_t seed) {
    return app::testing::bind_seeded_node("auth-test", seed, relay_.local_endpoint().port(), rt_);
  }

  // A fresh session from the viewer's node to the host's, over a real handshake.
  Connected connect(bool v5 = false) {
    // The variable is set only while the two nodes are being bound and removed right after, so a
    // later connect in the same test gets version 6 again.
    if (v5) ::setenv(core::connection::kV6Env, "0", 1);
    // Every node gets its own seed: the first connect uses 1 for the host and 2 for the viewer,
    // the next one 3 and 4. The braces fix that left-to-right order.
    Connected c{bind(++seed_), bind(++seed_), std::nullopt, std::nullopt};
    ::unsetenv(core::connection::kV6Env);
    auto session = run(c.viewer_node->connect_direct(c.host_node->local_addr(), std::nullopt, false));
    if (!session) throw std::runtime_error(core::connection::connect_error_text(session.error()));
    c.viewer.emplace(std::move(session).value());
    auto incoming = run(c.host_node->next_incoming());
    if (!incoming) throw std::runtime_error("no incoming session");
    c.host.emplace(std::move(*incoming));
    // Makes sure the handshake settled on the version the test asked for, since the messages
    // expected afterwards differ between 5 and 6.
    EXPECT_EQ(run(c.viewer->version()), v5 ? 5 : 6);
    return c;
  }

  // Starts the task and returns at once, which leaves the test thread free to act as the host. The
  // matching finish comes after the host's last step; calling it earlier would wait for messages
  // nobody has sent.
  template <class T>
  std::future<std::optional<T>> launch(asio::awaitable<T> task) {
    return app::testing::launch_on(rt_, std::move(task));
  }
  template <class T>
  T finish(std::future<std::optional<T>>& f) {
    return app::testing::finish_within(f, kWaitLimit);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = launch(std::move(task));
    return finish(f);
  }

  // Starts the interactive authentication. An empty password means none is saved, and a link id
  // marks the password as a link secret.
  std::future<std::optional<ViewerResult>> viewer(Connected& c, std::string password,
                                                  std::optional<std::string> link = std::nullopt) {
    return launch(authenticate_viewer(*c.viewer, app(), std::string(kPeer), std::move(password), std::move(link)));
  }

  // ---- the scripted host
  host::FirstMessage next(Connected& c) { return run(host::recv_message(*c.host)); }
  // Throws instead of asserting because a fatal assertion needs a function that returns void. The
  // result is a copy, as the pointer refers into the local message.
  host::first::PakeStart expect_start(Connected& c) {
    auto m = next(c);
    auto* start = std::get_if<host::first::PakeStart>(&m);
    if (!start) throw std::runtime_error("the host got no PakeStart");
    return *start;
  }
  // Runs the host's side of one proof to its end. It must follow the PakeStart it answers, and it
  // sends no verdict: the test still has to send Ok, a new request or a denial.
  host::PakeOutcome prove(Connected& c, const host::first::PakeStart& start, std::optional<Bytes> secret) {
    return run(host::accept_peer(*c.host, start, std::move(secret), core::runtime::system_clock()));
  }
  void send(Connected& c, Message m) { ASSERT_TRUE(run(core::service::send_message(*c.host, std::move(m)))); }
  void need_secret(Connected& c, std::vector<SecretKind> kinds) {
    ASSERT_TRUE(run(host::send_need_secret(*c.host, std::move(kinds))));
  }
  void need_password(Connected& c) { ASSERT_TRUE(run(host::send_need_password(*c.host))); }
  // Pings, a share of the wrong size and bytes that are no message.
  void send_noise(Connected& c) {
    send(c, Message{Message::Ping{}});
    send(c, Message{Message::PakeReply{.yb = Bytes(31, 7), .tag = Bytes(64, 1)}});
    ASSERT_TRUE(run(c.host->send_message(Bytes{0xff, 0x00, 0x7b})));
  }

  // The viewer's node forgets the session: its queue closes.
  void end_viewer_session(Connected& c) {
    const std::uint64_t id = c.viewer->id();
    // The coroutine uses the captures of a temporary lambda. That works because run waits within
    // the same expression; launching it and waiting later would leave the references dangling.
    run([&]() -> asio::awaitable<bool> {
      auto state = co_await lock_state(core_of(*c.viewer_node));
      state->sessions.erase(id);
      co_return true;
    }());
  }

  // ---- the page
  commands::AuthPromptEvent next_prompt() {
    // Hands out prompts one by one in the order they were emitted, with seen_ as the cursor, so a
    // prompt that came early is not lost. The lock is held to the end because name and json refer
    // into the vector, which could move its elements when another event is added.
    std::unique_lock lock(events_mu_);
    if (!events_cv_.wait_for(lock, kWaitLimit, [&] { return seen_ < events_.size(); }))
      throw std::runtime_error("no prompt");
    const auto& [name, json] = events_[seen_++];
    EXPECT_EQ(name, kAuthPromptEvent);
    auto event = core::json::from_text<commands::AuthPromptEvent>(json);
    if (!event) throw std::runtime_error("bad prompt payload " + json);
    // Writing the parsed event back must give the same text, which catches an extra field or a
    // changed order that parsing alone would accept.
    EXPECT_EQ(json, core::json::to_text(event.value()));
    return event.value();
  }
  // Counts every prompt since the fixture was built, including those already read or withdrawn.
  // The tests use it to show that no unexpected prompt appeared.
  std::size_t prompts_emitted() {
    std::scoped_lock lock(events_mu_);
    return events_.size();
  }
  // Counts only the prompts still open, so it returns to 0 when every exchange has cleaned up
  // after itself.
  std::size_t prompts_waiting() {
    return state_->pending_prompts->with([](auto& p) { return p.size(); });
  }
  bool prompt_waiting(std::uint64_t id) {
    return state_->pending_prompts->with([&](auto& p) { return p.count(id) > 0; });
  }

  // submit_password through the dispatcher; its answer.
  std::string submit(std::uint64_t req, std::optional<std::string> password) {
    // The promise is shared with the reply function, so an answer arriving after the time limit
    // still finds it alive.
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    commands::Invoke inv;
    inv.command = "submit_password";
    // A missing password is sent as null, which is the user giving up, and differs from an empty
    // string. Request 7 without a password becomes {"req":7,"password":null}. Typed text goes
    // through the JSON writer so that quotes in it are escaped.
    inv.args = "{\"req\":" + std::to_string(req) +
               ",\"password\":" + (password ? core::json::to_text(*password) : std::string("null")) + "}";
    inv.state = state_;
    inv.reply = commands::Responder("submit_password",
                                    [done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); });
    auto answer = done->get_future();
    EXPECT_TRUE(dispatcher_->dispatch(std::move(inv)));
    if (answer.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("no answer");
    auto [ok, json] = answer.get();
    EXPECT_TRUE(ok);
    return json;
  }

  core::runtime::Runtime rt_{2, 1};
  // Never run: it exists only because the relay socket needs a context, and it must be declared
  // before that socket.
  asio::io_context io_;
  asio::ip::udp::socket relay_;
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  commands::Registry registry_;
  std::optional<commands::Dispatcher> dispatcher_;
  std::uint8_t seed_ = 0;

  // Guards the event list and the cursor, which the runtime's threads and the test thread share.
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::size_t seen_ = 0;
};

TEST(OneTimeShape, AfterNormalisation) {
  // Case, blanks and the hyphen do not count, so the fourth-from-last text that passes, with a tab
  // and a line break around it, reduces to z2z3z4z5. Eight characters are not enough by
  // themselves: abcdifgh fails on its i, and abcdefghj fails for having nine.
  const std::pair<const char*, bool> cases[] = {
      {"ABCD EFGH", true}, {"abcd-efgh", true}, {"\tz2z3-Z4Z5\n", true}, {"abcdifgh", false},
      {"abcdefghj", false}, {"abc", false},     {"", false},
  };
  for (const auto& [text, shape] : cases) EXPECT_EQ(looks_like_one_time_password(text), shape) << text;
}

TEST_F(ClientAuth, TheFirstOfferTakesItsKindFromTheShapeOrTheLink) {
  struct Case {
    const char* typed;
    std::optional<std::string> link;
    SecretKind kind;
    const char* host_secret;  // as the host keeps it
  };
  const std::string link_id = "AbCdEfGhIjKlMnOpQrSt_-";
  // The second and third rows differ in one letter, which turns the offer from one-time to
  // permanent. In the last row the hyphen stays in the secret, because the link id decides the
  // kind before the shape is looked at.
  const Case cases[] = {
      {"ABCD EFGH", std::nullopt, SecretKind::otp, "abcdefgh"},
      {"abcd-efgh", std::nullopt, SecretKind::otp, "abcdefgh"},
      {"abcdifgh", std::nullopt, SecretKind::permanent, "abcdifgh"},
      {"abcdefghj", std::nullopt, SecretKind::permanent, "abcdefghj"},
      {"abc", std::nullopt, SecretKind::permanent, "abc"},
      // A one-time-shaped link secret is still a link secret.
      {"abcd-efgh", link_id, SecretKind::link, "abcd-efgh"},
  };
  for (const bool side_channel : {false, true}) {
    for (const auto& c : cases) {
      if (side_channel && c.link) continue;  // side channels have no links
      SCOPED_TRACE(std::string(c.typed) + (side_channel ? " (client)" : " (viewer)"));
      Connected conn = connect();
      // Only one of the two futures is filled per round, as the two entry points return different
      // outcome types.
      std::future<std::optional<ViewerResult>> v;
      std::future<std::optional<ClientResult>> s;
      if (side_channel) {
        s = launch(authenticate_client(*conn.viewer, c.typed));
      } else {
        v = viewer(conn, c.typed, c.link);
      }
      const auto start = expect_start(conn);
      EXPECT_EQ(start.kind, c.kind);
      // Without a link the field is sent empty, so the host can tell the cases apart.
      EXPECT_EQ(start.link, c.link.value_or(""));
      // The host proves its own form of the secret: lower case, no blanks, no '-'.
      EXPECT_EQ(prove(conn, start, secret_of(c.kind, c.host_secret)), host::PakeOutcome::Verified);
      send(conn, Message{Message::Ok{}});
      if (side_channel) {
        EXPECT_EQ(finish(s).value(), ClientAuthOutcome::Accepted);
      } else {
        EXPECT_EQ(finish(v).value(), kAcceptedUntyped);
      }
    }
  }
  // A password accepted at the first offer must never bring up a prompt, on either path.
  EXPECT_EQ(prompts_emitted(), 0u);
}

TEST_F(ClientAuth, AnEmptyPasswordOffersNoProof) {
  struct Case {
    const char* name;
    bool v5;
    std::optional<std::string> link;
  };
  // A link id alone does not lead to a proof, so the second case skips like the first. Version 5
  // has no skip message and sends its usual text message with an empty password instead.
  const Case cases[] = {
      {"v6", false, std::nullopt},
      {"v6 with a link id", false, std::string("AbCdEfGhIjKlMnOpQrSt_-")},
      {"v5", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connected conn = connect(c.v5);
    auto v = viewer(conn, "", c.link);
    const auto first = next(conn);
    if (c.v5) {
      auto* auth = std::get_if<host::first::Auth>(&first);
      ASSERT_TRUE(auth);
      EXPECT_EQ(auth->password, "");
    } else {
      EXPECT_TRUE(std::holds_alternative<host::first::PakeSkip>(first));
    }
    send(conn, Message{Message::Ok{}});
    EXPECT_EQ(finish(v).value(), kAcceptedUntyped);
    // Nothing may follow the acceptance; a second offer here would mean the skip was not the whole
    // answer.
    EXPECT_FALSE(conn.host->try_recv());
  }
}

TEST_F(ClientAuth, AnOldHostGetsTheTextAndTheTypedAnswer) {
  Connected conn = connect(true);
  auto v = viewer(conn, "saved one");
  auto first = next(conn);
  ASSERT_TRUE(std::holds_alternative<host::first::Auth>(first));
  EXPECT_EQ(std::get<host::first::Auth>(first).password, "saved one");
  need_password(conn);
  const auto prompt = next_prompt();
  EXPECT_EQ(prompt.peer, kPeer);
  // The blanks at both ends must survive the way from the page to the host, since version 5 sends
  // the text as typed and nothing is reduced.
  EXPECT_EQ(submit(prompt.req, " Typed Here "), "null");
  first = next(conn);
  ASSERT_TRUE(std::holds_alternative<host::first::Auth>(first));
  EXPECT_EQ(std::get<host::first::Auth>(first).password, " Typed Here ");
  // What an old host never sends means nothing.
  need_secret(conn, {SecretKind::otp});
  send_noise(conn);
  send(conn, Message{Message::Ok{}});
  EXPECT_EQ(finish(v).value(), accepted_with(" Typed Here "));
  // One prompt in total shows that the NeedSecret above did not open a second one.
  EXPECT_EQ(prompts_emitted(), 1u);
  EXPECT_EQ(prompts_waiting(), 0u);
}

TEST_F(ClientAuth, AOneTimeShapedPermanentPasswordIsRetriedOnceThenTheUserIsAsked) {
  // Both rounds begin alike: the one-time offer is rejected and the same text is offered again as
  // permanent without asking. They part at that second proof, which either succeeds or leaves the
  // user as the only source left.
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "the permanent password" : "neither");
    Connected conn = connect();
    auto v = viewer(conn, "ABCD-EFGH");
    auto start = expect_start(conn);
    EXPECT_EQ(start.kind, SecretKind::otp);
    EXPECT_EQ(prove(conn, start, secret_of(SecretKind::otp, "zzzz-zzzz")), host::PakeOutcome::Rejected);
    need_secret(conn, {SecretKind::otp, SecretKind::permanent});
    start = expect_start(conn);
    EXPECT_EQ(start.kind, SecretKind::permanent);
    if (right) {
      EXPECT_EQ(prove(conn, start, secret_of(SecretKind::permanent, "ABCD-EFGH")), host::PakeOutcome::Verified);
      send(conn, Message{Message::Ok{}});
      EXPECT_EQ(finish(v).value(), kAcceptedUntyped);
      // This round opened no prompt, which is why the count after the loop is 1 and not 2.
      continue;
    }
    EXPECT_EQ(prove(conn, start, secret_of(SecretKind::permanent, "other")), host::PakeOutcome::Rejected);
    need_secret(conn, {SecretKind::otp, SecretKind::permanent});
    const auto prompt = next_prompt();
    // With the prompt open, the host must have received no third offer of the same text.
    EXPECT_FALSE(conn.host->try_recv());
    // The user gives up.
    EXPECT_EQ(submit(prompt.req, std::nullopt), "null");
    EXPECT_EQ(finish(v).value(), kRefused);
  }
  EXPECT_EQ(prompts_emitted(), 1u);
  EXPECT_EQ(prompts_waiting(), 0u);
}

TEST_F(ClientAuth, AVerifiedOneTimeOfferIsRetriedByTheSideChannelOnly) {
  // The viewer asks the user.
  Connected a = connect();
  auto v = viewer(a, "abcdefgh");
  EXPECT_EQ(prove(a, expect_start(a), secret_of(SecretKind::otp, "abcdefgh")), host::PakeOutcome::Verified);
  // The proof succeeded but the host wants more. Offering the same text once more as permanent is
  // kept for a rejected proof, so the viewer goes straight to a prompt here.
  need_secret(a, {SecretKind::otp, SecretKind::permanent});
  const auto prompt = next_prompt();
  EXPECT_FALSE(a.host->try_recv());
  // A denial ends the exchange even with a prompt open, and the prompt is taken back with it.
  send(a, Message{Message::Denied{}});
  EXPECT_EQ(finish(v).value(), kRefused);
  EXPECT_FALSE(prompt_waiting(prompt.req));

  // The side channel offers it again as the permanent one, on a session
  // whose keys the first proof has already switched: nothing to bind it to.
  Connected b = connect();
  auto s = launch(authenticate_client(*b.viewer, "abcdefgh"));
  EXPECT_EQ(prove(b, expect_start(b), secret_of(SecretKind::otp, "abcdefgh")), host::PakeOutcome::Verified);
  need_secret(b, {SecretKind::otp, SecretKind::permanent});
  const auto outcome = finish(s);
  // The result holds an error and not an outcome, so the caller can tell a retry that could not be
  // made from a host that refused.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), core::connection::kDirectFailedText);
}

TEST_F(ClientAuth, ATypedAnswerTakesItsKindFromWhatTheHostAsked) {
  struct Case {
    const char* name;
    std::optional<std::vector<SecretKind>> kinds;  // none: NeedPassword
    const char* typed;
    SecretKind kind;
  };
  // A single named kind overrides the shape: abcd-efgh goes out as permanent and Hunter 2! as
  // one-time. With both kinds, none named or a plain NeedPassword, the shape decides, so the nine
  // characters of abcdefgh1 make a permanent offer. An empty answer is proved as permanent, unlike
  // an empty starting password, which is skipped.
  const Case cases[] = {
      {"permanent only, one-time shape", std::vector{SecretKind::permanent}, "abcd-efgh", SecretKind::permanent},
      {"one-time only, any text", std::vector{SecretKind::otp}, "Hunter 2!", SecretKind::otp},
      {"both, one-time shape", std::vector{SecretKind::otp, SecretKind::permanent}, "ABCD EFGH", SecretKind::otp},
      {"both, other text", std::vector{SecretKind::otp, SecretKind::permanent}, "hunter21", SecretKind::permanent},
      {"no kinds named, one-time shape", std::vector<SecretKind>{}, "abcdefgh", SecretKind::otp},
      {"NeedPassword, other text", std::nullopt, "abcdefgh1", SecretKind::permanent},
      {"an empty answer", std::vector{SecretKind::otp, SecretKind::permanent}, "", SecretKind::permanent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connected conn = connect();
    auto v = viewer(conn, "");
    ASSERT_TRUE(std::holds_alternative<host::first::PakeSkip>(next(conn)));
    // An absent list and an empty one are different requests: the first sends NeedPassword, the
    // second a NeedSecret that names no kinds.
    if (c.kinds) {
      need_secret(conn, *c.kinds);
    } else {
      need_password(conn);
    }
    const auto prompt = next_prompt();
    EXPECT_EQ(submit(prompt.req, c.typed), "null");
    const auto start = expect_start(conn);
    EXPECT_EQ(start.kind, c.kind);
    EXPECT_EQ(start.link, "");
    EXPECT_EQ(prove(conn, start, secret_of(c.kind, c.typed)), host::PakeOutcome::Verified);
    send(conn, Message{Message::Ok{}});
    // The typed password that worked is reported, for the caller to save.
    EXPECT_EQ(finish(v).value(), accepted_with(c.typed));
  }
}

TEST_F(ClientAuth, TheHostMayAcceptWhileThePromptIsOpen) {
  Connected conn = connect();
  auto v = viewer(conn, "");
  ASSERT_TRUE(std::holds_alternative<host::first::PakeSkip>(next(conn)));
  need_password(conn);
  const auto prompt = next_prompt();
  EXPECT_TRUE(prompt_waiting(prompt.req));
  // The prompt stays open through what the exchange does not expect.
  send_noise(conn);
  // This share has 32 bytes, unlike the 31 in the noise, and is still ignored because no proof is
  // under way.
  send(conn, Message{Message::PakeReply{.yb = Bytes(32, 9), .tag = Bytes(64, 1)}});
  send(conn, Message{Message::Ok{}});
  // Nobody typed anything, so there is no password to report although a prompt was shown.
  EXPECT_EQ(finish(v).value(), kAcceptedUntyped);
  EXPECT_FALSE(prompt_waiting(prompt.req));
  // A late answer goes nowhere.
  EXPECT_EQ(submit(prompt.req, "too late"), "null");
  EXPECT_FALSE(conn.host->try_recv());
}

TEST_F(ClientAuth, ASecondRequestWithdrawsTheFirstPrompt) {
  Connected conn = connect();
  auto v = viewer(conn, "");
  ASSERT_TRUE(std::holds_alternative<host::first::PakeSkip>(next(conn)));
  need_password(conn);
  const auto first = next_prompt();
  need_secret(conn, {SecretKind::otp, SecretKind::permanent});
  const auto second = next_prompt();
  EXPECT_NE(first.req, second.req);
  // The first entry must be gone by the time the second prompt is out; two open prompts would
  // leave it unclear whose answer counts.
  EXPECT_FALSE(prompt_waiting(first.req));
  EXPECT_TRUE(prompt_waiting(second.req));
  // The withdrawn prompt's answer is dropped; only the second one reaches the host.
  EXPECT_EQ(submit(first.req, "first answer"), "null");
  EXPECT_EQ(submit(second.req, "second answer"), "null");
  const auto start = expect_start(conn);
  // The proof is made against the second text, so it would fail if the dropped answer had been
  // used instead.
  EXPECT_EQ(prove(conn, start, secret_of(SecretKind::permanent, "second answer")), host::PakeOutcome::Verified);
  send(conn, Message{Message::Ok{}});
  EXPECT_EQ(finish(v).value(), accepted_with("second answer"));
  // An answer is used once.
  EXPECT_EQ(submit(second.req, "again"), "null");
  EXPECT_FALSE(conn.host->try_recv());
}

TEST_F(ClientAuth, ATypedPasswordTheHostAskedPastIsNotReported) {
  Connected conn = connect();
  auto v = viewer(conn, "");
  ASSERT_TRUE(std::holds_alternative<host::first::PakeSkip>(next(conn)));
  need_password(conn);
  EXPECT_EQ(submit(next_prompt().req, "wrong one"), "null");
  const auto start = expect_start(conn);
  EXPECT_EQ(prove(conn, start, secret_of(SecretKind::permanent, "right one")), host::PakeOutcome::Rejected);
  // This new request shows the typed password did not work, so it must be forgotten at this point.
  // Otherwise the Ok that follows would report "wrong one" as good and the caller would save it.
  need_password(conn);
  const auto again = next_prompt();
  // The host's user lets the viewer in.
  send(conn, Message{Message::Ok{}});
  EXPECT_EQ(finish(v).value(), kAcceptedUntyped);
  EXPECT_FALSE(prompt_waiting(again.req));
}

// Both exchanges share one prompt table and one event list, and only the request number separates
// them. The second runs from start to acceptance while the first waits, and must neither answer
// nor withdraw the first one's prompt.
TEST_F(ClientAuth, TwoAuthenticationsKeepTheirPromptsApart) {
  Connected a = connect();
  Connected b = connect();
  auto va = viewer(a, "");
  ASSERT_TRUE(std::holds_alternative<host::first::PakeSkip>(next(a)));
  need_password(a);
  const auto prompt = next_prompt();
  EXPECT_TRUE(prompt_waiting(prompt.req));

  auto vb = viewer(b, "abcdefgh");
  EXPECT_EQ(prove(b, expect_start(b), secret_of(SecretKind::otp, "abcdefgh")), host::PakeOutcome::Verified);
  send(b, Message{Message::Ok{}});
  EXPECT_EQ(finish(vb).value(), kAcceptedUntyped);

  EXPECT_TRUE(prompt_waiting(prompt.req));
  EXPECT_EQ(submit(prompt.req, "for a"), "null");
  EXPECT_EQ(prove(a, expect_start(a), secret_of(SecretKind::permanent, "for a")), host::PakeOutcome::Verified);
  send(a, Message{Message::Ok{}});
  EXPECT_EQ(finish(va).value(), accepted_with("for a"));
  EXPECT_EQ(prompts_emitted(), 1u);
}

TEST_F(ClientAuth, TheSessionEndingIsARefusal) {
  Connected a = connect();
  auto v = viewer(a, "");
  ASSERT_TRUE(std::holds_alternative<host::first::PakeSkip>(next(a)));
  need_password(a);
  const auto prompt = next_prompt();
  // The viewer is waiting on both the user and the host here. The closed queue must end that wait
  // and take the prompt back, or the page would keep asking for a session that is gone.
  end_viewer_session(a);
  EXPECT_EQ(finish(v).value(), kRefused);
  EXPECT_FALSE(prompt_waiting(prompt.req));

  Connected b = connect();
  auto s = launch(authenticate_client(*b.viewer, "abcdefgh"));
  // Waiting for the offer makes sure the session ends while the side channel waits for the host's
  // reply, not before it has begun.
  expect_start(b);
  end_viewer_session(b);
  EXPECT_EQ(finish(s).value(), ClientAuthOutcome::Refused);
}

TEST_F(ClientAuth, TheSideChannelAnswersZeroOneOrTwo) {
  struct Case {
    const char* name;
    bool v5;
    Message verdict;
    ClientAuthOutcome outcome;
  };
  // With no password to offer, the side channel reports either request as PasswordNeeded and
  // leaves the asking to its caller. Both protocol versions must map the four verdicts alike,
  // including the NeedSecret that the viewer ignores from a version 5 host.
  const Case cases[] = {
      {"Ok", false, Message{Message::Ok{}}, ClientAuthOutcome::Accepted},
      {"NeedPassword", false, Message{Message::NeedPassword{}}, ClientAuthOutcome::PasswordNeeded},
      {"NeedSecret without a password", false, Message{Message::NeedSecret{.kinds = {SecretKind::permanent}}},
       ClientAuthOutcome::PasswordNeeded},
      {"Denied", false, Message{Message::Denied{}}, ClientAuthOutcome::Refused},
      {"v5 Ok", true, Message{Message::Ok{}}, ClientAuthOutcome::Accepted},
      {"v5 NeedPassword", true, Message{Message::NeedPassword{}}, ClientAuthOutcome::PasswordNeeded},
      {"v5 NeedSecret", true, Message{Message::NeedSecret{.kinds = {SecretKind::otp}}},
       ClientAuthOutcome::PasswordNeeded},
      {"v5 Denied", true, Message{Message::Denied{}}, ClientAuthOutcome::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connected conn = connect(c.v5);
    auto s = launch(authenticate_client(*conn.viewer, ""));
    // Takes the opening message off the queue, a skip or an empty text depending on the version,
    // since only the verdict matters here.
    next(conn);
    send_noise(conn);
    send(conn, c.verdict);
    EXPECT_EQ(finish(s).value(), c.outcome);
  }
  EXPECT_EQ(prompts_emitted(), 0u);
}

TEST_F(ClientAuth, SubmitPasswordAnswersNullForAnyNumber) {
  // Opens a prompt without any session, so the table and its channel are tested by themselves.
  auto opened = emit_auth_prompt(app(), "peer");
  EXPECT_EQ(submit(opened.id + 1, "nobody waits"), "null");
  EXPECT_TRUE(prompt_waiting(opened.id));
  EXPECT_EQ(submit(opened.id, "typed"), "null");
  EXPECT_FALSE(prompt_waiting(opened.id));
  // Submitting removes the entry at once, but the answer stays in the channel until the waiter
  // collects it.
  EXPECT_EQ(opened.answer.try_receive(), std::optional<state::PromptAnswer>("typed"));
  // Forgetting an entry closes its channel: the waiter sees no answer.
  auto other = emit_auth_prompt(app(), "peer");
  EXPECT_EQ(other.id, opened.id + 1);
  forget_prompt(*state_, other.id);
  // Receiving must return without a value here; if the channel stayed open, the waiter would hang
  // until the time limit.
  EXPECT_EQ(run(other.answer.receive()), std::nullopt);
}

}  // namespace
}  // namespace kestrune::app::auth
