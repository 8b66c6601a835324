// A file from the real paced sender on one node into the host's file
// receive handler on the other (its inbound table, one real spool writer
// thread on tmpfs, the finishing job into the received-files folder) beside
// the yardstick: the same kind of session carrying 1,200-byte data messages
// as fast as its queues allow, counted where they arrive and nothing more.
//
//   file_receive_bench [--mib N]   (N MiB instead of 512)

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
#include "app/host/file_receive.hpp"
#include "app/tests/file_send/two_node_support.hpp"
#include "bench/support/reporters.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = kestrune::app::file_send;
namespace two = kestrune::app::file_send::two_nodes;
namespace host = kestrune::app::host;
namespace runtime = kestrune::core::runtime;
namespace wire = kestrune::core::service::wire;
using kestrune::Bytes;

// The size of the payload alone; the rate computed from it leaves out message and session
// overhead.
constexpr std::size_t kRawMessageBytes = 1200;
constexpr auto kRawRun = std::chrono::seconds(3);
constexpr double kTarget = 0.80;
// Used for the context, the registry entry and registry_sid alike; the three have to agree.
constexpr std::uint64_t kSession = 77;

// The steady clock does not jump when the system time is set.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the file in 1 MiB pieces, so a large one is not held in memory. A file that cannot be
// opened skips the loop and yields the digest of empty input.
std::string sha256_hex(const std::filesystem::path& p) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is usually short and sets the stream's end flags, yet its bytes still count: a
    // 1.5 MiB file hashes 1 MiB, then the 0.5 MiB that gcount reports, and then the loop ends.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Two hex digits and the terminating zero.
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
    // The last piece may be shorter: 2.5 MiB is written as 1, 1 and 0.5.
    const std::uint64_t n = std::min<std::uint64_t>(buf.size(), size - done);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t at = done + i;
      // at * 131 alone would repeat every 256 bytes; the slow at / 977 term shifts the pattern, so
      // data put in the wrong place is likely to change the hash. At 977 the value is 127,987 + 1,
      // whose low byte is 244.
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
  // The coroutines below hold references to these two locals, so the runtime is shut down before
  // the function returns.
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<bool> sending{true};
  // What the coroutine needs comes in as parameters, which its own frame keeps while it is
  // suspended.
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
      // The payload is filled anew for each message, so that work is part of the measured path.
      two::Msg m{wire::FileBin{1, i++, Bytes(kRawMessageBytes, 0x5a)}};
      if (!co_await out.send(std::move(m))) co_return;
    }
  };
  asio::co_spawn(asio::make_strand(runtime::executor(rt)), read(pair->receiving(), arrived), asio::detached);
  auto done = asio::co_spawn(asio::make_strand(runtime::executor(rt)), produce(tx, sending), asio::use_future);
  // The first second warms the path up; the next ones count.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Only the difference of two readings counts, which leaves out the messages of the warm-up
  // second.
  const std::uint64_t before = arrived.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kRawRun);
  const std::uint64_t after = arrived.load();
  const double secs = seconds_since(t0);
  // Ends the producer after its current send. The wait below is bounded, so a send that is stuck
  // cannot hang the program.
  sending = false;
  done.wait_for(std::chrono::seconds(5));
  tx = fs::SessionSender();
  rt.shutdown();
  // For example, 3,000,000 messages in 3.0 s give 1,200,000,000 bytes/s. The measured time is used
  // because a sleep may last longer than asked.
  return static_cast<double>(after - before) * kRawMessageBytes / secs;
}

// The defaults mean failure: a run that breaks off returns rate 0 and not identical.
struct ReceiveResult {
  double bytes_per_second = 0;
  bool identical = false;
};

// Hands each data message to the receive handler until the session ends. ctx is a plain pointer,
// so its owner must keep it until the runtime has stopped.
asio::awaitable<void> serve_files(std::shared_ptr<kestrune::core::connection::Session> s,
                                  host::FileReceiveContext* ctx) {
  for (;;) {
    auto payload = co_await s->recv();
    if (!payload) co_return;
    auto decoded = wire::Message::decode(*payload);
    // A payload that does not decode is passed over and the session goes on; messages of other
    // kinds are ignored below.
    if (!decoded) continue;
    if (auto* d = std::get_if<wire::Message::Data>(&decoded->value)) host::handlers::receive_file(*ctx, std::move(d->msg));
  }
}

// Carries the handler's replies back over the session, where the sending node's reader picks them
// up. It ends when the queue has no more to give.
asio::awaitable<void> drain_replies(std::shared_ptr<kestrune::core::connection::Session> s, host::OutboundReceiver rx) {
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) co_return;
    co_await two::send_on(s, std::move(*m));
  }
}

