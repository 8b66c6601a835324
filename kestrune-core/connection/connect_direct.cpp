// A connect to a known socket address without the relay: a short Hello
// burst, the answer, then a path check with punches.

#include <chrono>

#include "kestrune-core/connection/connect.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/punch.hpp"
#include "kestrune-core/ids/random_values.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Opens a session with a peer at a known address and provides the path check that relay connects
// use too. connect_direct registers the pending connect, sends the same Hello several times, waits
// for the answer, and under the state lock takes the result and attaches the inbound queue.
// confirm_path then registers a waiter, sends a burst of punches and waits for an acknowledgement.
// It takes the state lock itself, so callers must not hold it.
inline constexpr int kBurstPasses = 4;
// A pause follows each send, so four passes take about 160 ms before wait_answer starts.
inline constexpr std::chrono::milliseconds kHelloPause = 40ms;
inline constexpr std::chrono::milliseconds kPunchPause = 20ms;
inline constexpr std::chrono::milliseconds kPunchAckWait = 800ms;

namespace {

// A failed send counts as a lost datagram, which a later pass may make up for. bytes is only a
// view, so the caller's buffer must outlive the await.
asio::awaitable<void> send_peer_msg(NodeCore& node, const SocketAddress& to, ByteView bytes) {
  (void)co_await node.send_to(to, bytes);
}

}  // namespace

asio::awaitable<Result<Session, NodeError>> connect_direct(NodeCore& node, SocketAddress target,
                                                           std::optional<proto::PublicKey> pinned, bool known_v6) {
  runtime::Clock& clock = node.clock();
  const std::uint64_t id = ids::random_session_id();
  const proto::Salt our_salt = ids::random32();

  const auto hello = proto::encode_hello(id, node.public_key(), our_salt);
  Bytes datagram(hello.begin(), hello.end());
  std::optional<noise::V6InitiatorState> v6_state;
  const noise::PrologueContext ctx{.session_id = id};
  if (auto start = begin_v6_handshake(node, pinned, ctx, our_salt)) {
    datagram.insert(datagram.end(), start->extension.begin(), start->extension.end());
    v6_state.emplace(std::move(start->state));
  }
  const bool expect_v6 = node.is_v6() && known_v6;

  // Registered before the first Hello leaves, since on_answer refuses an answer that has no open
  // entry.
  ConnectHandle handle = co_await register_connect(node, ConnectKind::Direct, id, pinned, our_salt,
                                                   std::move(v6_state), expect_v6);
  for (int pass = 0; pass < kBurstPasses; ++pass) {
    co_await send_peer_msg(node, target, datagram);
    co_await clock.sleep_for(kHelloPause);
  }
  if (auto waited = co_await wait_answer(node, handle, ConnectKind::Direct, 0); !waited) co_return err(waited.error());

  std::optional<Session> session;
  {
    auto state = co_await lock_state(node);
    auto taken = take_result(*state, handle, ConnectKind::Direct);
    // A failed take leaves the handle armed; its clean-up removes the rest.
    if (!taken || !state->sessions.find(id)) co_return err(NodeError{connect_error::DirectFailed{}});
    session.emplace(attach_inbound(node, *state, handle, id));
  }
  (void)co_await confirm_path(node, handle, target, {}, nullptr);
  // An unanswered path check does not fail a direct connect; its result is dropped and the session
  // is returned.
  handle.disarm();
  co_return std::move(*session);
}

asio::awaitable<bool> confirm_path(NodeCore& node, ConnectHandle& handle, SocketAddress primary,
                                   std::array<std::optional<SocketAddress>, 3> extra,
                                   crypto::SessionCipherRef cipher) {
  runtime::Clock& clock = node.clock();
  auto signal = std::make_shared<runtime::Notify>();
  const std::uint64_t id = handle.id();
  {
    auto state = co_await lock_state(node);
    // If the entry is gone or belongs to another connect, no waiter is registered, and the wait
    // below runs out and reports true.
    if (const SessionEntry* live = state->sessions.find(id); live && belongs_to(*live, handle)) {
      register_punch_waiter(state->pending, id, signal, handle.waiter());
    }
  }
  if (cipher && has_socket6(node) && extra[2]) start_v6_punch(node, id, *extra[2], cipher, true);
  for (std::uint32_t seq = 0; seq < static_cast<std::uint32_t>(kBurstPasses); ++seq) {
    Bytes datagram;
    if (cipher) {
      // The tag is made from seq, so each pass needs a datagram of its own.
      const auto tag = crypto::seal_empty(*cipher, crypto::PunchKind::Punch, seq);
      const auto bytes = proto::encode_punch_signed(id, seq, tag);
      datagram.assign(bytes.begin(), bytes.end());
    } else {
      const auto bytes = proto::encode_punch(id, seq);
      datagram.assign(bytes.begin(), bytes.end());
    }
    co_await send_peer_msg(node, primary, datagram);
    // Only LAN and mapped; the IPv6 candidate at index 2 has its own task, started above when
    // there is a cipher.
    for (int i = 0; i < 2; ++i) {
      if (extra[i]) co_await send_peer_msg(node, *extra[i], datagram);
    }
    co_await clock.sleep_for(kPunchPause);
  }
  // With the 80 ms of the burst, an unanswered check takes about 880 ms.
  const auto winner = co_await runtime::with_timeout(clock, kPunchAckWait, signal->notified());
  {
    auto state = co_await lock_state(node);
    (void)remove_punch_waiter(state->pending, id, signal);
  }
  co_return winner == runtime::Winner::Deadline;
}

}  // namespace kestrune::core::connection
