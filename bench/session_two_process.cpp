// A sealed session between two processes beside raw UDP between the same two.
// A host node and a viewer node, each in a process of its own (fork), make a
// direct session on ::1; the viewer sends N payloads of L bytes, at most W of
// them unacknowledged, and the host acknowledges every W/2. The yardstick is
// the same exchange over plain blocking sockets (recvmmsg / sendmmsg, no poll
// before a receive) in two fresh processes, with datagrams as long as the
// session's; a seal+open loop shows what the cipher alone costs. Rounds
// alternate, medians are reported, and every ratio is printed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/reporters.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/payload_pieces.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "kestrune-proto/encode.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrune;
using namespace kestrune::core;
using namespace kestrune::core::connection;

// Nothing downstream checks these values again: main raises bytes to at least 8, so that an index
// fits in each payload, and window to at least 2, so that window / 2 is never zero. Code that
// fills an Options by another route has to keep both limits.
struct Options {
  std::uint64_t messages = 200000;
  std::size_t bytes = 1200;
  std::uint64_t window = 64;
  int rounds = 3;
};

// What one process measured over the exchange.
struct Measured {
  double seconds = 0;      // the viewer's: first send to the last acknowledgement
  double cpu_seconds = 0;  // this process's user + system time over the exchange
  std::uint64_t messages = 0;
  std::uint64_t out_of_order = 0;  // the host's: payloads that came before an earlier one
  // Set only at the end of a completed exchange. Each early return leaves it false, and run_pair
  // then rejects the whole round.
  bool ok = false;
};

