// A file sent over a sealed session between two nodes on 127.0.0.1 (the
// paced sender, the inbound table with its writer threads, the finish into
// a file on disk) beside the yardstick: the same kind of session carrying
// 1,200-byte data messages as fast as its queues allow. Prints the goodput,
// the same with 1 % of the chunks lost, and the memory the receive took.
//
//   file_transfer_bench [--mib N]   (N MiB instead of 1024, for a quick look)

#include <openssl/evp.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/file_send/pacer.hpp"
#include "app/file_send/send.hpp"
#include "app/files/transfer_dir.hpp"
#include "app/tests/file_send/two_node_support.hpp"
#include "bench/support/reporters.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = kestrune::app::file_send;
namespace two = kestrune::app::file_send::two_nodes;
namespace files = kestrune::app::files;
namespace runtime = kestrune::core::runtime;
namespace wire = kestrune::core::service::wire;
using kestrune::Bytes;

constexpr std::size_t kRawMessageBytes = 1200;
constexpr auto kRawRun = std::chrono::seconds(3);
constexpr double kTarget = 0.80;
constexpr double kMemoryLimitMiB = 64;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The resident set in bytes, from /proc.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident set every 5 ms until stopped; the largest seen.
class PeakWatch {
 public:
  PeakWatch() : start_(resident_bytes()), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto now = resident_bytes();
        if (now > peak_.load()) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~PeakWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double growth_mib() const {
    return peak_.load() > start_ ? static_cast<double>(peak_.load() - start_) / (1024.0 * 1024.0) : 0.0;
  }

 private:
  std::uint64_t start_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string sha256_hex(const std::filesystem::path& p) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two_digits[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two_digits, sizeof two_digits, "%02x", md[i]);
    hex += two_digits;
  }
  return hex;
}

// Patterned bytes, written a MiB at a time.
bool write_pattern(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t n = std::min<std::uint64_t>(buf.size(), size - done);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t at = done + i;
      buf[i] = static_cast<char>((at * 131 + at / 977) & 0xff);
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out);
}

