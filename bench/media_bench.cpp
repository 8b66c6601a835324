// Media over the session: Reed-Solomon parity and repair through our coder
// and receiver, side by side with raw ISA-L calls on the same shards.
//
// "RS parity k=K m=M": a cached coder's encode against ec_encode_data with
// the same tables. "RS repair k=K lost=L": MediaReceiver::on_packet rebuilding
// the lost packets against a raw decode of the same pattern (inverting the
// surviving rows, the tables, the encode), both with the coding matrix made
// beforehand (the receiver's coder cache is warm, as it is after the first
// group of that size). Groups are k packets of 1200 bytes at 20 % parity
// (k=200: m=40); the largest case, 20 lost of 200, also stands against a
// budget of 5 ms. Without a target: a whole frame through FecEncoder against
// copy, pad and raw encode; PacketStore insert and get.

#include <benchmark/benchmark.h>

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/reporters.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/service/media/fec_encoder.hpp"
#include "kestrune-core/service/media/frames.hpp"
#include "kestrune-core/service/media/packet_store.hpp"
#include "kestrune-core/service/media/receiver.hpp"
#include "kestrune-core/service/media/rs_coder.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::core::service::media;

constexpr std::size_t kShardLen = 1202;  // a 1200-byte packet and its length

std::vector<Bytes> random_shards(std::size_t count, std::size_t len) {
  std::mt19937 gen(5);
  std::vector<Bytes> out(count, Bytes(len));
  for (auto& s : out)
    for (auto& b : s) b = static_cast<std::uint8_t>(gen());
  return out;
}

Bytes rtp_packet(std::uint16_t seq, bool marker, std::size_t size) {
  Bytes p(size, 0x5A);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96);
  store_be(p, 2, seq);
  store_be(p, 4, std::uint32_t{3000});
  return p;
}

// ---- parity ----

void parity_ours(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto m = static_cast<std::size_t>(state.range(1));
  const auto data = random_shards(k, kShardLen);
  std::vector<Bytes> parity(m, Bytes(kShardLen));
  const std::vector<ByteView> in(data.begin(), data.end());
  const std::vector<std::span<std::uint8_t>> out(parity.begin(), parity.end());
  cached_coder(k, m);
  for (auto _ : state) {
    auto coder = cached_coder(k, m);
    benchmark::DoNotOptimize(coder->encode(in, out));
    benchmark::ClobberMemory();
  }
}

void parity_raw(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto m = static_cast<std::size_t>(state.range(1));
  auto data = random_shards(k, kShardLen);
  std::vector<Bytes> parity(m, Bytes(kShardLen));
  const auto coder = RsCoder::create(k, m);
  std::vector<std::uint8_t> rows;
  for (std::size_t j = 0; j < m; ++j) rows.insert(rows.end(), coder->row(k + j).begin(), coder->row(k + j).end());
  std::vector<std::uint8_t> tables(32 * k * m);
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), rows.data(), tables.data());
  std::vector<std::uint8_t*> in, out;
  for (auto& d : data) in.push_back(d.data());
  for (auto& p : parity) out.push_back(p.data());
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kShardLen), static_cast<int>(k), static_cast<int>(m), tables.data(), in.data(),
                   out.data());
    benchmark::ClobberMemory();
  }
}

// ---- repair ----

// One group of k 1200-byte packets at 20 % parity, its parity payloads and
// which of them a receiver needs for `lost` losses.
struct RepairCase {
  std::vector<Bytes> packets;
  std::vector<Bytes> parity;  // without the type byte
};

RepairCase repair_case(std::size_t k) {
  auto setting = std::make_shared<ParityShareSetting>(200);
  FecEncoder fec(setting);
  RepairCase c;
  for (std::size_t i = 0; i < k; ++i) {
    c.packets.push_back(rtp_packet(static_cast<std::uint16_t>(i), i + 1 == k, 1200));
    for (auto& p : fec.push(static_cast<std::uint16_t>(i), c.packets.back())) c.parity.emplace_back(p.begin() + 1, p.end());
  }
  return c;
}

