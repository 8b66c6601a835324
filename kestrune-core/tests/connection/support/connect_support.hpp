#pragma once
// Connect tests: a node on a manual clock, a driver that moves that clock in
// small steps while a task runs, and the caller's side of a Hello.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/noise/v6_handshake.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-proto/v6_extension.hpp"

namespace kestrune::core::connection::testing {

using namespace std::chrono_literals;

inline constexpr auto kClockStep = 5ms;

inline std::shared_ptr<Node> bind_on_clock(runtime::Runtime& rt, runtime::Clock& clock, const SocketAddress& relay,
                                           std::uint8_t seed) {
  auto node = Node::bind("test-node", {}, SocketAddress::loopback_v4(0), relay, identity_of(seed), NetworkMode::Auto,
                         NodeContext{.runtime = &rt, .clock = &clock});
  if (!node) throw std::runtime_error("bind failed: " + node.error().message());
  return node.value();
}

// Runs the task and moves the manual clock on in steps while it waits on a
// timer; `each` runs between steps (to watch a socket).
template <class T>
T drive(runtime::Runtime& rt, runtime::ManualClock& clock, asio::awaitable<T> task,
        const std::function<void()>& each = {}) {
  auto fut = asio::co_spawn(runtime::executor(rt), as_optional(std::move(task)), asio::use_future);
  for (int i = 0; i < 5000; ++i) {
    if (fut.wait_for(1ms) == std::future_status::ready) return std::move(*fut.get());
    if (each) each();
    if (clock.pending_timers() > 0) clock.advance(kClockStep);
  }
  ADD_FAILURE() << "task did not finish";
  throw std::runtime_error("task did not finish");
}

inline proto::PublicKey public_of(std::uint8_t seed) {
  const auto id = identity_of(seed);
  proto::PublicKey k{};
  std::copy(id.begin() + 32, id.end(), k.begin());
  return k;
}
inline crypto::X25519Key secret_of(std::uint8_t seed) {
  crypto::X25519Key k{};
  k.fill(seed);
  return k;
}

inline Bytes cat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The caller's Hello, plain or with a v6 first message.
struct CallerHello {
  std::uint64_t session = 0;
  proto::Salt salt{};
  Bytes datagram;
  std::optional<noise::V6InitiatorState> state;
};

inline CallerHello make_hello(std::uint64_t session, std::uint8_t seed, std::optional<std::uint8_t> pattern,
                              std::optional<proto::PublicKey> pinned = std::nullopt) {
  CallerHello h;
  h.session = session;
  h.salt.fill(static_cast<std::uint8_t>(0x40 + seed));
  const auto plain = proto::encode_hello(session, public_of(seed), h.salt);
  h.datagram.assign(plain.begin(), plain.end());
  if (pattern) {
    const noise::V6Identity self{.secret_key = secret_of(seed), .public_key = public_of(seed)};
    auto start = noise::start_v6_initiator(self, *pattern == noise::kPatternIK ? pinned : std::nullopt,
                                           noise::PrologueContext{.session_id = session}, h.salt);
    EXPECT_TRUE(start);
    h.datagram = cat(h.datagram, start.value().extension);
    h.state.emplace(std::move(start.value().state));
  }
  return h;
}

}  // namespace kestrune::core::connection::testing