// (a) 1,200-byte data messages through a 256-message queue into the session,
// counted where they arrive; bytes per second.
double raw_session_rate() {
  runtime::Runtime rt;
  auto pair = two::NodePair::open(rt);
  if (!pair) return 0;
  auto [tx, rx] = runtime::make_channel<two::Msg>(two::kQueueCapacity);
  asio::co_spawn(runtime::executor(rt), two::pump(std::move(rx), pair->sending(), {}), asio::detached);
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<bool> sending{true};
  auto read = [](std::shared_ptr<kestrune::core::connection::Session> s,
                 std::atomic<std::uint64_t>& count) -> asio::awaitable<void> {
    for (;;) {
      auto p = co_await s->recv();
      if (!p) co_return;
      count.fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto produce = [](fs::SessionSender out, std::atomic<bool>& go) -> asio::awaitable<void> {
    std::uint32_t i = 0;
    while (go.load(std::memory_order_relaxed)) {
      two::Msg m{wire::FileBin{1, i++, Bytes(kRawMessageBytes, 0x5a)}};
      if (!co_await out.send(std::move(m))) co_return;
    }
  };
  asio::co_spawn(asio::make_strand(runtime::executor(rt)), read(pair->receiving(), arrived), asio::detached);
  auto done = asio::co_spawn(asio::make_strand(runtime::executor(rt)), produce(tx, sending), asio::use_future);
  // The first second warms the path up; the next ones count.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t before = arrived.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kRawRun);
  const std::uint64_t after = arrived.load();
  const double secs = seconds_since(t0);
  sending = false;
  done.wait_for(std::chrono::seconds(5));
  tx = fs::SessionSender();
  rt.shutdown();
  return static_cast<double>(after - before) * kRawMessageBytes / secs;
}

struct SendResult {
  double bytes_per_second = 0;
  bool identical = false;
  double memory_mib = 0;
};

// (b) and (c): the file from the transfer folder to a finished file, timed from the call.
SendResult file_send_rate(const std::filesystem::path& source, std::uint64_t size, const std::string& source_sha,
                          const std::filesystem::path& dest, double drop, std::uint32_t id) {
  SendResult r;
  runtime::Runtime rt;
  auto pair = two::NodePair::open(rt);
  if (!pair) return r;
  files::InboundTransfers table;
  auto [tx, seen] = pair->start({.drop = drop}, {}, std::move(table), dest);
  PeakWatch memory;
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = asio::co_spawn(asio::make_strand(runtime::executor(rt)),
                             fs::run_send({source.filename().string(), source, tx, size, nullptr, id}),
                             asio::use_future);
  sent.wait();
  std::filesystem::path finished;
  for (;;) {
    {
      std::scoped_lock lock(seen->mu);
      if (auto it = seen->finished.find(id); it != seen->finished.end()) finished = it->second;
      if (!finished.empty() || seen->not_finished.contains(id)) break;
    }
    if (seconds_since(t0) > 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = seconds_since(t0);
  memory.stop();
  r.memory_mib = memory.growth_mib();
  const bool ok = sent.get();
  tx = fs::SessionSender();
  rt.shutdown();
  if (!ok || finished.empty()) return r;
  r.bytes_per_second = static_cast<double>(size) / secs;
  r.identical = sha256_hex(finished) == source_sha;
  std::error_code ec;
  std::filesystem::remove(finished, ec);
  return r;
}

std::string mib_per_s(double bytes_per_second) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MiB/s", bytes_per_second / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
  const std::uint64_t size = mib << 20;

  char home_template[] = "/tmp/kestrune-file-bench-XXXXXX";
  if (!::mkdtemp(home_template)) return 1;
  const std::filesystem::path home = home_template;
  ::setenv("KESTRUNE_HOME", home.c_str(), 1);
  auto transfer = files::transfer_dir();
  if (!transfer) {
    std::fprintf(stderr, "no transfer folder\n");
    return 1;
  }
  const std::filesystem::path source = *transfer / "bench-source.bin";
  const std::filesystem::path dest = home / "received";
  std::filesystem::create_directories(dest);
  if (!write_pattern(source, size)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }
  const std::string source_sha = sha256_hex(source);

  const double raw = raw_session_rate();
  const double ceiling = fs::kMaxRate;
  const double yardstick = std::min(raw, ceiling);
  std::printf("raw session messages: %s (%.0f bytes/s)\n", mib_per_s(raw).c_str(), raw);
  std::printf("pacer ceiling: %s (%.0f bytes/s)\n", mib_per_s(ceiling).c_str(), ceiling);

  const SendResult clean = file_send_rate(source, size, source_sha, dest, 0, 0x4B1D);
  std::printf("file send, %llu MiB: %s, %s\n", static_cast<unsigned long long>(mib),
              mib_per_s(clean.bytes_per_second).c_str(), clean.identical ? "SHA-256 equal" : "SHA-256 DIFFERS");
  const SendResult lossy = file_send_rate(source, size, source_sha, dest, 0.01, 0x4B1E);
  std::printf("file send with 1%% loss, %llu MiB: %s, %s\n", static_cast<unsigned long long>(mib),
              mib_per_s(lossy.bytes_per_second).c_str(), lossy.identical ? "SHA-256 equal" : "SHA-256 DIFFERS");

  const double ratio = clean.identical && yardstick > 0 ? clean.bytes_per_second / yardstick : 0;
  std::printf("%sfile send over the session vs raw session messages: %.2fx as fast (target %.2fx) %s\n",
              kestrune::bench::kRatioPrefix, ratio, kTarget, ratio >= kTarget ? "met" : "NOT met");
  const double lossy_ratio = lossy.identical && yardstick > 0 ? lossy.bytes_per_second / yardstick : 0;
  std::printf("%sfile send with 1%% loss vs raw session messages: %.2fx as fast\n", kestrune::bench::kRatioPrefix,
              lossy_ratio);
  const std::string size_text = mib == 1024 ? std::string("1 GiB") : std::to_string(mib) + " MiB";
  std::printf("file receive memory: %.0f MiB for %s (limit %.0f MiB)%s\n", clean.memory_mib, size_text.c_str(),
              kMemoryLimitMiB, clean.memory_mib <= kMemoryLimitMiB ? "" : " NOT met");

  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return clean.identical && lossy.identical ? 0 : 1;
}
