// Session data through Node::handle_datagram (decode, table lookup under the
// state lock, copy, open, replay check, queue push) beside the raw open of the
// same sealed 1216-byte payload, with the heap allocations of each datagram.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-proto/encode.hpp"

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
          auto locked = co_await node->lock_state();
          session.emplace(node->install_session(
              *locked, kSession, NewSession{.peer_addr = from, .cipher = cipher(Role::Responder)}));
        }
        std::size_t i = 0;
        const std::uint64_t before = g_allocations.load();
        std::uint64_t excluded = 0;
        for (auto _ : state) {
          co_await node->handle_datagram(ring[i], from);
          auto payload = session->try_recv();
          if (payload) ++delivered;
          benchmark::DoNotOptimize(payload);
          if (++i == kRing) {
            // A fresh window for the next pass over the same numbers.
            state.PauseTiming();
            const std::uint64_t a = g_allocations.load();
            auto fresh = cipher(Role::Responder);
            {
              auto locked = co_await node->lock_state();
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

}  // namespace

int main(int argc, char** argv) {
  const auto medians = kestrune::bench::run_alternating(
      argc, argv, {{kNodePath, node_handle_datagram}, {kRawOpen, raw_evp_open}, {kSessionOpen, session_open}});
  std::printf("\nsealed %zu-byte Data payloads:\n", kPayloadLen);
  for (const char* name : {kNodePath, kRawOpen, kSessionOpen}) {
    if (auto it = medians.find(name); it != medians.end()) {
      std::printf("  %-36s %10.0f datagrams/s (%.0f ns each)\n", name, 1e9 / it->second, it->second);
    }
  }
  // At least 75 % of the raw open's speed.
  kestrune::bench::print_ratios({{"handle_datagram vs raw open", kRawOpen, kNodePath, 0.75}}, medians);
  return 0;
}
