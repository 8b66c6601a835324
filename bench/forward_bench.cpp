// Forwarded TCP through the forward tasks of both roles over a real sealed
// session between two nodes on 127.0.0.1: a TCP source into the client's
// local side, out of the host's side into a TCP sink, in MB/s over 5 s; one
// channel, then 64 at once. Beside it in the same run: the same session's
// own data-message throughput (1191-byte payloads one way, as fast as the
// session takes them) and raw loopback TCP between two sockets.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/forward/channel.hpp"
#include "kestrune-core/forward/pipes.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/wire/data_frames.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrune;
using namespace kestrune::core;
using namespace kestrune::core::connection;
using crypto::Role;
using service::wire::DataMsg;
using service::wire::Message;

constexpr auto kMeasure = std::chrono::seconds(5);
constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr std::size_t kSegment = service::wire::kStreamSegmentMaxBytes;
constexpr std::uint64_t kSession = 0xF0D;
// As the host session's outgoing queue.
constexpr std::size_t kSessionQueue = 256;
constexpr std::size_t kBlock = 65'536;

crypto::SessionCipherRef cipher(Role role) {
  crypto::HandshakeHash hash{};
  crypto::AeadKey a;
  a.fill(1);
  crypto::AeadKey b;
  b.fill(2);
  return crypto::SessionCipher::from_v6(hash, a, b, role);
}

double mb_per_s(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Two nodes on their own runtime with one sealed session between them.
struct SessionPair {
  runtime::Runtime rt;
  std::shared_ptr<Node> a, b;
  std::optional<Session> sa, sb;

  bool open() {
    NodeIdentity ida{};
    ida[0] = 1;
    NodeIdentity idb{};
    idb[0] = 2;
    const auto relay = SocketAddress::loopback_v4(9);
    auto na = Node::bind("a", {}, SocketAddress::loopback_v4(0), relay, ida, NetworkMode::Auto, {.runtime = &rt});
    auto nb = Node::bind("b", {}, SocketAddress::loopback_v4(0), relay, idb, NetworkMode::Auto, {.runtime = &rt});
    if (!na || !nb) return false;
    a = na.value();
    b = nb.value();
    sa = install(*a, b->local_addr(), Role::Initiator);
    sb = install(*b, a->local_addr(), Role::Responder);
    return sa && sb;
  }
  std::optional<Session> install(Node& node, const SocketAddress& peer, Role role) {
    auto fut = asio::co_spawn(
        runtime::executor(rt),
        [&]() -> asio::awaitable<std::optional<Session>> {
          auto locked = co_await lock_state(core_of(node));
          co_return install_session(core_of(node), *locked, kSession, NewSession{.peer_addr = peer, .cipher = cipher(role)});
        },
        asio::use_future);
    return fut.get();
  }
};

// The session's own throughput: 1191-byte payloads one way.
double raw_session(SessionPair& p) {
  std::atomic<bool> sending{true};
  std::atomic<std::uint64_t> delivered{0};
  auto send_task = [&]() -> asio::awaitable<void> {
    const Bytes payload(kSegment, 0x5a);
    while (sending.load(std::memory_order_relaxed)) (void)co_await p.sa->send_message(payload);
  };
  auto read_task = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await p.sb->recv();
      if (!got) co_return;
      delivered.fetch_add(1, std::memory_order_relaxed);
    }
  };
  asio::co_spawn(runtime::executor(p.rt), read_task(), asio::detached);
  auto sender = asio::co_spawn(runtime::executor(p.rt), send_task(), asio::use_future);
  std::this_thread::sleep_for(kWarmUp);
  const std::uint64_t n0 = delivered;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  const std::uint64_t n1 = delivered;
  const auto t1 = std::chrono::steady_clock::now();
  sending = false;
  sender.wait();
  // The reader still waits on the session and refers to this frame: it must
  // not outlive it (a late payload crashed the run now and then).
  p.rt.shutdown();
  return mb_per_s((n1 - n0) * kSegment, t1 - t0);
}