// User and system time of the whole process, all its threads included, so the work of a runtime's
// workers is counted too. Only the difference of two readings in the same process means anything.
double cpu_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Loops because a stream may take fewer bytes than offered. Any error ends it with false, and part
// of the data may have gone out by then.
bool write_all(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The end of the stream counts as failure, which is how a process learns that its peer exited
// before sending. The target may then be partly filled, so callers must look at the result before
// using the value.
bool read_all(int fd, void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads the first 8 bytes in the machine's own byte order, which suits two processes on one host.
// It serves both directions: a payload carries its index there, an acknowledgement carries the
// host's count of payloads received. Anything shorter than 8 bytes reads as 0, which as an
// acknowledgement moves nothing forward.
std::uint64_t index_of(ByteView payload) {
  std::uint64_t v = 0;
  if (payload.size() >= sizeof v) std::memcpy(&v, payload.data(), sizeof v);
  return v;
}

// An identity is the 32 byte secret followed by its 32 byte public key. Host and viewer pass
// different seeds, so they are distinct nodes with the same keys on every run.
NodeIdentity identity_of(std::uint8_t seed) {
  crypto::X25519Key secret;
  secret.fill(seed);
  const auto pub = crypto::x25519_public(secret);
  NodeIdentity id{};
  std::copy(secret.begin(), secret.end(), id.begin());
  std::copy(pub.begin(), pub.end(), id.begin() + 32);
  return id;
}

// ---- the sealed session -------------------------------------------------------

Measured session_host(const Options& o, std::size_t workers, int ctl) {
  // The coroutine below writes to m, o and keep by reference from a worker thread. That holds
  // because this function blocks on the future before it reads them or returns.
  Measured m;
  runtime::Runtime rt(workers, 1);
  auto node = Node::bind("host", {}, SocketAddress::loopback_v6(0), SocketAddress::loopback_v6(9), identity_of(1),
                         NetworkMode::Auto, NodeContext{.runtime = &rt});
  if (!node) return m;
  // Bound to port 0, so the system picked the port. The viewer blocks on ctl until it arrives, and
  // so cannot connect before the host is bound.
  const std::uint16_t port = node.value()->local_addr().port;
  if (!write_all(ctl, &port, sizeof port)) return m;
  std::optional<Session> keep;
  auto done = asio::co_spawn(
      runtime::executor(rt),
      [&, host = node.value()]() -> asio::awaitable<void> {
        auto session = co_await host->next_incoming();
        if (!session) co_return;
        session->release_admission();  // taken in, as the host does once a caller is accepted
        // Read only after the session is up, which keeps the handshake out of the CPU figure.
        const double cpu0 = cpu_now();
        std::uint64_t got = 0;
        std::uint64_t next = 0;
        while (got < o.messages) {
          auto payload = co_await session->recv();
          if (!payload) co_return;
          const std::uint64_t index = index_of(*payload);
          // next is one past the index seen last, not the highest seen. For arrivals 0, 2, 1, 3 it
          // goes 1, 3, 2, 4, and only index 1 is counted (1 < 3). A repeated index would count as
          // well.
          if (index < next) ++m.out_of_order;
          next = index + 1;
          ++got;
          // With a window of 64 and 100 messages the acknowledgements go out at 32, 64, 96 and
          // 100. The second condition gives the 100: without it the viewer would wait forever for
          // a total that is not a multiple of 32.
          if (got % (o.window / 2) == 0 || got == o.messages) {
            Bytes ack(sizeof got);
            std::memcpy(ack.data(), &got, sizeof got);
            (void)co_await session->send_message(std::move(ack));
          }
        }
        m.cpu_seconds = cpu_now() - cpu0;
        m.messages = got;
        m.ok = true;
        // The session stays until the viewer says bye (below), so the last
        // acknowledgement leaves before it goes.
        keep = std::move(*session);
      },
      asio::use_future);
  // wait() and not get(): an exception from the coroutine stays in the future, m.ok stays false,
  // and the process still goes on to report its result.
  done.wait();
  // Waited for here, not on a worker: the workers send what is queued.
  std::uint8_t bye = 0;
  (void)read_all(ctl, &bye, 1);
  // The session is let go while the runtime is still running, before the shutdown on the next
  // line.
  keep.reset();
  rt.shutdown();
  return m;
}

// `batched`: the window's room goes out in one send_messages call (several
// payloads per system call) instead of one send_message per payload.
Measured session_viewer(const Options& o, std::size_t workers, int ctl, bool batched) {
  Measured m;
  std::uint16_t port = 0;
  if (!read_all(ctl, &port, sizeof port)) return m;
  runtime::Runtime rt(workers, 1);
  auto node = Node::bind("viewer", {}, SocketAddress::loopback_v6(0), SocketAddress::loopback_v6(9), identity_of(2),
                         NetworkMode::Auto, NodeContext{.runtime = &rt});
  if (!node) return m;
  auto done = asio::co_spawn(
      runtime::executor(rt),
      [&, viewer = node.value()]() -> asio::awaitable<void> {
        auto session = co_await viewer->connect_direct(SocketAddress::loopback_v6(port), std::nullopt, true);
        if (!session) co_return;
        Bytes payload(o.bytes, 0x5a);
        // One buffer per window slot, because all the payloads of a batched call exist at once and
        // each holds its own index. The unbatched path reuses the single payload.
        std::vector<Bytes> batch(static_cast<std::size_t>(o.window), payload);
        std::vector<PayloadPieces> pieces(batch.size());
        const double cpu0 = cpu_now();
        const double t0 = wall_now();
        std::uint64_t sent = 0;
        std::uint64_t acked = 0;
        while (acked < o.messages) {
          if (batched) {
            // The smaller of the window's free room and the messages left. With 64 sent and 32
            // acknowledged the room is 64 - 32 = 32; near the end the second term stops the count
            // at o.messages.
            const std::uint64_t room = std::min(o.window - (sent - acked), o.messages - sent);
            for (std::uint64_t i = 0; i < room; ++i) {
              const std::uint64_t index = sent + i;
              std::memcpy(batch[i].data(), &index, sizeof index);
              pieces[i] = PayloadPieces{.head = {}, .body = batch[i]};
            }
            const BatchSent out = co_await session->send_messages(std::span(pieces.data(), room));
            if (out.error) co_return;
            // Advances by what was really sent, which may be less than room. The next pass numbers
            // from sent again, so the payloads left over are rebuilt with the same indexes.
            sent += out.sent;
          }
          // Fills the window one payload at a time, then falls through to wait for a single
          // acknowledgement. By default 64 go out first, and the acknowledgement of 32 lets 32
          // more follow.
          while (!batched && sent < o.messages && sent - acked < o.window) {
            std::memcpy(payload.data(), &sent, sizeof sent);
            if (!co_await session->send_message(ByteView(payload))) co_return;
            ++sent;
          }
          auto ack = co_await session->recv();
          if (!ack) co_return;
          // Acknowledgements carry a running total, so the highest one covers the others, and a
          // late, smaller one must not move the count back.
          acked = std::max(acked, index_of(*ack));
        }
        m.seconds = wall_now() - t0;
        m.cpu_seconds = cpu_now() - cpu0;
        m.messages = acked;
        m.ok = true;
      },
      asio::use_future);
  done.wait();
  // Releases the host, which holds its end of the session until this byte arrives. If this process
  // dies instead, the closed socket ends the host's read just the same.
  const std::uint8_t bye = 1;
  (void)write_all(ctl, &bye, 1);
  rt.shutdown();
  return m;
}

// ---- raw UDP between the same two processes -------------------------------------

// As long as the session's Data datagram for a payload of `bytes`.
std::size_t wire_size(std::size_t bytes) {
  // Measured by encoding a real Data message, with room for the cipher's tag added to the payload.
  // The raw exchange thus follows any change in the protocol's encoding.
  return proto::encode_peer_msg(proto::Data{.session = 1, .seq = 0, .payload = Bytes(bytes + crypto::kAeadTagLen)})
      .size();
}

int udp6_socket() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  // Asks for 4 MiB in each direction; the kernel may grant less. Room matters in the raw exchange
  // because a datagram that finds the receive buffer full is dropped, and nothing here sends it
  // again.
  int size = 4194304;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  return fd;
}

// Counts and acknowledges by the same rule as session_host, but without encryption or
// retransmission. If a datagram is lost, got never reaches o.messages, and the round ends only
// when run_pair's time runs out.
Measured raw_host(const Options& o, int ctl) {
  Measured m;
  const int fd = udp6_socket();
  sockaddr_in6 at{};
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  const std::uint16_t port = ntohs(at.sin6_port);
  if (!write_all(ctl, &port, sizeof port)) return m;
  const std::size_t slots = static_cast<std::size_t>(o.window);
  // Each slot can take the largest UDP datagram, so nothing is cut short. The default window of 64
  // makes this 64 * 65536 bytes = 4 MiB.
  std::vector<std::uint8_t> buffers(slots * 65536);
  std::vector<iovec> iov(slots);
  std::vector<mmsghdr> msgs(slots);
  std::vector<sockaddr_in6> from(slots);
  // What remains of the datagram after payload and tag. Both sides derive the offset in the same
  // way, so the index is read exactly where raw_viewer wrote it.
  const std::size_t header = wire_size(o.bytes) - o.bytes - crypto::kAeadTagLen;
  std::uint64_t got = 0;
  std::uint64_t next = 0;
  double cpu0 = 0;
  while (got < o.messages) {
    // The headers are rebuilt before each call because recvmmsg writes its results into them, the
    // address length among them.
    for (std::size_t i = 0; i < slots; ++i) {
      iov[i] = iovec{buffers.data() + i * 65536, 65536};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // MSG_WAITFORONE blocks for the first datagram only, then takes whatever is already queued, up
    // to one window.
    const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots), MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    // The clock starts once the first batch is in, which leaves out the socket's setup and the
    // allocation of the buffers.
    if (got == 0) cpu0 = cpu_now();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t index = index_of(ByteView(buffers.data() + static_cast<std::size_t>(i) * 65536 + header,
                                                    msgs[static_cast<std::size_t>(i)].msg_len - header));
      if (index < next) ++m.out_of_order;
      next = index + 1;
      ++got;
      if (got % (o.window / 2) == 0 || got == o.messages) {
        ::sendto(fd, &got, sizeof got, 0, reinterpret_cast<const sockaddr*>(&from[static_cast<std::size_t>(i)]),
                 sizeof from[0]);
      }
    }
  }
  m.cpu_seconds = cpu_now() - cpu0;
  m.messages = got;
  m.ok = true;
  ::close(fd);
  return m;
}

