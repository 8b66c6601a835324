/*
 * Provides a fixture that installs the two ends of a session directly in two loopback nodes, so a
 * test can drive either end without a handshake. launch() starts one side as a background task,
 * run() blocks the test thread on the other, and finish() collects the first with a time limit.
 * Deadlines follow a shared manual clock, so a test calls await_timer() before advancing it.
 * run_host() plays a complete host: it reads messages, turns stored secrets into proofs through
 * host_secret(), and returns a HostLog of what it saw.
 */
#pragma once
// Two nodes on 127.0.0.1 holding the two ends of one session built from fixed
// keys, a manual clock for deadlines and key grace, and a small host session
// that answers the way a real one would.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "kestrune-core/service/auth/viewer.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::core::service::auth::testing {

namespace asio = boost::asio;
using connection::Node;
using connection::NodeContext;
using connection::NetworkMode;
using connection::testing::FakeSocket;
using connection::testing::kWaitLimit;
using crypto::Role;
using wire::Message;

// What launch() hands out and finish() consumes; the result can be taken from it once.
template <class T>
using Pending = std::future<std::optional<T>>;

// What the stand-in host session keeps: secrets as typed, the way the real
// host stores them before turning them into PAKE secrets.
struct HostSecrets {
  std::optional<std::string> otp;
  std::optional<std::string> permanent;
  std::optional<std::pair<std::string, std::string>> link;  // id, secret
  std::string v5_password;
};

// Returned by run_host when it ends, so a test reads it after finish(). `kinds`, `links` and
// `outcomes` each gain one entry per PakeStart, so the same index in all three describes the same
// attempt.
struct HostLog {
  std::vector<SecretKind> kinds;
  std::vector<std::string> links;
  std::vector<PakeOutcome> outcomes;
  bool skipped = false;
  // Set when an Auth message arrives, whether or not its password was right.
  std::optional<std::string> v5_password;
  // Covers the wait for the first message. When the wait after a failed proof yields nothing,
  // run_host returns without setting it.
  bool timed_out = false;
};

// Picks the stored secret that a PakeStart refers to. An unset secret or a link id that differs
// gives nullopt, which accept_peer takes as "no secret": it still replies, and the confirmation
// then fails.
inline std::optional<Bytes> host_secret(const HostSecrets& s, const first::PakeStart& start) {
  switch (start.kind) {
    case SecretKind::otp:
      if (s.otp) return pake_secret(SecretKind::otp, *s.otp);
      break;
    case SecretKind::permanent:
      if (s.permanent) return pake_secret(SecretKind::permanent, *s.permanent);
      break;
    case SecretKind::link:
      if (s.link && s.link->first == start.link) return pake_secret(SecretKind::link, s.link->second);
      break;
  }
  return std::nullopt;
}

