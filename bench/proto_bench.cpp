// Node datagram costs: decode of a 1229-byte Data peer message (28 bytes of
// header around a 1201-byte sealed payload), encode of the Forward request
// that carries such a message to the relay, and, as the yardstick, opening
// the same payload with the session cipher. Decoding should cost under 5 % of
// the open.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "kestrune-proto/encode.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::proto;
namespace crypto = kestrune::core::crypto;

constexpr std::size_t kDatagramLen = 1229;
constexpr std::size_t kSealedLen = kDatagramLen - 28;
constexpr const char* kDecode = "decode_peer_msg/Data1229";
constexpr const char* kEncodeForward = "encode_session_datagram/Forward";
constexpr const char* kEncodeRequest = "encode_relay_request/Forward";
constexpr const char* kOpen = "SessionCipher/open1201";

Bytes sealed_payload() {
  Bytes b(kSealedLen);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

const SessionRoute& relayed_route() {
  static const SessionRoute route{.session = 0x1122334455667788,
                                  .peer_addr = SocketV4{{10, 0, 0, 2}, 4000},
                                  .relay = RelayPath{.id = 42, .token = {}, .relay_addr = SocketV4{{127, 0, 0, 1}, 7000}}};
  return route;
}

void decode_data(benchmark::State& state) {
  const Bytes sealed = sealed_payload();
  const Bytes datagram = encode_peer_msg(Data{.session = 1, .seq = 2, .payload = sealed});
  if (datagram.size() != kDatagramLen) state.SkipWithError("wrong datagram size");
  for (auto _ : state) {
    auto msg = decode_peer_msg(datagram);
    benchmark::DoNotOptimize(msg);
    if (!msg.ok() || msg->index() != 2) state.SkipWithError("decode failed");
  }
}

void encode_forward(benchmark::State& state) {
  const Bytes sealed = sealed_payload();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto d = encode_session_datagram(relayed_route(), seq++, sealed);
    benchmark::DoNotOptimize(d.bytes.data());
  }
}

void encode_request(benchmark::State& state) {
  const Bytes inner = encode_peer_msg(Data{.session = 1, .seq = 2, .payload = sealed_payload()});
  const RelayRequest req = Forward{.id = 42, .session = 1, .data = inner};
  for (auto _ : state) {
    auto bytes = encode_relay_request(req);
    benchmark::DoNotOptimize(bytes.data());
  }
}

crypto::AeadKey key_of(std::uint8_t v) {
  crypto::AeadKey k;
  k.fill(v);
  return k;
}

// Opens payloads sealed beforehand, a batch at a time; a fresh receiver per
// batch keeps the replay window out of the way.
void open_payload(benchmark::State& state) {
  constexpr std::size_t kBatch = 1024;
  crypto::HandshakeHash hash{};
  auto sender = crypto::SessionCipher::from_v6(hash, key_of(1), key_of(2), crypto::Role::Initiator);
  std::vector<Bytes> sealed(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    sealed[i] = Bytes(kSealedLen - crypto::kAeadTagLen, 0x5a);
    crypto::seal_in_place(*sender, i, sealed[i]);
  }
  std::vector<Bytes> work = sealed;
  auto receiver = crypto::SessionCipher::from_v6(hash, key_of(1), key_of(2), crypto::Role::Responder);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      work = sealed;
      receiver = crypto::SessionCipher::from_v6(hash, key_of(1), key_of(2), crypto::Role::Responder);
      i = 0;
      state.ResumeTiming();
    }
    auto r = crypto::open(*receiver, i, std::span<std::uint8_t>(work[i]));
    if (!r.ok()) state.SkipWithError("open failed");
    ++i;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto medians = kestrune::bench::run_alternating(argc, argv,
                                                        {{kDecode, decode_data},
                                                         {kOpen, open_payload},
                                                         {kEncodeForward, encode_forward},
                                                         {kEncodeRequest, encode_request}},
                                                        /*rounds=*/5, /*min_time_s=*/0.2);
  std::printf("\nper datagram (medians):\n");
  for (const char* name : {kDecode, kEncodeForward, kEncodeRequest, kOpen}) {
    if (auto it = medians.find(name); it != medians.end()) std::printf("  %-36s %8.1f ns\n", name, it->second);
  }
  // Decoding costs under 5 % of opening: more than 20 times as fast.
  kestrune::bench::print_ratios({{"decode Data vs open the payload", kOpen, kDecode, 20.0}}, medians);
  return 0;
}