Measured raw_viewer(const Options& o, int ctl) {
  Measured m;
  std::uint16_t port = 0;
  if (!read_all(ctl, &port, sizeof port)) return m;
  const int fd = udp6_socket();
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const std::size_t wire = wire_size(o.bytes);
  const std::size_t header = wire - o.bytes - crypto::kAeadTagLen;
  const std::size_t slots = static_cast<std::size_t>(o.window);
  // Slots are wire bytes apart and are filled once. Later passes rewrite only the 8 byte index, so
  // building a payload costs the yardstick almost nothing.
  std::vector<std::uint8_t> buffers(slots * wire, 0x5a);
  std::vector<iovec> iov(slots);
  std::vector<mmsghdr> msgs(slots);
  std::array<std::uint64_t, 64> acks{};
  std::array<iovec, 64> ack_iov{};
  std::array<mmsghdr, 64> ack_msgs{};
  const double cpu0 = cpu_now();
  const double t0 = wall_now();
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  while (acked < o.messages) {
    // sent grows by no more than this room, so sent - acked stays within the window and the
    // subtraction cannot wrap below zero.
    const std::uint64_t room = std::min(o.window - (sent - acked), o.messages - sent);
    for (std::uint64_t i = 0; i < room; ++i) {
      std::uint8_t* d = buffers.data() + i * wire;
      const std::uint64_t index = sent + i;
      std::memcpy(d + header, &index, sizeof index);
      iov[i] = iovec{d, wire};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t done = 0;
    // sendmmsg may take only some of the datagrams, so it is called again from the first one not
    // sent. On an error the loop stops, sent counts what went out, and the next pass numbers from
    // there.
    while (done < room) {
      const int n = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(room - done), 0);
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    sent += done;
    for (std::size_t i = 0; i < acks.size(); ++i) {
      ack_iov[i] = iovec{&acks[i], sizeof acks[i]};
      ack_msgs[i] = mmsghdr{};
      ack_msgs[i].msg_hdr.msg_iov = &ack_iov[i];
      ack_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, ack_msgs.data(), acks.size(), MSG_WAITFORONE, nullptr);
    for (int i = 0; i < n; ++i) acked = std::max(acked, acks[static_cast<std::size_t>(i)]);
  }
  m.seconds = wall_now() - t0;
  m.cpu_seconds = cpu_now() - cpu0;
  m.messages = acked;
  m.ok = true;
  ::close(fd);
  return m;
}

// ---- one round in two fresh processes ----------------------------------------------

enum class Kind { Session, SessionBatched, RawUdp };

struct PairResult {
  double per_second = 0;
  double cpu_us = 0;  // both processes' CPU per message
  std::uint64_t out_of_order = 0;
  bool ok = false;
};

// Forks and runs body in the child, which never returns from here. SIGPIPE is ignored there so
// that writing to a peer that has gone gives an error, not a death before the result is reported.
// Each body builds its own runtime after the fork, because a fork carries over only the calling
// thread.
pid_t start_child(int keep_ctl, int result_fd, Measured (*body)(const Options&, std::size_t, int, Kind),
                  const Options& o, std::size_t workers, Kind kind, const std::vector<int>& close_fds) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (int fd : close_fds) ::close(fd);
  ::signal(SIGPIPE, SIG_IGN);
  // The result crosses the pipe as raw bytes, so Measured has to stay free of pointers, strings
  // and other members that own memory.
  const Measured m = body(o, workers, keep_ctl, kind);
  (void)write_all(result_fd, &m, sizeof m);
  // Leaves without running the static destructors and exit handlers copied from the parent.
  std::_Exit(0);
}