// The one-time kind comes first even when no such secret is set, and the permanent kind is added
// if there is one. Links are not offered, since a link is picked by an id the viewer sends.
inline std::vector<SecretKind> offered_kinds(const HostSecrets& s) {
  std::vector<SecretKind> kinds{SecretKind::otp};
  if (s.permanent) kinds.push_back(SecretKind::permanent);
  return kinds;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// A host session: first message within 60 s, a proof per PakeStart, NeedSecret
// after a failed proof while tries remain, then Ok or Denied.
inline asio::awaitable<HostLog> run_host(Session& s, runtime::Clock& clock, HostSecrets secrets, int max_tries = 1) {
  // The session and clock are held by reference across suspensions, so the caller must keep both
  // alive until the task ends. The secrets are a copy in the coroutine's own frame.
  HostLog log;
  auto wait = co_await wait_first_message(s, clock, clock.now() + kFirstMessageTimeout);
  log.timed_out = wait.timed_out;
  if (!wait.message) co_return log;
  FirstMessage msg = std::move(*wait.message);
  // Each round handles one message. With max_tries 2, the first failed proof gets NeedSecret and
  // another wait, and the second gets Denied; with the default of 1, the first failure is final.
  for (int attempt = 1;; ++attempt) {
    if (auto* a = std::get_if<first::Auth>(&msg)) {
      log.v5_password = a->password;
      Message verdict{Message::Denied{}};
      if (a->password == secrets.v5_password) verdict = Message{Message::Ok{}};
      co_await send_message(s, std::move(verdict));
      co_return log;
    }
    if (std::holds_alternative<first::PakeSkip>(msg)) {
      log.skipped = true;
      co_await send_need_secret(s, offered_kinds(secrets));
      co_return log;
    }
    // Points into `msg`, so `msg` may be replaced only after the last use of `start`, at the end
    // of the round.
    auto* start = std::get_if<first::PakeStart>(&msg);
    if (!start) co_return log;
    log.kinds.push_back(start->kind);
    log.links.push_back(start->link);
    const PakeOutcome outcome = co_await accept_peer(s, *start, host_secret(secrets, *start), clock);
    log.outcomes.push_back(outcome);
    // The keys have been switched by the time accept_peer reports Verified, so Ok goes out under
    // the new ones.
    if (outcome == PakeOutcome::Verified) {
      Message ok{Message::Ok{}};
      co_await send_message(s, std::move(ok));
      co_return log;
    }
    // An aborted proof ends the session without a verdict.
    if (outcome == PakeOutcome::Aborted) co_return log;
    if (attempt >= max_tries) {
      Message denied{Message::Denied{}};
      co_await send_message(s, std::move(denied));
      co_return log;
    }
    co_await send_need_secret(s, offered_kinds(secrets));
    // A retry gets a full new waiting period, counted from now and not from the start of the
    // session.
    auto next = co_await wait_first_message(s, clock, clock.now() + kFirstMessageTimeout);
    if (!next.message) co_return log;
    msg = std::move(*next.message);
  }
}
#pragma GCC diagnostic pop

struct SessionPair {
  Session viewer;
  Session host;
};

class AuthPair : public ::testing::Test {
 protected:
  // The clock first: nodes, ciphers and timers refer to it until the runtime is gone.
  runtime::ManualClock clock;
  // Declared after the clock and before the nodes: members are destroyed in reverse order, so the
  // runtime goes before the clock its timers refer to.
  runtime::Runtime rt{2, 1};
  connection::testing::SessionKeys keys;
  FakeSocket relay;
  // These initialisers call bind(), which uses the clock, runtime and relay, so they must stay
  // below those members. Seed 1 is the viewer and seed 2 the host throughout the fixture.
  std::shared_ptr<Node> viewer_node = bind(1);
  std::shared_ptr<Node> host_node = bind(2);

  std::shared_ptr<Node> bind(std::uint8_t seed) {
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. The session
    // builders read the real address back with local_addr().
    auto node = Node::bind("auth-test", {}, connection::SocketAddress::loopback_v4(0), relay.addr(),
                           connection::testing::identity_of(seed), NetworkMode::Auto,
                           NodeContext{.runtime = &rt, .clock = &clock});
    if (!node) throw std::runtime_error("bind failed");
    return node.value();
  }

  // An identity holds the secret part in its first 32 bytes and the public part from byte 32 on.
  static proto::PublicKey public_of(std::uint8_t seed) {
    const auto id = connection::testing::identity_of(seed);
    proto::PublicKey pub{};
    std::copy(id.begin() + 32, id.end(), pub.begin());
    return pub;
  }

  // A version 6 session with the fixture's fixed keys under `id`.
  SessionPair v6_pair(std::uint64_t id) {
    // Each end is crossed over: it is addressed to the other node, takes the other's public key as
    // peer, and has the opposite role. Both share the same keys, hash and id, and the id must
    // differ between pairs made in one test.
    auto v = connection::testing::session_to(host_node->local_addr(), keys.cipher(Role::Initiator, clock), false,
                                              keys.hash);
    v.peer_key = public_of(2);
    auto h = connection::testing::session_to(viewer_node->local_addr(), keys.cipher(Role::Responder, clock), false,
                                              keys.hash);
    h.peer_key = public_of(1);
    return SessionPair{connection::testing::install(rt, *viewer_node, id, std::move(v)),
                       connection::testing::install(rt, *host_node, id, std::move(h))};
  }

  // A version 5 session: one key both ways, nothing to bind a proof to.
  SessionPair v5_pair(std::uint64_t id) {
    const auto vi = connection::testing::identity_of(1);
    const auto hi = connection::testing::identity_of(2);
    crypto::X25519Key vs{}, vp{}, hs{}, hp{};
    std::copy(vi.begin(), vi.begin() + 32, vs.begin());
    std::copy(vi.begin() + 32, vi.end(), vp.begin());
    std::copy(hi.begin(), hi.begin() + 32, hs.begin());
    std::copy(hi.begin() + 32, hi.end(), hp.begin());
    crypto::Salt s1{}, s2{};
    s1.fill(1);
    s2.fill(2);
    // Each side passes its own secret and public key and then the peer's public key. The salts and
    // id must be given alike on both sides, or the two ciphers would not match.
    auto vc = crypto::SessionCipher::from_v5(vs, vp, hp, s1, s2, id, Role::Initiator, clock);
    auto hc = crypto::SessionCipher::from_v5(hs, hp, vp, s1, s2, id, Role::Responder, clock);
    if (!vc || !hc) throw std::runtime_error("v5 cipher");
    return SessionPair{
        connection::testing::install(rt, *viewer_node, id,
                                     connection::testing::session_to(host_node->local_addr(), vc.value())),
        connection::testing::install(rt, *host_node, id,
                                     connection::testing::session_to(viewer_node->local_addr(), hc.value()))};
  }

  template <class T>
  Pending<T> launch(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(runtime::executor(rt)),
                          connection::testing::as_optional(std::move(task)), asio::use_future);
  }

  // A timeout records a failure and then throws, because a function returning a value cannot use
  // ASSERT. `f` is spent after a successful call.
  template <class T>
  T finish(Pending<T>& f) {
    if (f.wait_for(kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      throw std::runtime_error("task timed out");
    }
    return std::move(*f.get());
  }

  // Needs its own overload, since Pending<void> would hold a std::optional<void>, which is not a
  // valid type.
  void run(asio::awaitable<void> task) { connection::testing::run(rt, std::move(task)); }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = launch(std::move(task));
    return finish(f);
  }

  Result<void, ConnectError> send(Session& s, Message m) { return run(send_message(s, std::move(m))); }

  std::optional<Message> recv(Session& s) {
    auto got = run(s.recv());
    if (!got) return std::nullopt;
    auto m = Message::decode(*got);
    if (!m) return std::nullopt;
    return std::move(m).value();
  }

  // Waits (bounded, in real time) until some task has set a timer on the manual clock.
  void await_timer(std::size_t count = 1) {
    // The limit is in real time because the manual clock stands still here. Returning early would
    // let a test advance the clock before the task has computed its deadline.
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (clock.pending_timers() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_GE(clock.pending_timers(), count);
  }

  // True while a version 6 session still has its original keys. A completed proof switches the
  // keys and removes the binding, so tests use this to see whether a switch took place.
  bool bound(Session& s) { return run(s.channel_binding()).has_value(); }
};

}  // namespace kestrune::core::service::auth::testing
