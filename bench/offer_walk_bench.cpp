// The offer walk of a 1,000-entry tree (sorted children, one lstat an entry,
// the limits and the relative names) beside a plain recursive directory
// iterator that reads each entry's link status and each file's size over the
// same tree, warm and, where the kernel lets us drop its caches, cold.
//
// Cold rounds write 2 to /proc/sys/vm/drop_caches (dentries and inodes) before
// every walk: that touches the whole machine, so they run only with
// KESTRUNE_BENCH_DROP_CACHES=1 and report "not measured" otherwise.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/reporters.hpp"
#include "kestrune-core/files/offer_walk.hpp"

namespace bench_offer_walk {

namespace fs = std::filesystem;
namespace clip = kestrune::core::clipboard;

constexpr const char* kOurWarm = "Ours/walk_folder/warm";
constexpr const char* kRawWarm = "Raw/recursive_directory_iterator/warm";
constexpr const char* kOurCold = "Ours/walk_folder/cold";
constexpr const char* kRawCold = "Raw/recursive_directory_iterator/cold";

fs::path& tree() {
  static fs::path t;
  return t;
}

// The top folder, 9 folders and 990 files of 1 to 4 KiB: 1,000 entries.
void make_tree(const fs::path& top) {
  for (int d = 0; d < 9; ++d) {
    const fs::path dir = top / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 110; ++f) {
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt"), std::ios::binary)
          << std::string(static_cast<std::size_t>(1024 * (1 + f % 4)), 'x');
    }
  }
}

bool drop_caches() {
  std::FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
  if (!f) return false;
  const bool ok = std::fputs("2\n", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

bool cold_allowed() {
  const char* v = std::getenv("KESTRUNE_BENCH_DROP_CACHES");
  return v && std::string(v) == "1" && drop_caches();
}

std::uint64_t our_walk() {
  clip::WalkResult r;
  const auto meta = clip::entry_meta(tree());
  const auto outcome =
      clip::walk_folder(r, tree(), *meta, "top", 0, [](const fs::path&, const clip::EntryMeta&) { return true; });
  if (outcome != clip::WalkOutcome::Continue || r.entries.size() != 1000) std::abort();
  return r.total_bytes;
}

std::uint64_t raw_walk() {
  std::uint64_t total = 0;
  std::size_t entries = 1;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree(), ec), end; !ec && it != end; it.increment(ec)) {
    ++entries;
    const auto st = it->symlink_status(ec);
    if (fs::is_regular_file(st)) total += it->file_size(ec);
  }
  if (entries != 1000) std::abort();
  return total;
}

template <std::uint64_t (*Walk)()>
void warm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Walk());
}

template <std::uint64_t (*Walk)()>
void cold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!drop_caches()) {
      state.SkipWithError("cannot drop the kernel's caches");
      break;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(Walk());
  }
}

}  // namespace bench_offer_walk

int main(int argc, char** argv) {
  using namespace bench_offer_walk;
  std::string tmpl = (fs::temp_directory_path() / "kestrune-walk-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  tree() = fs::path(tmpl) / "top";
  make_tree(tree());

  benchmark::RegisterBenchmark(kOurWarm, warm<our_walk>);
  benchmark::RegisterBenchmark(kRawWarm, warm<raw_walk>);
  if (cold_allowed()) {
    benchmark::RegisterBenchmark(kOurCold, cold<our_walk>)->Iterations(30);
    benchmark::RegisterBenchmark(kRawCold, cold<raw_walk>)->Iterations(30);
  } else {
    std::printf("cold rounds: not run (set KESTRUNE_BENCH_DROP_CACHES=1 as root to drop the kernel's caches)\n");
  }
  const int rc = kestrune::bench::run_with_ratios(argc, argv,
                                                  {
                                                      {"offer walk vs plain iterator (warm)", kRawWarm, kOurWarm, 0.7},
                                                      {"offer walk vs plain iterator (cold)", kRawCold, kOurCold, 0.7},
                                                  });
  fs::remove_all(tmpl);
  return rc;
}