Measured host_body(const Options& o, std::size_t workers, int ctl, Kind kind) {
  return kind == Kind::RawUdp ? raw_host(o, ctl) : session_host(o, workers, ctl);
}
Measured viewer_body(const Options& o, std::size_t workers, int ctl, Kind kind) {
  return kind == Kind::RawUdp ? raw_viewer(o, ctl) : session_viewer(o, workers, ctl, kind == Kind::SessionBatched);
}

// One limit for the whole round, setup included. At the default 200000 messages, a pair slower
// than about 1700 messages per second counts as failed.
constexpr int kRoundTimeoutMs = 120000;

PairResult run_pair(const Options& o, Kind kind, std::size_t workers) {
  int ctl[2];
  int host_out[2];
  int viewer_out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ctl) != 0 || ::pipe(host_out) != 0 || ::pipe(viewer_out) != 0) return {};
  const std::vector<int> all{ctl[0], ctl[1], host_out[0], host_out[1], viewer_out[0], viewer_out[1]};
  // Lists the descriptors a child must close. A copy left open in the wrong process would hide the
  // end of a stream, and a reader would go on waiting for a peer that has already exited.
  auto except = [&](std::initializer_list<int> keep) {
    std::vector<int> out;
    for (int fd : all)
      if (std::find(keep.begin(), keep.end(), fd) == keep.end()) out.push_back(fd);
    return out;
  };
  // Emptied before the forks, so that no child inherits a copy of text still waiting in the
  // buffer.
  std::fflush(stdout);
  const pid_t host = start_child(ctl[0], host_out[1], host_body, o, workers, kind, except({ctl[0], host_out[1]}));
  const pid_t viewer =
      start_child(ctl[1], viewer_out[1], viewer_body, o, workers, kind, except({ctl[1], viewer_out[1]}));
  // The parent gives up its copies of the children's ends. From then on a child that exits without
  // a report shows up in poll as a closed pipe.
  for (int fd : {ctl[0], ctl[1], host_out[1], viewer_out[1]}) ::close(fd);
  Measured hm;
  Measured vm;
  bool got_host = false;
  bool got_viewer = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoundTimeoutMs);
  while ((!got_host || !got_viewer) && std::chrono::steady_clock::now() < give_up) {
    pollfd p[2] = {{host_out[0], POLLIN, 0}, {viewer_out[0], POLLIN, 0}};
    // Wakes at least once a second to check the deadline, even when neither child has anything to
    // say.
    if (::poll(p, 2, 1000) <= 0) continue;
    // The "|| true" marks the child as finished even if the read fails. A child that died leaves
    // hm.ok false, and there is nothing more to wait for from it.
    if (!got_host && p[0].revents) got_host = read_all(host_out[0], &hm, sizeof hm) || true;
    if (!got_viewer && p[1].revents) got_viewer = read_all(viewer_out[0], &vm, sizeof vm) || true;
  }
  // A child that has not reported may be blocked in a receive for good, and the waitpid calls
  // below would then never return. The missing report keeps its ok false, so the round counts as
  // failed.
  if (!got_host || !got_viewer) {
    ::kill(host, SIGKILL);
    ::kill(viewer, SIGKILL);
  }
  ::waitpid(host, nullptr, 0);
  ::waitpid(viewer, nullptr, 0);
  ::close(host_out[0]);
  ::close(viewer_out[0]);
  PairResult r;
  // The rate comes from the viewer alone, whose clock spans the first send to the last
  // acknowledgement. The checks on seconds and messages also keep the divisions below away from
  // zero.
  if (!hm.ok || !vm.ok || vm.seconds <= 0 || vm.messages == 0) return r;
  const double n = static_cast<double>(vm.messages);
  r.per_second = n / vm.seconds;
  // For example, 0.6 s in the host and 0.4 s in the viewer over 200000 messages give 5 us per
  // message.
  r.cpu_us = (hm.cpu_seconds + vm.cpu_seconds) * 1e6 / n;
  r.out_of_order = hm.out_of_order;
  r.ok = true;
  return r;
}

