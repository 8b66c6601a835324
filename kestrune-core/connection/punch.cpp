// Punch bursts: the task bodies, and the spawners that aim them at a peer.

#include "kestrune-core/connection/punch.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/node_sockets.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {

// The presence of a cipher picks the wire form. The receiver checks the tag with the same kind and
// sequence number, so the number sealed here must be the one encoded into the datagram.
Bytes punch_datagram(std::uint64_t session, std::uint32_t seq, const crypto::SessionCipherRef& cipher) {
  if (cipher) {
    const auto tag = crypto::seal_empty(*cipher, crypto::PunchKind::Punch, seq);
    const auto bytes = proto::encode_punch_signed(session, seq, tag);
    return Bytes(bytes.begin(), bytes.end());
  }
  const auto bytes = proto::encode_punch(session, seq);
  return Bytes(bytes.begin(), bytes.end());
}

// `send` and `plan` are taken by value so that the coroutine frame owns them after the spawner has
// returned; the clock is only referenced and must outlive the burst.
asio::awaitable<void> run_punches(PunchSend send, runtime::Clock& clock, PunchPlan plan) {
  // One to three addresses, the target first; empty extras are dropped, duplicates are kept.
  std::vector<SocketAddress> to{plan.target};
  for (const auto& extra : plan.extra) {
    if (extra) to.push_back(*extra);
  }
  for (std::uint32_t seq = 0; seq < kPunchPasses; ++seq) {
    // Built anew for each pass because the sequence number changes. It lives in the frame, so the
    // view handed to `send` stays valid while the sends are suspended.
    const Bytes datagram = punch_datagram(plan.session, seq, plan.cipher);
    if (!co_await send(to, datagram)) co_return;
    // No pause after the last pass: with 20 ms, the passes start at about 0, 20, 40 and 60 ms,
    // plus the time spent sending.
    if (seq + 1 < kPunchPasses) co_await clock.sleep_for(plan.interval);
  }
}

// ---- spawners ----

void start_punch_tasks(NodeCore& node, std::uint64_t session, const SocketAddress& target,
                       const CandidateSet& candidates, crypto::SessionCipherRef cipher) {
  // The primary socket, straight: no QoS tagging, no IPv6 routing.
  std::weak_ptr<udp::socket> socket = node.sockets->primary;
  PunchSend send = [socket](std::span<const SocketAddress> to, ByteView bytes) -> asio::awaitable<bool> {
    // The strong reference lasts for this pass only and is dropped before run_punches sleeps, so
    // the socket can close between passes.
    auto strong = socket.lock();
    if (!strong) co_return false;
    for (const auto& addr : to) {
      (void)co_await strong->async_send_to(asio::buffer(bytes.data(), bytes.size()), to_endpoint(addr),
                                           asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  };
  // Both are needed: a peer that checks signed punches still gets unsigned ones when there is no
  // cipher.
  const bool signed_punch = candidates.signed_punch && cipher;
  PunchPlan plan{.session = session,
                 .target = target,
                 .extra = punch_extras(candidates),
                 .cipher = signed_punch ? cipher : nullptr,
                 .interval = kPunchInterval};
  runtime::Clock* clock = &node.clock();
  runtime::spawn(runtime::executor(node.runtime()), run_punches(std::move(send), *clock, std::move(plan)), "punch");
  // A separate task with its own four passes, running beside the first. The cipher is known to be
  // set here, since signed_punch includes it.
  if (signed_punch && has_socket6(node) && candidates.ipv6) {
    start_v6_punch(node, session, *candidates.ipv6, cipher, false);
  }
}

void start_v6_punch(NodeCore& node, std::uint64_t session, const SocketAddress& target,
                    crypto::SessionCipherRef cipher, bool also_default_hops) {
  // The IPv6 socket with hop limit 3, and again with the default one when asked.
  std::weak_ptr<Node> weak = node.weak_from_this();
  PunchSend send = [weak, also_default_hops](std::span<const SocketAddress> to,
                                             ByteView bytes) -> asio::awaitable<bool> {
    // Holding the node keeps the NodeCore reference below valid across every send of this pass.
    auto held = weak.lock();
    if (!held) co_return false;
    NodeCore& node = core_of(*held);
    for (const auto& addr : to) {
      (void)co_await send_v6(node, kPunchHopLimitV6, addr, bytes);
      // With the flag set, each pass sends twice per address, so a burst to one target is eight
      // datagrams instead of four.
      if (also_default_hops) (void)co_await send_v6(node, std::nullopt, addr, bytes);
    }
    co_return true;
  };
  // The only address is the target. A null cipher would turn these into unsigned punches, so
  // callers pass a real one.
  PunchPlan plan{.session = session, .target = target, .extra = {}, .cipher = std::move(cipher),
                 .interval = kPunchInterval};
  runtime::spawn(runtime::executor(node.runtime()), run_punches(std::move(send), node.clock(), std::move(plan)),
                 "punch v6");
}

}  // namespace kestrune::core::connection