// The same session carrying what one channel's stream allows at best: a
// data message the size of a forward segment's, at most the stream's window
// of them unacknowledged, and an acknowledgement back every time the stream
// would send one at the latest (every 8th message). No task, queue, copy or
// local socket of the forward is in the way: what this carries bounds one
// channel from above.
double windowed_session(SessionPair& p) {
  constexpr std::uint64_t kWindowMessages = forward::kForwardStream.window;
  constexpr std::uint64_t kAckEvery = 8;
  std::atomic<bool> sending{true};
  std::atomic<std::uint64_t> delivered{0};
  auto [acks_tx, acks_rx] = runtime::make_unbounded_channel<std::uint64_t>();
  auto send_task = [&, rx = std::move(acks_rx)]() mutable -> asio::awaitable<void> {
    const Bytes payload(kSegment + service::wire::kFrameHeaderLen, 0x5a);
    std::uint64_t sent = 0, acked = 0;
    while (sending.load(std::memory_order_relaxed)) {
      while (sent - acked < kWindowMessages && sending.load(std::memory_order_relaxed)) {
        if (!(co_await p.sa->send_message(ByteView(payload)))) co_return;
        ++sent;
      }
      auto receiving = rx.receive();
      const auto a = co_await std::move(receiving);
      if (!a) co_return;
      acked = std::max(acked, *a);
      while (const auto more = rx.try_receive()) acked = std::max(acked, *more);
    }
  };
  auto ack_reader = [&, tx = acks_tx]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await p.sa->recv();
      if (!got || got->size() != sizeof(std::uint64_t)) co_return;
      std::uint64_t n = 0;
      std::memcpy(&n, got->data(), sizeof n);
      (void)tx.try_send(n);
    }
  };
  auto receive_task = [&]() -> asio::awaitable<void> {
    std::uint64_t n = 0;
    for (;;) {
      auto got = co_await p.sb->recv();
      if (!got) co_return;
      ++n;
      delivered.fetch_add(1, std::memory_order_relaxed);
      if (n % kAckEvery == 0) {
        Bytes ack(sizeof n);
        std::memcpy(ack.data(), &n, sizeof n);
        (void)co_await p.sb->send_message(std::move(ack));
      }
    }
  };
  acks_tx = runtime::Sender<std::uint64_t>();
  asio::co_spawn(runtime::executor(p.rt), receive_task(), asio::detached);
  asio::co_spawn(runtime::executor(p.rt), ack_reader(), asio::detached);
  auto sender = asio::co_spawn(runtime::executor(p.rt), send_task(), asio::use_future);
  std::this_thread::sleep_for(kWarmUp);
  const std::uint64_t n0 = delivered;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  const std::uint64_t n1 = delivered;
  const auto t1 = std::chrono::steady_clock::now();
  sending = false;
  // The sender may wait for an acknowledgement that no longer comes.
  (void)sender.wait_for(std::chrono::seconds(1));
  p.rt.shutdown();
  return mb_per_s((n1 - n0) * kSegment, t1 - t0);
}

// Two sockets on 127.0.0.1, a writer and a reader thread.
double raw_tcp() {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket out(ctx), in(ctx);
  out.connect(acceptor.local_endpoint());
  acceptor.accept(in);
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> got{0};
  std::thread writer([&] {
    const Bytes block(kBlock, 0x33);
    boost::system::error_code ec;
    while (running && !ec) asio::write(out, asio::buffer(block), ec);
  });
  std::thread reader([&] {
    Bytes block(kBlock);
    boost::system::error_code ec;
    while (!ec) got += in.read_some(asio::buffer(block), ec);
  });
  std::this_thread::sleep_for(kWarmUp);
  const std::uint64_t b0 = got;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  const std::uint64_t b1 = got;
  const auto t1 = std::chrono::steady_clock::now();
  running = false;
  ::shutdown(out.native_handle(), SHUT_RDWR);
  ::shutdown(in.native_handle(), SHUT_RDWR);
  writer.join();
  reader.join();
  return mb_per_s(b1 - b0, t1 - t0);
}