// The file from the transfer folder until the handler's finishing job kept it.
ReceiveResult receive_rate(const std::filesystem::path& source, std::uint64_t size, const std::string& source_sha,
                           const std::filesystem::path& dest, std::uint32_t id) {
  ReceiveResult r;
  runtime::Runtime rt;
  auto pair = two::NodePair::open(rt);
  if (!pair) return r;
  auto [out_tx, out_rx] = runtime::make_channel<wire::DataMsg>(256);
  auto ctx = std::make_shared<host::FileReceiveContext>(host::file_receive_context({}, "bench", out_tx, kSession));
  // The handler's session is entered in a registry of its own, made for this run.
  ctx->registry = std::make_shared<host::SessionRegistry>();
  ctx->registry->insert(kSession, host::new_registry_entry("bench", 0, false, false));
  ctx->registry_sid = kSession;
  ctx->runtime = &rt;
  ctx->self = ctx;
  // Points the finished files at the benchmark's folder; dest is captured by value, so the
  // callback does not depend on this scope.
  ctx->received_dir = [dest] { return std::optional<std::filesystem::path>(dest); };
  // Gives up the local sender, leaving the one passed to the context, so this variable does not
  // keep the reply queue open.
  out_tx = host::OutboundSender();

  auto [tx, rx] = runtime::make_channel<two::Msg>(two::kQueueCapacity);
  // The pump and the reader share one strand, so they do not run at the same moment.
  auto sender_side = asio::make_strand(runtime::executor(rt));
  asio::co_spawn(sender_side, two::pump(std::move(rx), pair->sending(), {}), asio::detached);
  asio::co_spawn(sender_side, two::sender_reader(pair->sending(), tx, sender_side), asio::detached);
  // One strand here as well: the handler and the reply loop take turns.
  auto receiver_side = asio::make_strand(runtime::executor(rt));
  asio::co_spawn(receiver_side, serve_files(pair->receiving(), ctx.get()), asio::detached);
  asio::co_spawn(receiver_side, drain_replies(pair->receiving(), std::move(out_rx)), asio::detached);

  // The wait below relies on the received file keeping the source's name.
  const std::filesystem::path kept = dest / source.filename();
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = asio::co_spawn(asio::make_strand(runtime::executor(rt)),
                             fs::run_send({source.filename().string(), source, tx, size, nullptr, id}),
                             asio::use_future);
  // Only waits; the result is taken once the clock has been read.
  sent.wait();
  // The job renames its finished copy into place: a file of the whole size is done.
  std::error_code ec;
  // For a missing file the error_code form of file_size returns the largest value, which does not
  // match the size, so a file that vanishes between the two calls just means another round.
  while (!(std::filesystem::exists(kept, ec) && std::filesystem::file_size(kept, ec) == size)) {
    if (seconds_since(t0) > 600) break;
    // Polling adds about a millisecond to the time, little beside a transfer of hundreds of MiB.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = seconds_since(t0);
  const bool ok = sent.get();
  // The context goes last, since serve_files uses it through a plain pointer while the runtime is
  // running.
  tx = fs::SessionSender();
  rt.shutdown();
  ctx.reset();
  if (!ok || !std::filesystem::exists(kept, ec)) return r;
  r.bytes_per_second = static_cast<double>(size) / secs;
  // Hashed after the clock was read, so checking does not lower the rate.
  r.identical = sha256_hex(kept) == source_sha;
  // Frees the memory the copy takes up on tmpfs.
  std::filesystem::remove(kept, ec);
  return r;
}

std::string mib_per_s(double bytes_per_second) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MiB/s", bytes_per_second / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 512;
  // Stops one short of the end because the number follows the flag. If the flag is repeated, the
  // last one wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
  const std::uint64_t size = mib << 20;

  // tmpfs, so the disk is not what is measured.
  char home_template[] = "/dev/shm/kestrune-receive-bench-XXXXXX";
  if (!::mkdtemp(home_template)) return 1;
  const std::filesystem::path home = home_template;
  ::setenv("KESTRUNE_HOME", home.c_str(), 1);
  // Asked for after KESTRUNE_HOME has been set, so code that reads the variable from here on sees
  // the temporary home.
  auto transfer = kestrune::app::files::transfer_dir();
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
  // The paced sender cannot pass its ceiling, so the smaller figure is the fair measure: with raw
  // 400, ceiling 200 and a file at 170 the ratio is 0.85 and not 0.43.
  const double yardstick = std::min(raw, fs::kMaxRate);
  std::printf("bare session messages: %s (pacer ceiling %s)\n", mib_per_s(raw).c_str(),
              mib_per_s(fs::kMaxRate).c_str());
  const ReceiveResult got = receive_rate(source, size, source_sha, dest, 0x108B);
  std::printf("file through the receive handler, %llu MiB: %s, %s\n", static_cast<unsigned long long>(mib),
              mib_per_s(got.bytes_per_second).c_str(), got.identical ? "SHA-256 equal" : "SHA-256 DIFFERS");
  // A copy that differs scores 0, so a fast but wrong transfer cannot meet the target. The other
  // test avoids dividing by zero when the raw run failed.
  const double ratio = got.identical && yardstick > 0 ? got.bytes_per_second / yardstick : 0;
  std::printf("%sfile through the host's receive handler vs bare session messages (at most the pacer ceiling): %.2fx as "
              "fast (target %.2fx) %s\n",
              kestrune::bench::kRatioPrefix, ratio, kTarget, ratio >= kTarget ? "met" : "NOT met");
  // The sender never goes past its ceiling; this one says how much of the bare session that leaves.
  const double bare_ratio = got.identical && raw > 0 ? got.bytes_per_second / raw : 0;
  std::printf("%sfile through the host's receive handler vs bare session messages, uncapped: %.2fx as fast\n",
              kestrune::bench::kRatioPrefix, bare_ratio);

  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // The exit code reports whether the bytes arrived intact; a missed speed target is only printed.
  return got.identical ? 0 : 1;
}
