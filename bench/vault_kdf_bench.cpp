// The vault's key record: a wrap and an unwrap at 600000 iterations beside
// two raw PBKDF2 calls of the same count (the sealing and the record work
// should cost next to nothing); the milliseconds of one derivation at the
// new and the largest accepted count; and how late a 10 ms timer on the
// asynchronous runtime ticks while four unwraps run on the blocking pool.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

#include "app/account/vault/jobs.hpp"
#include "app/account/vault/records.hpp"
#include "bench/support/reporters.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace {

namespace vault = kestrune::app::account::vault;
using Clock = std::chrono::steady_clock;

// Measures what the vault's key record costs on top of PBKDF2, and whether unwrapping holds up the
// asynchronous runtime. The two registered benchmarks run first under the library and are compared
// by the ratio reporter; the single derivations and the timer test follow as plain timed calls
// printed by main. Password and key are fixed, so each run does the same work.
constexpr const char* kPassword = "correct horse battery staple";
constexpr vault::VaultKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void raw_pbkdf2(int iterations) {
  static const unsigned char salt[16] = {};
  // 32 bytes is exactly one SHA-256 block, so a call costs its iteration count once; a longer
  // output would need a second block and double the time.
  unsigned char out[32];
  // 28 is the length of kPassword and has to change with it.
  PKCS5_PBKDF2_HMAC(kPassword, 28, salt, sizeof salt, iterations, EVP_sha256(), sizeof out, out);
  benchmark::DoNotOptimize(out);
}

void BM_RawTwoDerivations(benchmark::State& state) {
  for (auto _ : state) {
    raw_pbkdf2(600000);
    raw_pbkdf2(600000);
  }
}
// Iterations(5) pins the count, so the library doesn't search for one by running these slow calls
// until a minimum time is reached.
BENCHMARK(BM_RawTwoDerivations)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WrapThenUnwrap(benchmark::State& state) {
  for (auto _ : state) {
    auto record = vault::wrap_key(kPassword, kKey);
    auto key = vault::unwrap_key(kPassword, record);
    // A record that fails to open is reported as an error, so its time isn't taken for a valid
    // figure.
    if (!key.ok()) state.SkipWithError("the record did not open");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_WrapThenUnwrap)->Unit(benchmark::kMillisecond)->Iterations(5);

double derivation_ms(std::uint32_t iterations) {
  std::array<std::uint8_t, 32> out{};
  const auto start = Clock::now();
  kestrune::core::crypto::pbkdf2_hmac_sha256(kestrune::as_bytes(kPassword), kestrune::as_bytes("salt"), iterations,
                                             out);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The largest gap between ticks of a 10 ms timer while four unwraps run.
double latest_tick_ms() {
  // Wrapped before the timer starts, so that this derivation doesn't count as a late tick.
  const auto record = vault::wrap_key(kPassword, kKey);
  // The state is shared because the coroutines are detached and hold their own references to it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto worst = std::make_shared<std::atomic<std::int64_t>>(0);
  auto ticking = std::make_shared<std::promise<void>>();
  auto ticked = ticking->get_future();
  boost::asio::co_spawn(
      kestrune::core::runtime::executor(),
      [stop, worst, ticking]() -> kestrune::core::runtime::Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        auto last = Clock::now();
        while (!stop->load()) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(boost::asio::use_awaitable);
          const auto now = Clock::now();
          // The gap runs from tick to tick and so includes the 10 ms wait itself: an undisturbed
          // timer gives a little over 10, and a tick resumed 37 ms after the last one gives 37.
          const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
          // Load and then store is enough here, as this coroutine is the only writer.
          if (gap > worst->load()) worst->store(gap);
          last = now;
        }
        ticking->set_value();
      },
      boost::asio::detached);
  std::vector<std::future<bool>> unwraps;
  // All four are spawned before any is waited for, so they can overlap. They start on the same
  // executor as the timer, so work that blocked its threads would show up as a late tick.
  for (int i = 0; i < 4; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    unwraps.push_back(done->get_future());
    boost::asio::co_spawn(
        kestrune::core::runtime::executor(),
        [done, record]() -> kestrune::core::runtime::Task<void> {
          auto key = co_await vault::unwrap_key_job(kPassword, record);
          done->set_value(key.ok());
        },
        boost::asio::detached);
  }
  bool all = true;
  // get() stands first so that every unwrap is waited for. With the operands swapped, one failure
  // would skip the remaining waits and end the measurement while unwraps still run.
  for (auto& u : unwraps) all = u.get() && all;
  stop->store(true);
  // The loop looks at stop once per tick, so a last gap may still be recorded after the store;
  // worst is read only when the coroutine has finished.
  ticked.wait();
  if (!all) std::printf("an unwrap failed\n");
  return static_cast<double>(worst->load()) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The ratio is raw time over vault time, so 0.95 leaves the vault about 5 % extra: 400 ms
  // against 420 ms gives 0.952 and meets it, 400 against 430 gives 0.93 and doesn't.
  kestrune::bench::RatioReporter reporter(
      {{"vault wrap and unwrap", "BM_RawTwoDerivations", "BM_WrapThenUnwrap", 0.95}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("one derivation at 600000 iterations: %.1f ms\n", derivation_ms(600000));
  // PBKDF2 time grows linearly with the count, so expect roughly 16.7 times the figure above.
  std::printf("one derivation at 10000000 iterations: %.1f ms\n", derivation_ms(10000000));
  std::printf("latest tick of a 10 ms timer during four unwraps: %.1f ms (target under 50 ms)\n", latest_tick_ms());
  benchmark::Shutdown();
  // The targets are only printed; a missed one doesn't change the exit code.
  return 0;
}
