// The punch task bodies, and the node's spawners that aim them at a peer.

#include "kestrune-core/connection/punch.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_sockets.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {

namespace {

// The primary socket, straight: no QoS tagging, no IPv6 routing.
class SocketLink final : public PunchLink {
 public:
  explicit SocketLink(std::shared_ptr<udp::socket> socket) : socket_(std::move(socket)) {}
  asio::awaitable<void> send(const SocketAddress& to, ByteView bytes) override {
    (void)co_await socket_->async_send_to(asio::buffer(bytes.data(), bytes.size()), to_endpoint(to),
                                          asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::shared_ptr<udp::socket> socket_;
};

// The node's IPv6 socket with hop limit 3, and again with the default one
// when asked.
class V6Link final : public PunchLink {
 public:
  V6Link(std::shared_ptr<Node> node, bool also_default_hops)
      : node_(std::move(node)), also_default_hops_(also_default_hops) {}
  asio::awaitable<void> send(const SocketAddress& to, ByteView bytes) override {
    (void)co_await node_->send_v6(kPunchHopLimitV6, to, bytes);
    if (also_default_hops_) (void)co_await node_->send_v6(std::nullopt, to, bytes);
  }

 private:
  std::shared_ptr<Node> node_;
  bool also_default_hops_;
};

}  // namespace

Bytes punch_datagram(std::uint64_t session, std::uint32_t seq, const crypto::SessionCipherRef& cipher) {
  if (cipher) {
    const auto tag = crypto::seal_empty(*cipher, crypto::PunchKind::Punch, seq);
    const auto bytes = proto::encode_punch_signed(session, seq, tag);
    return Bytes(bytes.begin(), bytes.end());
  }
  const auto bytes = proto::encode_punch(session, seq);
  return Bytes(bytes.begin(), bytes.end());
}

asio::awaitable<void> run_punches(PunchUpgrade upgrade, runtime::Clock& clock, PunchPlan plan) {
  for (std::uint32_t seq = 0; seq < kPunchPasses; ++seq) {
    {
      std::unique_ptr<PunchLink> link = upgrade();
      if (!link) co_return;
      const Bytes datagram = punch_datagram(plan.session, seq, plan.cipher);
      co_await link->send(plan.target, datagram);
      for (const auto& extra : plan.extra) {
        if (extra) co_await link->send(*extra, datagram);
      }
    }  // the link goes before the pause
    if (seq + 1 < kPunchPasses) co_await clock.sleep_for(plan.interval);
  }
}

// ---- punch spawners (declared in node.hpp) ----

void Node::start_punch_tasks(std::uint64_t session, const SocketAddress& target, const CandidateSet& candidates,
                             crypto::SessionCipherRef cipher) {
  std::weak_ptr<udp::socket> socket = sockets_->primary;
  PunchUpgrade upgrade = [socket]() -> std::unique_ptr<PunchLink> {
    auto strong = socket.lock();
    if (!strong) return nullptr;
    return std::make_unique<SocketLink>(std::move(strong));
  };
  const bool signed_punch = candidates.signed_punch && cipher;
  PunchPlan plan{.session = session,
                 .target = target,
                 .extra = punch_extras(candidates),
                 .cipher = signed_punch ? cipher : nullptr,
                 .interval = kPunchInterval};
  runtime::Clock* clock = clock_;
  runtime::spawn(runtime::executor(*runtime_), run_punches(std::move(upgrade), *clock, std::move(plan)), "punch");
  if (signed_punch && has_socket6() && candidates.ipv6) start_v6_punch(session, *candidates.ipv6, cipher, false);
}

void Node::start_v6_punch(std::uint64_t session, const SocketAddress& target, crypto::SessionCipherRef cipher,
                          bool also_default_hops) {
  std::weak_ptr<Node> weak = weak_from_this();
  PunchUpgrade upgrade = [weak, also_default_hops]() -> std::unique_ptr<PunchLink> {
    auto node = weak.lock();
    if (!node) return nullptr;
    return std::make_unique<V6Link>(std::move(node), also_default_hops);
  };
  PunchPlan plan{.session = session, .target = target, .extra = {}, .cipher = std::move(cipher),
                 .interval = kPunchInterval};
  runtime::spawn(runtime::executor(*runtime_), run_punches(std::move(upgrade), *clock_, std::move(plan)),
                 "punch v6");
}

}  // namespace kestrune::core::connection