void repair_ours(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto lost = static_cast<std::size_t>(state.range(1));
  const auto c = repair_case(k);
  std::size_t rebuilt = 0;
  MediaReceiver rx;
  auto arrive = [&] {
    rx.reset();
    for (std::size_t i = lost; i < k; ++i) rx.store(static_cast<std::uint16_t>(i), c.packets[i]);
  };
  // One repair first: its coder is made then, as for the first group of this size.
  arrive();
  for (std::size_t j = 0; j < lost; ++j) (void)rx.on_packet(c.parity[j]);
  for (auto _ : state) {
    // Storing what arrived is not the repair.
    state.PauseTiming();
    arrive();
    state.ResumeTiming();
    for (std::size_t j = 0; j < lost; ++j) rebuilt += rx.on_packet(c.parity[j]).size();
  }
  if (rebuilt != lost * state.iterations()) state.SkipWithError("repair failed");
}

void repair_raw(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto lost = static_cast<std::size_t>(state.range(1));
  const auto c = repair_case(k);
  const std::size_t m = c.parity.size();
  const auto coder = RsCoder::create(k, m);
  // The shards as the receiver holds them: the first `lost` data shards gone.
  std::vector<Bytes> shards;
  for (std::size_t i = lost; i < k; ++i) {
    Bytes s(kShardLen, 0);
    store_be(s, 0, static_cast<std::uint16_t>(c.packets[i].size()));
    std::copy(c.packets[i].begin(), c.packets[i].end(), s.begin() + 2);
    shards.push_back(std::move(s));
  }
  std::vector<std::uint8_t*> sources;
  std::vector<std::uint8_t> surviving;
  for (std::size_t j = 0; j < lost; ++j) {
    sources.push_back(const_cast<std::uint8_t*>(c.parity[j].data() + kRsHeaderBytes));
    surviving.insert(surviving.end(), coder->row(k + j).begin(), coder->row(k + j).end());
  }
  for (std::size_t i = lost; i < k; ++i) {
    sources.push_back(shards[i - lost].data());
    surviving.insert(surviving.end(), coder->row(i).begin(), coder->row(i).end());
  }
  std::vector<Bytes> out(lost, Bytes(kShardLen));
  std::vector<std::uint8_t*> outs;
  for (auto& o : out) outs.push_back(o.data());
  for (auto _ : state) {
    std::vector<std::uint8_t> matrix = surviving;
    std::vector<std::uint8_t> inverse(k * k);
    gf_invert_matrix(matrix.data(), inverse.data(), static_cast<int>(k));
    std::vector<std::uint8_t> tables(32 * k * lost);
    // Data shard i is row i of the inverse.
    ec_init_tables(static_cast<int>(k), static_cast<int>(lost), inverse.data(), tables.data());
    ec_encode_data(static_cast<int>(kShardLen), static_cast<int>(k), static_cast<int>(lost), tables.data(),
                   sources.data(), outs.data());
    benchmark::ClobberMemory();
  }
}

// The time a rebuild may take: a yardstick of fixed length.
void repair_budget(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(0.005);
}

// ---- without a target ----

void frame_ours(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < k; ++i) packets.push_back(rtp_packet(static_cast<std::uint16_t>(i), i + 1 == k, 1200));
  auto setting = std::make_shared<ParityShareSetting>(200);
  FecEncoder fec(setting);
  for (auto _ : state) {
    std::size_t made = 0;
    for (std::size_t i = 0; i < k; ++i) made += fec.push(static_cast<std::uint16_t>(i), packets[i]).size();
    benchmark::DoNotOptimize(made);
  }
}

void frame_raw(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < k; ++i) packets.push_back(rtp_packet(static_cast<std::uint16_t>(i), i + 1 == k, 1200));
  const std::size_t m = parity_shards_for(0.2f, k);
  const auto coder = RsCoder::create(k, m);
  std::vector<std::uint8_t> rows;
  for (std::size_t j = 0; j < m; ++j) rows.insert(rows.end(), coder->row(k + j).begin(), coder->row(k + j).end());
  std::vector<std::uint8_t> tables(32 * k * m);
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), rows.data(), tables.data());
  std::vector<Bytes> shards(k, Bytes(kShardLen));
  for (auto _ : state) {
    std::vector<std::uint8_t*> in, out;
    for (std::size_t i = 0; i < k; ++i) {
      std::fill(shards[i].begin(), shards[i].end(), 0);
      store_be(shards[i], 0, static_cast<std::uint16_t>(packets[i].size()));
      std::copy(packets[i].begin(), packets[i].end(), shards[i].begin() + 2);
      in.push_back(shards[i].data());
    }
    std::vector<Bytes> parity(m, Bytes(kShardLen + kRsFrameHeaderBytes, 0));
    for (auto& p : parity) out.push_back(p.data() + kRsFrameHeaderBytes);
    ec_encode_data(static_cast<int>(kShardLen), static_cast<int>(k), static_cast<int>(m), tables.data(), in.data(),
                   out.data());
    benchmark::DoNotOptimize(parity);
  }
}

