// Account server calls: `api::call` round trips to the account stand-in over
// one kept-alive TLS connection, side by side with the same call on a new
// TCP connection and TLS handshake every time (the yardstick: the stand-in
// answers "Connection: close", so the same client opens a fresh one for the
// next call). Alternating blocks in one run, p50 and p99 of each; target:
// the kept-alive p50 at most half the new-connection p50.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/account/api/call.hpp"
#include "app/account/api/client.hpp"
#include "bench/support/reporters.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "tools/account_standin/account_standin.hpp"

namespace {

using namespace kestrune;
namespace api = app::account::api;
namespace standin = tools::account_standin;
using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 20;
constexpr int kPerBlock = 40;
constexpr int kWarmUp = 20;
constexpr const char* kKept = "kept-alive";
constexpr const char* kFresh = "new connection";
constexpr const char* kKeptPath = "/v1/kept";
constexpr const char* kFreshPath = "/v1/fresh";
constexpr auto kCallLimit = std::chrono::seconds(30);

// One call, waited for on this thread; nothing when it failed.
std::optional<Clock::duration> round_trip(core::runtime::Runtime& rt, api::ClientSlot& slot, const std::string& base,
                                          const char* path) {
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  const auto t0 = Clock::now();
  boost::asio::co_spawn(
      core::runtime::executor(rt),
      [&slot, base, path, done]() -> core::runtime::Task<void> {
        auto r = co_await api::call(slot, "GET", base, path, std::string("bench-token"), std::nullopt);
        if (!r.ok()) std::fprintf(stderr, "%s: %s\n", path, api::error_text(r.error()).c_str());
        done->set_value(r.ok());
      },
      boost::asio::detached);
  if (f.wait_for(kCallLimit) != std::future_status::ready || !f.get()) return std::nullopt;
  return Clock::now() - t0;
}

double percentile_ns(std::vector<Clock::duration> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(v[i]).count());
}

// Connections the logged requests to `path` came on.
std::set<std::uint64_t> connections_of(const standin::AccountStandin& s, std::string_view path) {
  std::set<std::uint64_t> out;
  for (const auto& r : s.requests())
    if (r.path() == path) out.insert(r.conn);
  return out;
}

}  // namespace

int main() {
  const auto pki = std::filesystem::temp_directory_path() /
                   ("kestrune-account-call-bench-" + std::to_string(platform::current_pid()) + "-" +
                    std::to_string(platform::os_random().next_u64() % 1'000'000'000u));
  standin::Options options;
  options.pki_dir = pki;
  const std::string answer = R"({"id":"d1","name":"Bench","online":true})";
  options.script.answers.push_back(standin::ScriptedAnswer{{"GET", kKeptPath}, 0, 200, {"application/json", answer}});
  options.script.answers.push_back(standin::ScriptedAnswer{{"GET", kFreshPath}, 0, 200, {"application/json", answer}});
  options.script.faults.push_back(
      standin::DeliveryFault{{"GET", kFreshPath}, 0, standin::DeliveryMode::ConnectionClose, {}});
  auto made = standin::AccountStandin::create(std::move(options));
  if (!made) {
    std::fprintf(stderr, "cannot start the account stand-in: %s\n", made.error().c_str());
    return 1;
  }
  auto& server = **made;
  server.start();
  const std::string base = server.base_url();
  const std::string ca = server.ca_path().string();
  auto env = [ca](std::string_view name) -> std::optional<std::string> {
    if (name == api::kAccountCaFileEnv) return ca;
    return std::nullopt;
  };
  core::runtime::Runtime rt(2, 1);
  // One client for both, so only the connection differs.
  api::ClientSlot slot(env);

  int status = 0;
  std::vector<Clock::duration> kept, fresh;
  auto measure = [&](const char* path, std::vector<Clock::duration>* into, int n) {
    for (int i = 0; i < n; ++i) {
      auto t = round_trip(rt, slot, base, path);
      if (!t) return false;
      if (into) into->push_back(*t);
    }
    return true;
  };
  bool ok = measure(kKeptPath, nullptr, kWarmUp) && measure(kFreshPath, nullptr, kWarmUp);
  server.clear_log();
  for (int b = 0; ok && b < kBlocks; ++b) {
    // The first fresh call takes the idle kept-alive connection (one pool per
    // origin) and closes it: one unmeasured call opens the next one.
    ok = measure(kFreshPath, &fresh, kPerBlock) && measure(kKeptPath, nullptr, 1) &&
         measure(kKeptPath, &kept, kPerBlock);
  }
  if (!ok) {
    std::fprintf(stderr, "a call failed\n");
    status = 1;
  }
  // What was measured is what it says: one connection against one per call.
  const auto kept_conns = connections_of(server, kKeptPath);
  const auto fresh_conns = connections_of(server, kFreshPath);
  std::printf("connections: %s %zu for %zu calls in %d blocks, %s %zu for %zu calls\n", kKept, kept_conns.size(),
              kept.size(), kBlocks, kFresh, fresh_conns.size(), fresh.size());
  // The kept-alive calls of a block share one connection.
  if (ok && (kept_conns.size() != static_cast<std::size_t>(kBlocks) || fresh_conns.size() != fresh.size())) {
    std::fprintf(stderr, "the calls did not use the connections they should\n");
    status = 1;
  }
  server.stop();
  rt.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(pki, ec);

  std::printf("api::call round trips to the account stand-in over TLS on 127.0.0.1 (%zu each):\n", kept.size());
  std::printf("  %-15s p50 %9.1f us   p99 %9.1f us\n", kFresh, percentile_ns(fresh, 0.5) / 1e3,
              percentile_ns(fresh, 0.99) / 1e3);
  std::printf("  %-15s p50 %9.1f us   p99 %9.1f us\n", kKept, percentile_ns(kept, 0.5) / 1e3,
              percentile_ns(kept, 0.99) / 1e3);
  std::map<std::string, double> p50;
  if (status == 0) p50 = {{kFresh, percentile_ns(fresh, 0.5)}, {kKept, percentile_ns(kept, 0.5)}};
  // At most half the new connection's time is twice as fast.
  bench::print_ratios({{"kept-alive call p50 vs new connection p50", kFresh, kKept, 2.0}}, p50);
  return status;
}