// Payloads between one side's forward task and the session, both ways: the
// task's outgoing queue into the session, the session's data messages into
// the task's incoming queue (dropped when full, as the host session does).
asio::awaitable<void> outbound(Session* session, std::shared_ptr<runtime::Receiver<DataMsg>> out) {
  for (;;) {
    auto receiving = out->receive();
    auto msg = co_await std::move(receiving);
    if (!msg) co_return;
    auto sending = session->send_message(Message::encode_data(*msg));
    if (!(co_await std::move(sending))) co_return;
  }
}

asio::awaitable<void> inbound(Session* session, runtime::Sender<DataMsg> in) {
  for (;;) {
    auto receiving = session->recv();
    auto payload = co_await std::move(receiving);
    if (!payload) co_return;
    auto decoded = Message::decode(*payload);
    if (!decoded) continue;
    if (auto* data = std::get_if<Message::Data>(&decoded.value().value)) (void)in.try_send(std::move(data->msg));
    if (in.is_closed()) co_return;
  }
}

void pump(const runtime::Executor& side, Session& session, runtime::Receiver<DataMsg> out, runtime::Sender<DataMsg> in,
          std::vector<std::future<void>>& tasks) {
  auto out_rx = std::make_shared<runtime::Receiver<DataMsg>>(std::move(out));
  tasks.push_back(asio::co_spawn(side, outbound(&session, out_rx), asio::use_future));
  tasks.push_back(asio::co_spawn(side, inbound(&session, std::move(in)), asio::use_future));
}

struct ForwardResult {
  double total = 0;                // MB/s, all channels together
  double smallest = 0, largest = 0;  // MB/s of the slowest and fastest channel
};