// ---- the cipher alone ---------------------------------------------------------------

PairResult seal_open_loop(const Options& o) {
  crypto::AeadKey a{};
  a.fill(0x11);
  crypto::AeadKey b{};
  b.fill(0x22);
  const crypto::HandshakeHash hash{};
  // Same keys, opposite roles: what the initiator's side seals, the responder's side opens.
  auto sealer = crypto::SessionCipher::from_v6(hash, a, b, crypto::Role::Initiator);
  auto opener = crypto::SessionCipher::from_v6(hash, a, b, crypto::Role::Responder);
  const Bytes payload(o.bytes, 0x5a);
  const double cpu0 = cpu_now();
  const double t0 = wall_now();
  std::uint64_t opened = 0;
  for (std::uint64_t seq = 0; seq < o.messages; ++seq) {
    // Sealing changes the buffer in place, so each pass needs a fresh copy. The cost of that copy
    // is part of the measured time.
    Bytes work = payload;
    crypto::seal_in_place(*sealer, seq, work);
    if (crypto::open(*opener, seq, work)) ++opened;
  }
  const double secs = wall_now() - t0;
  PairResult r;
  r.per_second = static_cast<double>(o.messages) / secs;
  r.cpu_us = (cpu_now() - cpu0) * 1e6 / static_cast<double>(o.messages);
  r.ok = opened == o.messages;
  return r;
}

