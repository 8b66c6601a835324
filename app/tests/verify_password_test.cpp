// The host's password proof against a viewer over a real session: two nodes
// on 127.0.0.1 with a real handshake, the viewer's proof steps from the core.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/auth/throttle.hpp"
#include "app/auth/verify.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "kestrune-core/service/auth/viewer.hpp"
#include "platform/sim/webview.hpp"
#include "app/tests/support/node_tasks.hpp"

namespace kestrune::app::auth {
namespace {

namespace asio = boost::asio;
namespace core_auth = core::service::auth;
using core::connection::Node;
using core::connection::Session;
using core::connection::SocketAddress;
using core::service::wire::SecretKind;
using namespace std::chrono_literals;


// The viewer's side of one proof: true when the host's tag checked out.
asio::awaitable<bool> viewer_proves(Session& s, SecretKind kind, std::string password) {
  // Three steps that must run in this order: send the start, wait for the host's reply, then check
  // its tag with the state kept from the first step. The state is moved into the last step, so it
  // serves one proof.
  auto state = co_await core_auth::start_pake(s, kind, "", std::move(password));
  if (!state) co_return false;
  auto r = co_await core_auth::recv_reply(s);
  auto* reply = std::get_if<core_auth::reply::PakeReply>(&r);
  // Any other kind of reply, such as a refusal, counts as not proved.
  if (!reply) co_return false;
  auto done = co_await core_auth::finish_pake(s, std::move(*state), reply->yb, reply->tag);
  // Both parts are needed: the step itself must succeed, and the tag it checked must match.
  co_return done && *done;
}

class VerifyPassword : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which the nodes are then given as their relay's. The
  // fixture never reads from this socket; the sessions are connected directly.
  VerifyPassword() : relay_(io_) {
    relay_.open(asio::ip::udp::v4());
    relay_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    states.manage(state::AppState::create());
    app.shell = &sim;
    app.bridge = &bridge;
    app.states = &states;
    // The throttle is shared by the whole process. It is reset before and after each test so that
    // failures counted in one do not switch off passwords in another.
    auth_throttle().reset();
  }
  ~VerifyPassword() override {
    auth_throttle().reset();
    rt_.shutdown();
  }

  std::shared_ptr<core::connection::Node> bind(std::uint8_t seed) {
    return app::testing::bind_seeded_node("verify-test", seed, relay_.local_endpoint().port(), rt_);
  }

  // Starts a task without waiting for it, which is what lets the viewer and the host work at the
  // same time; run waits for the result and suits steps that do not depend on the other side.
  template <class T>
  std::future<std::optional<T>> launch(asio::awaitable<T> task) {
    return app::testing::launch_on(rt_, std::move(task));
  }
  template <class T>
  T finish(std::future<std::optional<T>>& f) {
    return app::testing::finish_within(f, 10s);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = launch(std::move(task));
    return finish(f);
  }

  // The two ends are recorded apart, since the host's verdict and the viewer's check of the host's
  // tag are separate results that must agree.
  struct Outcome {
    bool host_says = false;
    bool viewer_saw_proof = false;
  };
  // A fresh session; the viewer proves `typed` as `kind`, the host checks it.
  Outcome attempt(SecretKind kind, std::string typed, std::string permanent) {
    // The seed goes up before each use, so the first attempt binds with 41 and 42 and no two nodes
    // of a test share one.
    auto host_node = bind(++seed_);
    auto viewer_node = bind(++seed_);
    auto session = run(viewer_node->connect_direct(host_node->local_addr(), std::nullopt, false));
    if (!session) throw std::runtime_error(core::connection::connect_error_text(session.error()));
    Session viewer = std::move(session).value();
    auto incoming = run(host_node->next_incoming());
    if (!incoming) throw std::runtime_error("no incoming session");
    Session host = std::move(*incoming);
    // Launched and not run, because the viewer cannot finish before the host has answered. The
    // task refers to the local viewer session, so its result is collected before this function
    // returns.
    auto seen = launch(viewer_proves(viewer, kind, std::move(typed)));
    auto first = run(core_auth::recv_message(host));
    auto* start = std::get_if<core_auth::first::PakeStart>(&first);
    if (!start) throw std::runtime_error("the host got no PakeStart");
    Outcome out;
    out.host_says = run(verify_password(host, app, *start, permanent, core::runtime::system_clock()));
    out.viewer_saw_proof = finish(seen);
    return out;
  }
  std::string otp() { return states.get<state::AppState>().session_password->get(); }
  void set_otp(std::string pw) { states.get<state::AppState>().session_password->set(std::move(pw)); }

  core::runtime::Runtime rt_{2, 1};
  asio::io_context io_;
  asio::ip::udp::socket relay_;
  std::uint8_t seed_ = 40;
  platform::sim::SimShell sim;
  shell::Bridge bridge{sim, shell::command_authority(), "k"};
  state::StateManager states;
  shell::AppHandle app;
};

TEST_F(VerifyPassword, EachKindProvesOnlyItsOwnSecret) {
  const struct {
    const char* name;
    SecretKind kind;
    std::string otp, typed, permanent;
    bool admitted;
  } cases[] = {
      {"one-time, typed loosely", SecretKind::otp, "abcd-efgh", "ABCD EFGH", "", true},
      {"one-time, wrong", SecretKind::otp, "abcd-efgh", "abcd-efgj", "", false},
      {"one-time, none set", SecretKind::otp, "", "", "", false},
      {"permanent, exact", SecretKind::permanent, "abcd-efgh", "Perm anent", "Perm anent", true},
      {"permanent, other case", SecretKind::permanent, "abcd-efgh", "perm anent", "Perm anent", false},
      {"permanent, one-time password", SecretKind::permanent, "abcd-efgh", "abcd-efgh", "Perm anent", false},
      {"permanent, none set", SecretKind::permanent, "abcd-efgh", "", "", false},
      {"link", SecretKind::link, "abcd-efgh", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, because an admitted one-time proof replaces the password.
    set_otp(c.otp);
    const auto out = attempt(c.kind, c.typed, c.permanent);
    EXPECT_EQ(out.host_says, c.admitted);
    EXPECT_EQ(out.viewer_saw_proof, c.admitted);
    // The one-time password is consumed only by its own proof.
    if (c.admitted && c.kind == SecretKind::otp) {
      EXPECT_NE(otp(), c.otp);
      // Nine characters, the length of the "abcd-efgh" form, so a new password took its place and
      // it was not just emptied.
      EXPECT_EQ(otp().size(), 9u);
    } else {
      EXPECT_EQ(otp(), c.otp);
    }
  }
}

TEST_F(VerifyPassword, SwitchedOffPermanentPasswordFailsWhileTheOneTimePasswordStillPasses) {
  // Thirty failures are enough to switch the permanent password off. They are counted directly,
  // without running thirty sessions.
  for (int i = 0; i < 30; ++i) throttle_permanent_failure();
  ASSERT_TRUE(permanent_password_off());
  set_otp("abcd-efgh");
  // The typed password is the right one, so the refusal comes from the switch and not from a
  // failed comparison.
  EXPECT_FALSE(attempt(SecretKind::permanent, "Perm anent", "Perm anent").host_says);
  EXPECT_TRUE(attempt(SecretKind::otp, "abcd-efgh", "Perm anent").host_says);
}

}  // namespace
}  // namespace kestrune::app::auth
