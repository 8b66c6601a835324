// Session data through the receive loop's step for one datagram (decode,
// table look-up under the route lock, copy, open, replay check, queue push) beside the raw open of the
// same sealed 1216-byte payload, with the heap allocations of each datagram;
// the session send path (sequence, seal, framing, sendto) beside a raw seal
// and sendto; and a sealed session between two nodes on 127.0.0.1 on the
// default runtime, one way and both ways, beside raw UDP loopback (plain, and
// with the same seal and open) in messages per second and CPU per message.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/dispatch.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-proto/encode.hpp"

// The counting operator new below forwards to malloc, its deletes to free:
// a matched pair that GCC cannot see through once the callers are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using namespace kestrune;
using namespace kestrune::core;
using namespace kestrune::core::connection;
using crypto::Role;

constexpr std::size_t kPayloadLen = 1216;
constexpr std::size_t kRing = 4096;  // distinct sequence numbers before the window is renewed
constexpr std::uint64_t kSession = 0x5E55;
constexpr const char* kNodePath = "Node/handle_datagram";
constexpr const char* kRawOpen = "RawEvp/open";
constexpr const char* kSessionOpen = "SessionCipher/open";
constexpr const char* kNodeSend = "Session/send_message";
constexpr const char* kRawSend = "RawEvp/seal+sendto";

crypto::AeadKey key_of(std::uint8_t v) {
  crypto::AeadKey k;
  k.fill(v);
  return k;
}

crypto::SessionCipherRef cipher(Role role) {
  crypto::HandshakeHash hash{};
  return crypto::SessionCipher::from_v6(hash, key_of(1), key_of(2), role);
}

// Sealed payloads with sequence numbers 0 .. kRing-1, as Data datagrams.
std::vector<Bytes> sealed_ring() {
  auto viewer = cipher(Role::Initiator);
  std::vector<Bytes> ring;
  for (std::uint64_t seq = 0; seq < kRing; ++seq) {
    Bytes payload(kPayloadLen, static_cast<std::uint8_t>(seq));
    crypto::seal_in_place(*viewer, seq, payload);
    ring.push_back(proto::encode_peer_msg(proto::Data{.session = kSession, .seq = seq, .payload = payload}));
  }
  return ring;
}

// The sealed payload inside one of the ring's datagrams.
ByteView payload_of(const Bytes& datagram) {
  auto msg = proto::decode_peer_msg(datagram);
  return std::get<proto::Data>(msg.value()).payload;
}

runtime::Runtime& bench_runtime() {
  static runtime::Runtime* rt = new runtime::Runtime(1, 1);
  return *rt;
}

void node_handle_datagram(benchmark::State& state) {
  runtime::Runtime& rt = bench_runtime();
  NodeIdentity identity{};
  identity[0] = 9;
  auto bound = Node::bind("bench", {}, SocketAddress::loopback_v4(0), SocketAddress::loopback_v4(9), identity,
                          NetworkMode::Auto, NodeContext{.runtime = &rt});
  if (!bound) {
    state.SkipWithError("bind failed");
    return;
  }
  auto node = bound.value();
  const auto ring = sealed_ring();
  const SocketAddress from = SocketAddress::loopback_v4(40000);

  asio::io_context ctx;
  std::uint64_t datagrams = 0;
  std::uint64_t allocations = 0;
  std::uint64_t delivered = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::optional<Session> session;
        {
          auto locked = co_await lock_state(core_of(*node));
          session.emplace(install_session(core_of(*node), 
              *locked, kSession, NewSession{.peer_addr = from, .cipher = cipher(Role::Responder)}));
        }
        std::size_t i = 0;
        const std::uint64_t before = g_allocations.load();
        std::uint64_t excluded = 0;
        for (auto _ : state) {
          // As the receive loop takes each datagram.
          if (!deliver_if_data(core_of(*node), ring[i], from)) co_await handle_control_datagram(core_of(*node), ring[i], from);
          auto payload = session->try_recv();
          if (payload) ++delivered;
          benchmark::DoNotOptimize(payload);
          if (++i == kRing) {
            // A fresh window for the next pass over the same numbers.
            state.PauseTiming();
            const std::uint64_t a = g_allocations.load();
            auto fresh = cipher(Role::Responder);
            {
              auto locked = co_await lock_state(core_of(*node));
              auto routes = locked->sessions.lock_routes();
              locked->sessions.find(kSession)->cipher = std::move(fresh);
            }
            excluded += g_allocations.load() - a;
            i = 0;
            state.ResumeTiming();
          }
          ++datagrams;
        }
        allocations = g_allocations.load() - before - excluded;
      },
      asio::detached);
  ctx.run();
  if (delivered != datagrams) state.SkipWithError("a datagram was not delivered");
  state.SetItemsProcessed(static_cast<std::int64_t>(datagrams));
  state.counters["allocs_per_datagram"] =
      benchmark::Counter(datagrams ? static_cast<double>(allocations) / static_cast<double>(datagrams) : 0.0);
}