// For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3. No samples
// give 0, which main takes as "no figure".
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Accepts only the form name=value. The '=' must follow the name directly, so "--windows=8" does
// not match "--window". The first match wins, and a value that is not a number reads as 0.
std::uint64_t flag_value(int argc, char** argv, const char* name, std::uint64_t fallback) {
  const std::size_t len = std::strlen(name);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') return std::strtoull(argv[i] + len + 1, nullptr, 10);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.messages = flag_value(argc, argv, "--messages", o.messages);
  o.bytes = static_cast<std::size_t>(flag_value(argc, argv, "--bytes", o.bytes));
  // With a window of 1, window / 2 would be 0 and the hosts' "got % (window / 2)" would divide by
  // zero.
  o.window = std::max<std::uint64_t>(2, flag_value(argc, argv, "--window", o.window));
  o.rounds = static_cast<int>(flag_value(argc, argv, "--rounds", static_cast<std::uint64_t>(o.rounds)));
  if (o.bytes < sizeof(std::uint64_t)) o.bytes = sizeof(std::uint64_t);

  struct Row {
    std::string name;
    Kind kind;
    std::size_t workers;  // 0: the default runtime
    std::vector<double> pps;
    std::vector<double> cpu;
    std::uint64_t out_of_order = 0;
    int failed = 0;
  };
  // The names are also the keys of the ns and cpu_ns maps and are repeated in the ratio lists
  // below, so a renamed row must be renamed there too. The raw exchange makes no use of the
  // workers value.
  std::vector<Row> rows{{"raw UDP", Kind::RawUdp, 0, {}, {}},
                        {"session, default runtime", Kind::Session, 0, {}, {}},
                        {"session, one worker", Kind::Session, 1, {}, {}},
                        {"session, batched sends", Kind::SessionBatched, 0, {}, {}}};
  for (int round = 0; round < o.rounds; ++round) {
    for (auto& row : rows) {
      const PairResult r = run_pair(o, row.kind, row.workers);
      // A failed round adds no sample, so the medians cover only the rounds that finished, while
      // the count of failures decides the exit status.
      if (!r.ok) {
        ++row.failed;
        continue;
      }
      row.pps.push_back(r.per_second);
      row.cpu.push_back(r.cpu_us);
      row.out_of_order += r.out_of_order;
    }
  }
  const PairResult cipher = seal_open_loop(o);

  std::printf("%llu messages of %zu bytes, at most %llu unacknowledged, two processes on ::1 "
              "(medians of %d rounds):\n",
              static_cast<unsigned long long>(o.messages), o.bytes, static_cast<unsigned long long>(o.window),
              o.rounds);
  std::map<std::string, double> ns;
  std::map<std::string, double> cpu_ns;
  for (const auto& row : rows) {
    const double pps = median(row.pps);
    const double cpu = median(row.cpu);
    std::printf("  %-28s %10.0f messages/s %8.1f MB/s %7.2f us CPU per message  (out of order %llu, failed rounds %d)\n",
                row.name.c_str(), pps, pps * static_cast<double>(o.bytes) / 1e6, cpu,
                static_cast<unsigned long long>(row.out_of_order), row.failed);
    // Ratios are formed from time per message, so rates are turned round: 100000 messages per
    // second become 10000 ns. A row without a good round gets no entry, which also avoids dividing
    // by zero.
    if (pps > 0) ns[row.name] = 1e9 / pps;
    if (cpu > 0) cpu_ns[row.name] = cpu * 1e3;
  }
  std::printf("  %-28s %10.0f messages/s %8.1f MB/s %7.2f us CPU per message\n", "seal+open loop",
              cipher.per_second, cipher.per_second * static_cast<double>(o.bytes) / 1e6, cipher.cpu_us);
  if (cipher.per_second > 0) ns["seal+open loop"] = 1e9 / cipher.per_second;
  if (cipher.cpu_us > 0) cpu_ns["seal+open loop"] = cipher.cpu_us * 1e3;

  kestrune::bench::print_ratios({{"session vs raw UDP between two processes, messages/s, default runtime", "raw UDP",
                                  "session, default runtime", 0.70},
                                 {"session vs raw UDP between two processes, messages/s, one worker", "raw UDP",
                                  "session, one worker", 0},
                                 {"session with batched sends vs raw UDP between two processes, messages/s", "raw UDP",
                                  "session, batched sends", 0},
                                 {"session vs the seal+open loop, messages/s, default runtime", "seal+open loop",
                                  "session, default runtime", 0}},
                                ns);
  // As fast as the yardstick's CPU per message: 0.625x is 1.6 times its CPU.
  kestrune::bench::print_ratios({{"CPU per message, raw UDP vs session, default runtime", "raw UDP",
                                  "session, default runtime", 0.625},
                                 {"CPU per message, raw UDP vs session, one worker", "raw UDP", "session, one worker",
                                  0},
                                 {"CPU per message, raw UDP vs session with batched sends", "raw UDP",
                                  "session, batched sends", 0}},
                                cpu_ns);
  // One failed round or one payload out of order in any row, raw UDP included, makes the exit
  // status 1.
  for (const auto& row : rows)
    if (row.failed > 0 || row.out_of_order > 0) return 1;
  return 0;
}