void store_insert_get(benchmark::State& state) {
  PacketStore store(kRsStoreLimit);
  auto packet = std::make_shared<const Bytes>(1200, 1);
  std::uint16_t seq = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    store.insert(seq, packet);
    found += store.get(static_cast<std::uint16_t>(seq - 500)) != nullptr;
    ++seq;
  }
  benchmark::DoNotOptimize(found);
}

BENCHMARK(parity_ours)->Name("RS parity k=10 m=2/ours")->Args({10, 2});
BENCHMARK(parity_raw)->Name("RS parity k=10 m=2/raw")->Args({10, 2});
BENCHMARK(parity_ours)->Name("RS parity k=50 m=10/ours")->Args({50, 10});
BENCHMARK(parity_raw)->Name("RS parity k=50 m=10/raw")->Args({50, 10});
BENCHMARK(parity_ours)->Name("RS parity k=200 m=55/ours")->Args({200, 55});
BENCHMARK(parity_raw)->Name("RS parity k=200 m=55/raw")->Args({200, 55});
#define KR_REPAIR(K, L)                                                                   \
  BENCHMARK(repair_ours)->Name("RS repair k=" #K " lost=" #L "/ours")->Args({K, L});     \
  BENCHMARK(repair_raw)->Name("RS repair k=" #K " lost=" #L "/raw")->Args({K, L});
KR_REPAIR(10, 1)
KR_REPAIR(10, 2)
KR_REPAIR(50, 1)
KR_REPAIR(50, 2)
KR_REPAIR(200, 1)
KR_REPAIR(200, 2)
KR_REPAIR(200, 20)
#undef KR_REPAIR
BENCHMARK(repair_budget)->Name("RS repair budget 5 ms")->UseManualTime()->Iterations(10);
BENCHMARK(frame_ours)->Name("FecEncoder frame k=30/ours")->Arg(30);
BENCHMARK(frame_raw)->Name("FecEncoder frame k=30/copy pad raw encode")->Arg(30);
BENCHMARK(store_insert_get)->Name("PacketStore insert and get");

}  // namespace

int main(int argc, char** argv) {
  return kestrune::bench::run_with_ratios(
      argc, argv,
      {
          {"RS parity k=10 m=2", "RS parity k=10 m=2/raw", "RS parity k=10 m=2/ours", 0.9},
          {"RS parity k=50 m=10", "RS parity k=50 m=10/raw", "RS parity k=50 m=10/ours", 0.9},
          {"RS parity k=200 m=55", "RS parity k=200 m=55/raw", "RS parity k=200 m=55/ours", 0.9},
          {"RS repair k=10 lost=1", "RS repair k=10 lost=1/raw", "RS repair k=10 lost=1/ours", 0.8},
          {"RS repair k=10 lost=2", "RS repair k=10 lost=2/raw", "RS repair k=10 lost=2/ours", 0.8},
          {"RS repair k=50 lost=1", "RS repair k=50 lost=1/raw", "RS repair k=50 lost=1/ours", 0.8},
          {"RS repair k=50 lost=2", "RS repair k=50 lost=2/raw", "RS repair k=50 lost=2/ours", 0.8},
          {"RS repair k=200 lost=1", "RS repair k=200 lost=1/raw", "RS repair k=200 lost=1/ours", 0.8},
          {"RS repair k=200 lost=2", "RS repair k=200 lost=2/raw", "RS repair k=200 lost=2/ours", 0.8},
          {"RS repair k=200 lost=20", "RS repair k=200 lost=20/raw", "RS repair k=200 lost=20/ours", 0.8},
          {"RS repair k=200 m=40 lost=20 within 5 ms", "RS repair budget 5 ms", "RS repair k=200 lost=20/ours", 1.0},
          {"FecEncoder frame k=30", "FecEncoder frame k=30/copy pad raw encode", "FecEncoder frame k=30/ours", 0.0},
      });
}
