// One overlay refresh at the store's limits (2 sessions × 200 strokes × 80
// points on one display): the snapshot and its `annot-ink` text, beside
// writing the same numbers as one flat JSON array. The overlay refreshes
// about 30 times a second, so a refresh must stay far below 33 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "app/annot/annot_state.hpp"
#include "bench/support/reporters.hpp"
#include "kestrune-core/json/bind.hpp"

namespace bench_annot {

using namespace std::chrono_literals;
namespace annot = kestrune::app::annot;
namespace wire = kestrune::core::service::wire;
using kestrune::platform::MonoTime;

// Keys as well as labels: main registers each loop under one of these and finds its time again by
// the same constant, so the three must differ from each other.
constexpr const char* kOurs = "snapshot and annot-ink text";
constexpr const char* kFlat = "flat JSON array of the same numbers";
constexpr const char* kFlatKept = "flat JSON array, one writer kept";
// One fixed instant serves ingest, snapshot and overlay, so the strokes are the same age in every
// pass however long the run takes.
const MonoTime kNow = MonoTime{} + 1h;

// Filled by the static's initialiser on the first call and shared by all three loops, which makes
// them work on the same strokes. Each loop calls it before its timed part, so the filling is not
// measured. The store is never deleted.
annot::AnnotState& full_store() {
  static annot::AnnotState* s = [] {
    auto* st = new annot::AnnotState();
    for (std::uint64_t sid : {1u, 2u}) {
      wire::StreamReq req;
      st->set_stream_target(sid, req);
      for (std::uint32_t id = 1; id <= wire::kAnnotMaxStrokes; ++id) {
        // 80 points: a full chunk of 48 and one of 32.
        for (std::uint16_t chunk = 0; chunk < 2; ++chunk) {
          wire::AnnotStroke p;
          p.id = id;
          p.color = 0xFF3B30;
          p.width = 7;
          p.chunk = chunk;
          const int points = chunk == 0 ? 48 : 32;
          for (int i = 0; i < points; ++i) {
            // Both sums stay within 16 bits. With 200 strokes, the last one's x reaches 200 * 300
            // + 47 * 7 = 60329 and its y falls to 60000 - 50000 - 235 = 9765. i restarts with each
            // chunk, so the second chunk repeats the first 32 points.
            p.pts.push_back(static_cast<std::uint16_t>(id * 300 + i * 7));
            p.pts.push_back(static_cast<std::uint16_t>(60000 - id * 250 - i * 5));
          }
          st->ingest(sid, p, "peer", nullptr, kNow);
        }
      }
    }
    return st;
  }();
  return *s;
}

void ours(benchmark::State& state) {
  auto& s = full_store();
  std::size_t bytes = 0;
  // As the overlay task does: one writer for every refresh.
  kestrune::core::json::Writer w;
  for (auto _ : state) {
    // The snapshot is taken inside the timed loop because a refresh pays for it too; the flat
    // loops gather their numbers beforehand and time the writing alone.
    auto r = s.snapshot(kNow, kNow - 1s);
    const auto& snap = std::get<annot::Snapshot>(r);
    for (const auto& [d, inks] : snap.displays) {
      auto text = annot::write_ink_payload(w, inks);
      // Overwritten for each display, not summed: with everything on one display it is the size of
      // the whole refresh.
      bytes = text.size();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void flat(benchmark::State& state) {
  auto& s = full_store();
  std::vector<std::uint32_t> numbers;
  for (std::uint64_t sid : {1u, 2u}) {
    const auto store = *s.store_of(sid);
    for (const auto& o : store.overlay(kNow)) {
      numbers.insert(numbers.end(), {o.id, o.color, o.width, o.tool});
      for (const auto& run : o.runs) numbers.insert(numbers.end(), run.begin(), run.end());
    }
  }
  for (auto _ : state) {
    // Starts from nothing in every pass, unlike flat_kept, which reuses its writer.
    auto text = kestrune::core::json::to_text(numbers);
    benchmark::DoNotOptimize(text);
  }
  state.counters["values"] = static_cast<double>(numbers.size());
}

// The yardstick with the same kept writer as ours.
void flat_kept(benchmark::State& state) {
  auto& s = full_store();
  std::vector<std::uint32_t> numbers;
  for (std::uint64_t sid : {1u, 2u}) {
    for (const auto& o : s.store_of(sid)->overlay(kNow)) {
      numbers.insert(numbers.end(), {o.id, o.color, o.width, o.tool});
      for (const auto& run : o.runs) numbers.insert(numbers.end(), run.begin(), run.end());
    }
  }
  kestrune::core::json::Writer w;
  for (auto _ : state) {
    // Empties the writer of the previous pass's array, so each pass writes just one.
    w.clear();
    kestrune::core::json::Codec<std::vector<std::uint32_t>>::write(w, numbers);
    benchmark::DoNotOptimize(w.str().data());
  }
}

}  // namespace bench_annot

int main(int argc, char** argv) {
  using namespace bench_annot;
  const auto ns = kestrune::bench::run_alternating(argc, argv, {{kOurs, ours}, {kFlat, flat}, {kFlatKept, flat_kept}});
  // A target of 0.5 lets the refresh take up to twice the time of the flat array.
  kestrune::bench::print_ratios({{"annotation refresh vs flat array", kFlat, kOurs, 0.5},
                                 {"annotation refresh vs flat array, both with a kept writer", kFlatKept, kOurs, 0.5}},
                                ns);
  // Times are in nanoseconds: 1.5e6 prints as 1.500 ms and is met, while exactly 2e6 is not. A
  // missed target leaves the exit code at 0.
  if (const auto it = ns.find(kOurs); it != ns.end()) {
    std::printf("%sannotation refresh at the limits: %.3f ms (target under 2 ms) %s\n", kestrune::bench::kRatioPrefix,
                it->second / 1e6, it->second < 2e6 ? "met" : "NOT met");
  }
  return 0;
}
