// The forward connector with the trust answer given by the test, over the
// process's tunnel store and real loopback targets.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/forward/host_side.hpp"
#include "app/state/state_manager.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"

namespace kestrune::app::forward {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace trust = account::trust;

// Runs connect_service over a table of peer keys, trust verdicts and service names, and compares
// the refusal word, or its absence, with the expected one. The trust check is a coroutine that
// returns the case's verdict, so no real trust lookup takes part. The tunnel store belongs to the
// process, so it is emptied before the test fills it and again at the end. The coroutines run on
// the runtime's threads while the test thread waits on a future.
struct HostSideConnectCase {
  const char* name;
  bool has_key;
  trust::TrustVerdict verdict;
  std::string service;
  std::optional<std::string> refusal;  // none: connected
};

TEST(ForwardHostSide, ConnectService) {
  account::tunnels::forget_for_tests();
  const auto dir = app::testing::test_dir();
  state::StateManager states;
  const auto env = app::testing::env_of({{"KESTRUNE_HOME", (dir / "home").string()}});
  account::manage(states, env);
  shell::AppHandle app;
  app.states = &states;
  app.env = env;
  // The id u1 decides which tunnels match below: "web" is stored under u1, "theirs" under u2.
  account::state(app).with([](account::Account::Fields& f) {
    f.file.token = "token";
    f.file.user = core::config::User{"u1", "a@b.test", std::nullopt, true};
  });

  asio::io_context io;
  // Nothing accepts on this socket. The system completes connections into the listen backlog,
  // which is enough for the connector to succeed.
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t closed_port = 0;
  {
    // The system picks a free port and the acceptor closes at the end of the block, so a later
    // connect to that port is refused.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  account::tunnels::add_local(app, "web", {"127.0.0.1", listening.local_endpoint().port(), false}, "u1");
  account::tunnels::add_local(app, "theirs", {"127.0.0.1", listening.local_endpoint().port(), false}, "u2");
  // Stored with an empty owner, yet u1 still reaches it: the case expects "target" from the failed
  // connect, not "unknown" from the lookup.
  account::tunnels::add_local(app, "gone", {"127.0.0.1", closed_port, false}, "");
  // The first case still connects to "web", so being disabled here doesn't stop the connector.
  account::tunnels::disable_local(app, "web");

  const std::vector<HostSideConnectCase> cases = {
      {"trusted, by capitals, disabled", true, trust::Account{}, "WEB", std::nullopt},
      {"no peer key", false, trust::Account{}, "web", "refused"},
      {"a member", true, trust::Member{false, true}, "web", "refused"},
      {"a view-only member", true, trust::Member{true, false}, "web", "refused"},
      {"a stranger", true, trust::Stranger{}, "web", "refused"},
      {"another user's tunnel", true, trust::Account{}, "theirs", "unknown"},
      {"an address is no name", true, trust::Account{}, "127.0.0.1:80", "unknown"},
      {"a closed port", true, trust::Account{}, "gone", "target"},
  };
  core::runtime::Runtime rt{2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<core::crypto::X25519Key> key;
    if (c.has_key) key = core::crypto::X25519Key{1, 2, 3};
    TrustCheck answer = [v = c.verdict](shell::AppHandle, core::crypto::X25519Key) -> core::runtime::Task<trust::TrustVerdict> {
      co_return v;
    };
    // Kept as a named lambda because the coroutine reads its captures through the closure object,
    // which must live until the future is ready.
    auto run = [&]() -> core::runtime::Task<std::optional<std::string>> {
      auto r = co_await connect_service(app, key, c.service, TargetDeadlines{2s, 2s}, answer);
      if (r.ok()) {
        (*r)->close();
        co_return std::nullopt;
      }
      co_return r.error();
    };
    auto f = asio::co_spawn(asio::make_strand(core::runtime::executor(rt)), run(), asio::use_future);
    // 20 seconds leaves ample room over the two 2 second deadlines, and the assertion keeps
    // f.get() from blocking without end.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.refusal);
  }
  account::tunnels::forget_for_tests();
}

}  // namespace
}  // namespace kestrune::app::forward
