#pragma once
// Nodes that register with a relay on 127.0.0.1: the in-process relay
// stand-in or a plain socket playing the relay frame by frame, on one manual
// clock that both sides read.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-proto/encode.hpp"
#include "platform/sim/random.hpp"
#include "tools/relay_standin/relay_standin.hpp"

namespace kestrune::core::connection::testing {

namespace standin = tools::relay_standin;
using namespace std::chrono_literals;

// Whether the signal was raised (or is stored) within `within`. A raised
// signal answers at once, so only a check for silence passes a short wait,
// and only once the frames that could raise it have been handled.
inline bool signalled(runtime::Runtime& rt, runtime::Notify& signal, std::chrono::milliseconds within = kWaitLimit) {
  return run(rt, [&]() -> asio::awaitable<bool> {
    co_return co_await runtime::with_timeout(runtime::system_clock(), within, signal.notified()) ==
        runtime::Winner::Operation;
  }());
}

inline std::optional<proto::RelayRequest> decode_request(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  auto r = proto::decode_relay_request(*bytes);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

class RelayNodeTest : public ::testing::Test, protected ManualRuntime {
 protected:
  std::shared_ptr<Node> make_node(const SocketAddress& relay_addr, RelayCredentials creds = {},
                                  std::uint8_t seed = 7) {
    auto node = Node::bind("relay-test", std::move(creds), SocketAddress::loopback_v4(0), relay_addr,
                           identity_of(seed), NetworkMode::Auto, NodeContext{.runtime = &rt, .clock = &clock});
    if (!node) throw std::runtime_error("bind failed: " + node.error().message());
    return node.value();
  }

  // Starts the in-process relay with this script on the shared clock.
  void start_relay(standin::Script script = {}) {
    standin::Options options;
    options.clock = &base;
    options.random = &random;
    script.first_id = 100;
    options.script = std::move(script);
    auto created = standin::RelayStandin::create(std::move(options));
    ASSERT_TRUE(created.ok()) << created.error();
    relay = std::move(created).value();
    relay->start();
  }
  SocketAddress relay_addr() const { return SocketAddress::loopback_v4(relay->port()); }

  Node::RegisterOutcome register_node(Node& node) { return run(rt, node.register_with_relay()); }

  std::optional<std::uint32_t> relay_id(Node& node) { return run(rt, node.watch_relay_id()); }
  // The node's registration as the relay's frames left it.
  Registration snapshot_registration(Node& node) {
    return with_registration(core_of(node), [](const Registration& reg) { return reg; });
  }

  // The Registers the relay received, in order.
  std::vector<proto::Register> registers_received() const {
    std::vector<proto::Register> out;
    for (const auto& r : relay->received()) {
      if (r.request) {
        if (const auto* reg = std::get_if<proto::Register>(&*r.request)) out.push_back(*reg);
      }
    }
    return out;
  }

  platform::sim::SeededRandom random{11};
  std::unique_ptr<standin::RelayStandin> relay;
};

// A socket that plays the relay: the node treats its datagrams as relay frames.
class FakeRelayTest : public RelayNodeTest {
 protected:
  void send_frame(const proto::BorrowedRelayFrame& frame) { fake.send(node->local_addr(), proto::encode_relay_frame(frame)); }

  // Sends Registered and returns once the node has handled it, signals included.
  void registered(std::uint32_t id, proto::RelayToken token, std::optional<ByteView> auth_key = std::nullopt) {
    send_frame(proto::Registered{.id = id, .token = token, .e2e_required = false, .auth_key = auth_key});
    settle();
    ASSERT_EQ(snapshot_registration(*node).token, token);
  }

  // Returns once the node has handled every frame sent before: one receive
  // loop handles them in order, so a relayed payload on a session of its own
  // comes out after all of them.
  void settle() {
    if (!barrier || barrier->node() != node) {
      barrier.reset();
      barrier.emplace(install(
          rt, *node, kBarrierSession,
          session_to(fake.addr(), barrier_keys.cipher(crypto::Role::Responder, clock), true)));
      barrier_sealer = barrier_keys.cipher(crypto::Role::Initiator, clock);
      barrier_seq = 0;
    }
    const Bytes mark{'s', 'e', 't', 't', 'l', 'e'};
    send_frame(proto::Relayed{.session = kBarrierSession,
                              .data = data_datagram(kBarrierSession, barrier_seq++, *barrier_sealer, mark)});
    ASSERT_EQ(recv_within(rt, *barrier), mark);
  }

  static constexpr std::uint64_t kBarrierSession = 0xba77;
  FakeSocket fake;
  std::shared_ptr<Node> node;
  SessionKeys barrier_keys;
  crypto::SessionCipherRef barrier_sealer;
  std::uint64_t barrier_seq = 0;
  std::optional<Session> barrier;
};

}  // namespace kestrune::core::connection::testing