// `channels` TCP sources through the forward into one sink each.
ForwardResult run_forward(SessionPair& p, int channels) {
  // The sink: every connection read and counted on a thread of its own.
  asio::io_context ctx;
  tcp::acceptor sink(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint sink_at = sink.local_endpoint();
  std::deque<std::atomic<std::uint64_t>> received(static_cast<std::size_t>(channels));
  std::vector<std::shared_ptr<tcp::socket>> sink_sockets;
  std::vector<std::thread> threads;

  auto [client_out_tx, client_out_rx] = runtime::make_channel<DataMsg>(kSessionQueue);
  auto [host_out_tx, host_out_rx] = runtime::make_channel<DataMsg>(kSessionQueue);
  // One strand per side for its forward task and the pump beside it, as an
  // owner that feeds the task from its session would run them.
  const runtime::Executor client_side = asio::make_strand(runtime::executor(p.rt));
  const runtime::Executor host_side = asio::make_strand(runtime::executor(p.rt));
  forward::Connect connect = [sink_at](std::string) -> runtime::Task<forward::ConnectOutcome> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto connecting = s.async_connect(sink_at, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(connecting);
    if (ec) co_return err(std::string("unreachable"));
    co_return forward::tcp_byte_stream(std::move(s));
  };
  auto host_in = forward::spawn_host([] { return std::optional<std::string_view>(); }, connect, [](forward::ForwardAccessEvent) {},
                                     std::move(host_out_tx), {}, host_side);
  auto client = forward::spawn_client(std::move(client_out_tx), [](forward::ForwardAccessEvent) {}, {}, client_side);
  std::vector<std::future<void>> pumps;
  pump(client_side, *p.sa, std::move(client_out_rx), client.incoming, pumps);
  pump(host_side, *p.sb, std::move(host_out_rx), host_in, pumps);

  // The local side: sources connect to a listener, the accepted ends go to the forward.
  tcp::acceptor local(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::shared_ptr<tcp::socket>> sources;
  std::atomic<bool> running{true};
  for (int i = 0; i < channels; ++i) {
    auto src = std::make_shared<tcp::socket>(ctx);
    src->connect(local.local_endpoint());
    tcp::socket accepted(client.executor);
    local.accept(accepted);
    (void)client.control.try_send(forward::LocalConnection{"bench", forward::tcp_byte_stream(std::move(accepted))});
    auto snk = std::make_shared<tcp::socket>(ctx);
    sink.accept(*snk);
    sources.push_back(src);
    sink_sockets.push_back(snk);
  }
  // Channel ids are given in order and the host connects in the order it
  // hears of them: the sink's i-th connection need not be the i-th source,
  // which does not matter for the figures taken here.
  for (int i = 0; i < channels; ++i) {
    threads.emplace_back([&, i] {
      const Bytes block(kBlock, static_cast<std::uint8_t>(i));
      boost::system::error_code ec;
      while (running && !ec) asio::write(*sources[static_cast<std::size_t>(i)], asio::buffer(block), ec);
    });
    threads.emplace_back([&, i] {
      Bytes block(kBlock);
      boost::system::error_code ec;
      while (!ec) received[static_cast<std::size_t>(i)] += sink_sockets[static_cast<std::size_t>(i)]->read_some(asio::buffer(block), ec);
    });
  }
  std::this_thread::sleep_for(kWarmUp);
  std::vector<std::uint64_t> start;
  for (auto& r : received) start.push_back(r);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  std::vector<std::uint64_t> end;
  for (auto& r : received) end.push_back(r);
  const auto t1 = std::chrono::steady_clock::now();

  ForwardResult result;
  std::uint64_t total = 0, lo = UINT64_MAX, hi = 0;
  for (std::size_t i = 0; i < end.size(); ++i) {
    const std::uint64_t d = end[i] - start[i];
    total += d;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  result.total = mb_per_s(total, t1 - t0);
  result.smallest = mb_per_s(lo, t1 - t0);
  result.largest = mb_per_s(hi, t1 - t0);

  running = false;
  for (auto& s : sources) ::shutdown(s->native_handle(), SHUT_RDWR);
  for (auto& s : sink_sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  for (auto& t : threads) t.join();
  // The owners go: both tasks end, and with them the pumps' queues.
  host_in = {};
  client = {};
  for (auto& f : pumps) f.wait_for(std::chrono::milliseconds(200));
  return result;
}

}  // namespace

int main() {
  runtime::ignore_sigpipe();
  std::map<std::string, double> ns;
  const auto add = [&](const char* name, double mbps) {
    if (mbps > 0) ns[name] = 1e9 / mbps;  // nanoseconds per MB
  };
  const double tcp_mbps = raw_tcp();
  double session_mbps = 0;
  ForwardResult one, many;
  {
    SessionPair p;
    if (!p.open()) {
      std::fprintf(stderr, "the nodes did not start\n");
      return 1;
    }
    session_mbps = raw_session(p);
  }
  double windowed_mbps = 0;
  {
    SessionPair p;
    if (!p.open()) return 1;
    windowed_mbps = windowed_session(p);
  }
  // A fresh session per forward run: the raw run's last messages are not in the way.
  for (auto [channels, out] : {std::pair{1, &one}, std::pair{64, &many}}) {
    SessionPair p;
    if (!p.open()) return 1;
    *out = run_forward(p, channels);
    p.rt.shutdown();
  }
  std::printf("\nforwarded TCP over a sealed session on 127.0.0.1 (%lld s each):\n",
              static_cast<long long>(kMeasure.count()));
  std::printf("  %-44s %9.1f MB/s\n", "raw loopback TCP", tcp_mbps);
  std::printf("  %-44s %9.1f MB/s\n", "session data messages, 1191-byte payloads", session_mbps);
  std::printf("  %-44s %9.1f MB/s\n", "session messages, one window's worth in flight", windowed_mbps);
  std::printf("  %-44s %9.1f MB/s\n", "forward, one channel", one.total);
  std::printf("  %-44s %9.1f MB/s (slowest channel %.2f, fastest %.2f)\n", "forward, 64 channels", many.total,
              many.smallest, many.largest);
  add("tcp", tcp_mbps);
  add("session", session_mbps);
  add("windowed", windowed_mbps);
  add("one", one.total);
  add("many", many.total);
  add("largest", many.largest);
  add("smallest", many.smallest);
  kestrune::bench::print_ratios({{"forward vs the session's raw data messages", "session", "one", 0.70},
                                 {"forward vs raw loopback TCP", "tcp", "one", 0},
                                 {"session with one window in flight vs its raw data messages", "session", "windowed", 0},
                                 {"forward vs the session with one window in flight", "windowed", "one", 0},
                                 {"64 channels together vs one channel", "one", "many", 0.90},
                                 {"smallest vs largest channel share of 64", "largest", "smallest", 0.50}},
                                ns);
  return 0;
}