void raw_evp_open(benchmark::State& state) {
  const auto ring = sealed_ring();
  EVP_CIPHER* evp = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(dec, evp, nullptr, nullptr, nullptr);
  const crypto::AeadKey key = key_of(1);  // initiator to responder
  Bytes work(kPayloadLen + crypto::kAeadTagLen);
  std::size_t i = 0;
  for (auto _ : state) {
    const ByteView sealed = payload_of(ring[i]);
    std::memcpy(work.data(), sealed.data(), sealed.size());
    const auto nonce = crypto::payload_nonce(Role::Initiator, i);
    int len = 0;
    EVP_DecryptInit_ex2(dec, nullptr, key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(dec, work.data(), &len, work.data(), static_cast<int>(kPayloadLen));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, crypto::kAeadTagLen, work.data() + kPayloadLen);
    if (EVP_DecryptFinal_ex(dec, nullptr, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
    if (++i == kRing) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(evp);
}

// The session open alone (copy, open, replay check), to tell the node's own
// cost from the cipher's.
void session_open(benchmark::State& state) {
  const auto ring = sealed_ring();
  auto host = cipher(Role::Responder);
  std::size_t i = 0;
  for (auto _ : state) {
    const ByteView sealed = payload_of(ring[i]);
    Bytes plain(sealed.begin(), sealed.end());
    if (!crypto::open(*host, i, plain)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
    if (++i == kRing) {
      state.PauseTiming();
      host = cipher(Role::Responder);
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}


// A socket on 127.0.0.1 that takes datagrams and never reads them: the
// kernel drops what overflows, the sender never waits.
struct Sink {
  int fd = -1;
  std::uint16_t port = 0;
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Sink() { ::close(fd); }
};

void node_send(benchmark::State& state) {
  runtime::Runtime& rt = bench_runtime();
  NodeIdentity identity{};
  identity[0] = 9;
  auto bound = Node::bind("bench", {}, SocketAddress::loopback_v4(0), SocketAddress::loopback_v4(9), identity,
                          NetworkMode::Auto, NodeContext{.runtime = &rt});
  if (!bound) {
    state.SkipWithError("bind failed");
    return;
  }
  auto node = bound.value();
  Sink sink;
  const Bytes payload(kPayloadLen, 0x5a);
  // Never destroyed, as the runtime: a send that waited for room is woken by
  // the queue's drain on a worker, which may still hold that wake-up (and so
  // this context's channel) after the sender has finished.
  static asio::io_context* const ctx = new asio::io_context;
  ctx->restart();
  bool failed = false;
  asio::co_spawn(
      *ctx,
      [&]() -> asio::awaitable<void> {
        std::optional<Session> session;
        {
          auto locked = co_await lock_state(core_of(*node));
          session.emplace(install_session(core_of(*node), 
              *locked, kSession,
              NewSession{.peer_addr = SocketAddress::loopback_v4(sink.port), .cipher = cipher(Role::Initiator)}));
        }
        // Sealed from the caller's buffer, as the raw side seals from its own.
        const ByteView view(payload);
        for (auto _ : state) {
          if (!co_await session->send_message(view)) failed = true;
        }
      },
      asio::detached);
  ctx->run();
  if (failed) state.SkipWithError("a send failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void raw_seal_sendto(benchmark::State& state) {
  Sink sink;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sink.port);
  EVP_CIPHER* evp = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, evp, nullptr, nullptr, nullptr);
  const crypto::AeadKey key = key_of(1);
  const Bytes payload(kPayloadLen, 0x5a);
  Bytes work(kPayloadLen + crypto::kAeadTagLen);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), payload.data(), payload.size());
    const auto nonce = crypto::payload_nonce(Role::Initiator, seq++);
    int len = 0;
    EVP_EncryptInit_ex2(enc, nullptr, key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(enc, work.data(), &len, work.data(), static_cast<int>(kPayloadLen));
    EVP_EncryptFinal_ex(enc, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, crypto::kAeadTagLen, work.data() + kPayloadLen);
    ::sendto(fd, work.data(), work.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_free(evp);
  ::close(fd);
}

// ---- two ends on 127.0.0.1 ----------------------------------------------------

constexpr auto kLoopRun = std::chrono::milliseconds(400);
constexpr int kLoopRounds = 5;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct LoopResult {
  double per_second = 0;   // messages delivered per second of sending
  double cpu_us = 0;       // process CPU per delivered message
};

// Plain blocking sockets, one sender and one receiver thread per direction;
// `sealed` seals before each send and opens after each receive.
LoopResult raw_loopback(bool both_ways, bool sealed) {
  struct End {
    int fd = -1;
    sockaddr_in addr{};
  };
  auto make = [] {
    End e;
    e.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4194304;
    ::setsockopt(e.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(e.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    e.addr.sin_family = AF_INET;
    e.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(e.fd, reinterpret_cast<sockaddr*>(&e.addr), sizeof e.addr);
    socklen_t len = sizeof e.addr;
    ::getsockname(e.fd, reinterpret_cast<sockaddr*>(&e.addr), &len);
    return e;
  };
  End a = make();
  End b = make();
  std::atomic<bool> sending{true};
  std::atomic<bool> receiving{true};
  std::atomic<std::uint64_t> delivered{0};
  // As long as a Data datagram: the header, then the sealed payload.
  const Bytes sample = proto::encode_peer_msg(
      proto::Data{.session = kSession, .seq = 0, .payload = Bytes(kPayloadLen + crypto::kAeadTagLen)});
  const std::size_t header = sample.size() - kPayloadLen - crypto::kAeadTagLen;
  const std::size_t wire = sample.size();
  auto sender = [&](const End& from, const End& to, Role role) {
    auto c = cipher(role);
    Bytes payload(kPayloadLen, 0x5a);
    Bytes datagram(wire);
    std::uint64_t seq = 0;
    while (sending.load(std::memory_order_relaxed)) {
      if (sealed) {
        Bytes work = payload;
        crypto::seal_in_place(*c, seq, work);
        std::memcpy(datagram.data() + header, work.data(), work.size());
      }
      ++seq;
      ::sendto(from.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr),
               sizeof to.addr);
    }
  };
  // Blocking batched receives, as the node takes its datagrams (no poll
  // before each one); the receive time-out only lets the thread see the end.
  auto receiver = [&](const End& at, Role opener) {
    auto c = cipher(opener);
    timeval idle{.tv_sec = 0, .tv_usec = 20000};
    ::setsockopt(at.fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    constexpr std::size_t kSlots = 16;
    std::vector<std::uint8_t> buf(kSlots * 65536);
    std::array<iovec, kSlots> iov{};
    std::array<mmsghdr, kSlots> msgs{};
    std::uint64_t seq = 0;
    while (receiving.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < kSlots; ++i) {
        iov[i] = iovec{buf.data() + i * 65536, 65536};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(at.fd, msgs.data(), kSlots, MSG_WAITFORONE, nullptr);
      if (got <= 0) continue;
      for (int i = 0; i < got; ++i) {
        const std::size_t n = msgs[static_cast<std::size_t>(i)].msg_len;
        if (sealed && n > header) {
          // The same work as the node: a copy of the payload, opened.
          const std::uint8_t* at_payload = buf.data() + static_cast<std::size_t>(i) * 65536 + header;
          Bytes work(at_payload, at_payload + (n - header));
          (void)crypto::open(*c, seq, work);
        }
        ++seq;
        delivered.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.emplace_back(receiver, b, Role::Responder);
  threads.emplace_back(sender, a, b, Role::Initiator);
  if (both_ways) {
    threads.emplace_back(receiver, a, Role::Initiator);
    threads.emplace_back(sender, b, a, Role::Responder);
  }
  std::this_thread::sleep_for(kLoopRun);
  sending = false;
  const auto t1 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last ones in flight
  receiving = false;
  for (auto& t : threads) t.join();
  const double cpu = cpu_seconds() - cpu0;
  ::close(a.fd);
  ::close(b.fd);
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double n = static_cast<double>(delivered.load());
  return {n / secs, n > 0 ? cpu * 1e6 / n : 0};
}

// Two nodes on the default runtime (what a node gets when nothing else is
// passed), a session between them; one sending task per direction and one
// reading task per receiving end.
LoopResult node_loopback(bool both_ways) {
  runtime::Runtime rt;  // the default: one worker per hardware thread
  NodeIdentity ida{};
  ida[0] = 1;
  NodeIdentity idb{};
  idb[0] = 2;
  const auto relay = SocketAddress::loopback_v4(9);
  auto a = Node::bind("a", {}, SocketAddress::loopback_v4(0), relay, ida, NetworkMode::Auto, {.runtime = &rt});
  auto b = Node::bind("b", {}, SocketAddress::loopback_v4(0), relay, idb, NetworkMode::Auto, {.runtime = &rt});
  if (!a || !b) return {};
  auto install = [&](Node& node, const SocketAddress& peer, Role role) {
    auto fut = asio::co_spawn(
        runtime::executor(rt),
        [&]() -> asio::awaitable<std::optional<Session>> {
          auto locked = co_await lock_state(core_of(node));
          co_return install_session(core_of(node), *locked, kSession, NewSession{.peer_addr = peer, .cipher = cipher(role)});
        },
        asio::use_future);
    return std::move(*fut.get());
  };
  Session sa = install(*a.value(), b.value()->local_addr(), Role::Initiator);
  Session sb = install(*b.value(), a.value()->local_addr(), Role::Responder);
  std::atomic<bool> sending{true};
  std::atomic<bool> receiving{true};
  std::atomic<std::uint64_t> delivered{0};
  auto send_task = [&](Session& s) -> asio::awaitable<void> {
    const Bytes payload(kPayloadLen, 0x5a);
    while (sending.load(std::memory_order_relaxed)) (void)co_await s.send_message(payload);
  };
  auto read_task = [&](Session& s) -> asio::awaitable<void> {
    while (receiving.load(std::memory_order_relaxed)) {
      auto got = co_await s.recv();
      if (!got) co_return;
      delivered.fetch_add(1, std::memory_order_relaxed);
    }
  };
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<void>> tasks;
  tasks.push_back(asio::co_spawn(runtime::executor(rt), read_task(sb), asio::use_future));
  tasks.push_back(asio::co_spawn(runtime::executor(rt), send_task(sa), asio::use_future));
  std::future<void> reader_a;
  if (both_ways) {
    reader_a = asio::co_spawn(runtime::executor(rt), read_task(sa), asio::use_future);
    tasks.push_back(asio::co_spawn(runtime::executor(rt), send_task(sb), asio::use_future));
  }
  std::this_thread::sleep_for(kLoopRun);
  sending = false;
  const auto t1 = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i < tasks.size(); ++i) tasks[i].wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double cpu = cpu_seconds() - cpu0;
  receiving = false;
  const double n = static_cast<double>(delivered.load());
  // Readers still wait for a payload: the sessions' ends close their queues.
  rt.shutdown();
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  return {n / secs, n > 0 ? cpu * 1e6 / n : 0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Alternating rounds of each, medians reported.
void loopback_report() {
  struct Row {
    const char* name;
    std::vector<double> pps;
    std::vector<double> cpu;
  };
  Row rows[] = {{"raw UDP one way", {}, {}},        {"raw UDP + seal/open one way", {}, {}},
                {"node session one way", {}, {}},   {"raw UDP both ways", {}, {}},
                {"raw UDP + seal/open both ways", {}, {}}, {"node session both ways", {}, {}}};
  for (int round = 0; round < kLoopRounds; ++round) {
    const LoopResult r[] = {raw_loopback(false, false), raw_loopback(false, true), node_loopback(false),
                            raw_loopback(true, false),  raw_loopback(true, true),  node_loopback(true)};
    for (std::size_t i = 0; i < 6; ++i) {
      rows[i].pps.push_back(r[i].per_second);
      rows[i].cpu.push_back(r[i].cpu_us);
    }
  }
  std::printf("\n%zu-byte payloads between two ends on 127.0.0.1 (medians of %d rounds, default runtime):\n",
              kPayloadLen, kLoopRounds);
  std::map<std::string, double> ns;
  for (auto& row : rows) {
    const double pps = median(row.pps);
    std::printf("  %-32s %10.0f messages/s  %6.2f us CPU per message\n", row.name, pps, median(row.cpu));
    if (pps > 0) ns[row.name] = 1e9 / pps;
  }
  kestrune::bench::print_ratios({{"node session vs raw UDP loopback, one way", "raw UDP one way",
                                  "node session one way", 0.70},
                                 {"node session vs raw UDP loopback, both ways", "raw UDP both ways",
                                  "node session both ways", 0.70}},
                                ns);
  const double cpu_ratio_one = median(rows[2].cpu) / std::max(median(rows[1].cpu), 1e-9);
  const double cpu_ratio_both = median(rows[5].cpu) / std::max(median(rows[4].cpu), 1e-9);
  std::printf("  CPU per message vs raw send+receive+seal+open: one way %.2fx, both ways %.2fx (goal <= 2x)\n",
              cpu_ratio_one, cpu_ratio_both);
}

}  // namespace

int main(int argc, char** argv) {
  const auto medians = kestrune::bench::run_alternating(
      argc, argv,
      {{kNodePath, node_handle_datagram}, {kRawOpen, raw_evp_open}, {kSessionOpen, session_open},
       {kNodeSend, node_send}, {kRawSend, raw_seal_sendto}});
  std::printf("\nsealed %zu-byte Data payloads:\n", kPayloadLen);
  for (const char* name : {kNodePath, kRawOpen, kSessionOpen, kNodeSend, kRawSend}) {
    if (auto it = medians.find(name); it != medians.end()) {
      std::printf("  %-36s %10.0f datagrams/s (%.0f ns each)\n", name, 1e9 / it->second, it->second);
    }
  }
  // At least 90 % of the raw yardsticks' speed.
  kestrune::bench::print_ratios({{"handle_datagram vs raw open", kRawOpen, kNodePath, 0.90},
                                 {"session send vs raw seal + sendto", kRawSend, kNodeSend, 0.90}},
                                medians);
  loopback_report();
  return 0;
}
