// A file sent over a sealed session between two nodes on 127.0.0.1 (the
// paced sender, the inbound table with its writer threads, the finish into
// a file on disk) beside the yardstick: the same kind of session carrying
// 1,200-byte data messages as fast as its queues allow. Prints the goodput,
// the same with 1 % of the chunks lost, and the memory the receive took.
// Then the same file pulled as a set through the part server and the
// viewer's hold-task file road (list of files, ClipGet, finish) against that
// direct send, and a set of 1000 small files pulled the same way.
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

#include <boost/asio/steady_timer.hpp>

#include "app/clipboard/offers.hpp"
#include "app/clipboard/pull_set.hpp"
#include "app/clipboard/serve_part.hpp"
#include "app/file_send/pacer.hpp"
#include "app/play/hold/files.hpp"
#include "app/play/hold/messages.hpp"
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

// Payload bytes only, so the raw rate does not include message or session overhead.
constexpr std::size_t kRawMessageBytes = 1200;
constexpr auto kRawRun = std::chrono::seconds(3);
constexpr double kTarget = 0.80;
// Compared with the memory growth of the run without loss; going over it changes the printed line
// and not the exit code.
constexpr double kMemoryLimitMiB = 64;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The resident set in bytes, from /proc.
std::uint64_t resident_bytes() {
  // The second number in statm is the resident pages, hence the first is read and dropped. 10,000
  // pages of 4,096 bytes make 40,960,000 bytes; if the file cannot be read the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident set every 5 ms until stopped; the largest seen.
class PeakWatch {
 public:
  // start_ is declared before peak_ and so is set first. The thread starts in the body, when the
  // members it reads already have their values.
  PeakWatch() : start_(resident_bytes()), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto now = resident_bytes();
        // After construction only this thread writes peak_, so the separate compare and store
        // cannot lose a larger value.
        if (now > peak_.load()) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Joins if stop was not called before, as on an early return; destroying a thread that is still
  // joinable would end the program.
  ~PeakWatch() { stop(); }
  void stop() {
    // May be called again: the second call finds nothing to join. After it returns, the peak no
    // longer changes.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double growth_mib() const {
    // Measured against the size at construction: from 100 MiB to a peak of 148 MiB gives 48.
    // Testing first keeps the unsigned subtraction from wrapping.
    return peak_.load() > start_ ? static_cast<double>(peak_.load() - start_) / (1024.0 * 1024.0) : 0.0;
  }

 private:
  std::uint64_t start_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Both ends of a transfer are compared through this digest, so two large files need not be held or
// read side by side.
std::string sha256_hex(const std::filesystem::path& p) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  // The stream turns false after the short last read, whose bytes have been hashed by then; an
  // exact multiple of 1 MiB ends with one empty read, which adds nothing.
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
    // Two digits with a leading zero, so a byte of 5 becomes 05 and the text has a fixed 64
    // characters.
    std::snprintf(two_digits, sizeof two_digits, "%02x", md[i]);
    hex += two_digits;
  }
  return hex;
}

// Patterned bytes, written a MiB at a time.
bool write_pattern(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  // done moves on by the piece just written, and an empty size writes nothing but still creates
  // the file.
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t n = std::min<std::uint64_t>(buf.size(), size - done);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t at = done + i;
      // The value depends only on the offset, so files of equal size have equal content.
      buf[i] = static_cast<char>((at * 131 + at / 977) & 0xff);
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  // A failed write leaves its mark on the stream, so one look after the loop covers the earlier
  // pieces too.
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
  // Referenced by the coroutines, so these locals must outlive them; the runtime is shut down
  // before they go.
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<bool> sending{true};
  auto read = [](std::shared_ptr<kestrune::core::connection::Session> s,
                 std::atomic<std::uint64_t>& count) -> asio::awaitable<void> {
    for (;;) {
      // An empty result means the session has ended, and the counting with it.
      auto p = co_await s->recv();
      if (!p) co_return;
      count.fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto produce = [](fs::SessionSender out, std::atomic<bool>& go) -> asio::awaitable<void> {
    std::uint32_t i = 0;
    while (go.load(std::memory_order_relaxed)) {
      two::Msg m{wire::FileBin{1, i++, Bytes(kRawMessageBytes, 0x5a)}};
      // The send is awaited, so the bounded queue holds the producer back to the pace at which the
      // pump empties it.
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
  // Read before the producer is told to stop, so the run-down is not counted.
  const std::uint64_t after = arrived.load();
  const double secs = seconds_since(t0);
  sending = false;
  // Gives the producer time to see the flag and leave, but no more than five seconds.
  done.wait_for(std::chrono::seconds(5));
  tx = fs::SessionSender();
  rt.shutdown();
  return static_cast<double>(after - before) * kRawMessageBytes / secs;
}

// A failed run leaves the rate at 0 and identical false; the memory figure is filled in even when
// the send fails after starting.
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
  // The receiving side takes over the table and records each outcome in seen, which the loop below
  // polls. drop is the share of chunks to lose, 0.01 being one in a hundred.
  auto [tx, seen] = pair->start({.drop = drop}, {}, std::move(table), dest);
  // Started once the two nodes are connected, so the memory for opening them is not counted as
  // growth.
  PeakWatch memory;
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = asio::co_spawn(asio::make_strand(runtime::executor(rt)),
                             fs::run_send({source.filename().string(), source, tx, size, nullptr, id}),
                             asio::use_future);
  // The sender being done does not mean the file is finished, so the loop below waits for the
  // receiver's word as well.
  sent.wait();
  std::filesystem::path finished;
  for (;;) {
    {
      // The receiver's side fills these maps from the runtime's threads. The inner scope lets go
      // of the lock before the sleep, so the receiver is not held up.
      std::scoped_lock lock(seen->mu);
      if (auto it = seen->finished.find(id); it != seen->finished.end()) finished = it->second;
      // Either outcome ends the wait; an entry in not_finished leaves the path empty, which the
      // check further down treats as failure.
      if (!finished.empty() || seen->not_finished.contains(id)) break;
    }
    if (seconds_since(t0) > 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = seconds_since(t0);
  // Stopped before the hashing, whose buffer would otherwise show up in the peak.
  memory.stop();
  r.memory_mib = memory.growth_mib();
  const bool ok = sent.get();
  tx = fs::SessionSender();
  rt.shutdown();
  // Without this check a run that timed out or failed would be given a rate.
  if (!ok || finished.empty()) return r;
  r.bytes_per_second = static_cast<double>(size) / secs;
  r.identical = sha256_hex(finished) == source_sha;
  std::error_code ec;
  // The run without loss and the one with loss use the same source name and folder, so the first
  // copy is cleared away.
  std::filesystem::remove(finished, ec);
  return r;
}

namespace clip = kestrune::app::clipboard;
namespace hold = kestrune::app::play::hold;

// Seconds a whole pull of `paths` as one offer takes over two nodes; 0 when it fails.
double pull_seconds(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& dest) {
  runtime::Runtime rt;
  auto pair = two::NodePair::open(rt);
  if (!pair) return 0;
  auto offer = clip::build_offer(paths, [](const std::filesystem::path&) { return true; });
  if (!offer) return 0;
  // Read now because the next statement but one moves the offer away.
  const std::uint64_t total = offer.value().total;
  auto store = std::make_shared<clip::OfferStore>();
  const std::uint32_t id = store->add(std::make_shared<const clip::Offer>(std::move(offer.value())));
  // One queue for each direction: htx carries what the offering node sends, vtx what the puller
  // sends back.
  auto [htx, hrx] = runtime::make_channel<two::Msg>(two::kQueueCapacity);
  auto [vtx, vrx] = runtime::make_channel<two::Msg>(two::kQueueCapacity);
  asio::co_spawn(runtime::executor(rt), two::pump(std::move(hrx), pair->sending(), {}), asio::detached);
  asio::co_spawn(runtime::executor(rt), two::pump(std::move(vrx), pair->receiving(), {}), asio::detached);
  // Carries the sender of the offering side's queue, so the parts it serves leave through the
  // first pump.
  clip::PartServe serve{store, htx, nullptr, std::nullopt, &rt};
  // The offering side: acknowledgements, resend requests and ClipGet from the puller.
  auto host = [](std::shared_ptr<kestrune::core::connection::Session> s, clip::PartServe serve,
                 runtime::Runtime* rt) -> asio::awaitable<void> {
    for (;;) {
      // One loop takes all that the puller sends, and anything that is not a known data message is
      // skipped.
      auto payload = co_await s->recv();
      if (!payload) co_return;
      auto decoded = wire::Message::decode(*payload);
      if (!decoded) continue;
      auto* data = std::get_if<wire::Message::Data>(&decoded->value);
      if (!data) continue;
      if (auto* a = std::get_if<wire::FileAck>(&data->msg)) {
        // Feeds the puller's acknowledgements to the paced sender that works on this queue.
        fs::on_ack(serve.queue, a->id, a->got, a->high, std::move(a->missing));
      } else if (auto* r = std::get_if<wire::FileResend>(&data->msg)) {
        // Runs as a task of its own, so the loop goes on reading acknowledgements while chunks are
        // sent again. The message's parts are moved or copied into the task, as the decoded
        // message is gone by the next round.
        runtime::spawn(runtime::executor(*rt),
                       [m = std::move(r->missing), q = serve.queue, x = r->id]() mutable -> runtime::Task<> {
                         (void)co_await fs::on_resend(std::move(m), q, x);
                       });
      } else if (auto* g = std::get_if<wire::ClipGet>(&data->msg)) {
        // Names the offer, the entry in it and the transfer number the puller chose for the part.
        clip::serve_part_request(serve, g->clip, g->index, g->xfer);
      }
    }
  };
  // The pulling side: the hold task's hand-over and its fast tick.
  hold::HoldFiles road;
  // The road answers through the same queue the pull sends its requests on.
  road.queue = vtx;
  road.runtime = &rt;
  hold::HoldApp app;
  // road, app and stop are used by reference in the coroutines below, so they have to live until
  // the runtime has stopped.
  std::atomic<bool> stop{false};
  // Reader and tick on one strand, as the hold task's one loop: the road is never touched at once.
  auto viewer = [](std::shared_ptr<kestrune::core::connection::Session> s, hold::HoldFiles& road,
                   const hold::HoldApp& app) -> asio::awaitable<void> {
    // Points at the caller's road, so what the reader changes there is what the ticker sees.
    hold::MessageEnv env{.app = &app, .session_id = 1, .files = &road};
    for (;;) {
      auto payload = co_await s->recv();
      if (!payload) co_return;
      auto decoded = wire::Message::decode(*payload);
      if (!decoded) continue;
      if (auto* data = std::get_if<wire::Message::Data>(&decoded->value)) hold::handle_data(env, std::move(data->msg));
    }
  };
  auto ticker = [](hold::HoldFiles& road, std::atomic<bool>& stop) -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!stop.load()) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::use_awaitable);
      // Sends on the acknowledgements the road has been holding back, every 20 ms, even when no
      // new message comes in to prompt it.
      hold::flush_held_acks(road);
    }
  };
  // The coroutine gets its own copy of serve, so clearing the sender in this scope later does not
  // touch it.
  asio::co_spawn(asio::make_strand(runtime::executor(rt)), host(pair->sending(), serve, &rt), asio::detached);
  auto strand = asio::make_strand(runtime::executor(rt));
  asio::co_spawn(strand, viewer(pair->receiving(), road, app), asio::detached);
  // Only the ticker gives a future, since it is ended by the flag; the reader runs until its
  // session ends.
  auto viewer_done = asio::co_spawn(strand, ticker(road, stop), asio::use_future);
  clip::PullContext ctx;
  ctx.queue = vtx;
  // The number the store gave the offer, by which the offering node finds it again.
  ctx.clip = id;
  ctx.total = total;
  const auto t0 = std::chrono::steady_clock::now();
  auto pulled = asio::co_spawn(
      runtime::executor(rt),
      [&]() -> asio::awaitable<std::optional<clip::PullResult>> {
        // The lambda refers to locals of this function, which works because pulled.get() below
        // holds the function here until the pull is over.
        co_return co_await clip::pull_to_folder(dest, dest, ctx);
      },
      asio::use_future);
  // Waits for the pull and rethrows what it threw; the star takes the result out of the optional,
  // which the lambda fills whenever it returns.
  auto result = std::move(*pulled.get());
  const double secs = seconds_since(t0);
  // The ticker is ended first, since it works on the road that is taken apart next; it sees the
  // flag at its next tick. Then the senders are released and the runtime stops.
  stop = true;
  viewer_done.wait_for(std::chrono::seconds(5));
  ctx.queue = fs::SessionSender();
  road.queue.reset();
  serve.queue = fs::SessionSender();
  rt.shutdown();
  if (!result) {
    std::fprintf(stderr, "pull failed: %s\n", result.error().c_str());
    // 0 cannot be mistaken for a time, and the callers test for more than 0 before dividing.
    return 0;
  }
  return secs;
}

std::string mib_per_s(double bytes_per_second) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MiB/s", bytes_per_second / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  // The bound leaves room for the value after the flag, so a lone --mib at the end is ignored.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
  const std::uint64_t size = mib << 20;

  char home_template[] = "/tmp/kestrune-file-bench-XXXXXX";
  // Fills in the template, so each run works in a folder of its own.
  if (!::mkdtemp(home_template)) return 1;
  const std::filesystem::path home = home_template;
  ::setenv("KESTRUNE_HOME", home.c_str(), 1);
  // Comes after KESTRUNE_HOME is set, so that code reading the variable finds the temporary home
  // and not the user's.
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
  // Hashed once; the direct sends and the set pull are all checked against this.
  const std::string source_sha = sha256_hex(source);

  const double raw = raw_session_rate();
  const double ceiling = fs::kMaxRate;
  // The sender is held to the ceiling however fast the session is, so a raw rate above it would
  // make the target unfair.
  const double yardstick = std::min(raw, ceiling);
  std::printf("raw session messages: %s (%.0f bytes/s)\n", mib_per_s(raw).c_str(), raw);
  std::printf("pacer ceiling: %s (%.0f bytes/s)\n", mib_per_s(ceiling).c_str(), ceiling);

  // The two sends use different transfer numbers, by which the outcome is looked up.
  const SendResult clean = file_send_rate(source, size, source_sha, dest, 0, 0x4B1D);
  std::printf("file send, %llu MiB: %s, %s\n", static_cast<unsigned long long>(mib),
              mib_per_s(clean.bytes_per_second).c_str(), clean.identical ? "SHA-256 equal" : "SHA-256 DIFFERS");
  const SendResult lossy = file_send_rate(source, size, source_sha, dest, 0.01, 0x4B1E);
  std::printf("file send with 1%% loss, %llu MiB: %s, %s\n", static_cast<unsigned long long>(mib),
              mib_per_s(lossy.bytes_per_second).c_str(), lossy.identical ? "SHA-256 equal" : "SHA-256 DIFFERS");

  // Zero when the copy differs or the raw run failed, so neither can count as met. 170 MiB/s
  // against a yardstick of 200 gives 0.85.
  const double ratio = clean.identical && yardstick > 0 ? clean.bytes_per_second / yardstick : 0;
  std::printf("%sfile send over the session vs raw session messages: %.2fx as fast (target %.2fx) %s\n",
              kestrune::bench::kRatioPrefix, ratio, kTarget, ratio >= kTarget ? "met" : "NOT met");
  const double lossy_ratio = lossy.identical && yardstick > 0 ? lossy.bytes_per_second / yardstick : 0;
  std::printf("%sfile send with 1%% loss vs raw session messages: %.2fx as fast\n", kestrune::bench::kRatioPrefix,
              lossy_ratio);
  // Only the default size gets the short form; 2048 prints as 2048 MiB.
  const std::string size_text = mib == 1024 ? std::string("1 GiB") : std::to_string(mib) + " MiB";
  std::printf("file receive memory: %.0f MiB for %s (limit %.0f MiB)%s\n", clean.memory_mib, size_text.c_str(),
              kMemoryLimitMiB, clean.memory_mib <= kMemoryLimitMiB ? "" : " NOT met");

  // The same file pulled as a set of one, against the direct send above.
  const std::filesystem::path pull_dest = home / "pulled";
  std::filesystem::create_directories(pull_dest);
  const double pull_secs = pull_seconds({source}, pull_dest);
  // The hash is taken only if the pull succeeded, as there may be no file to read otherwise.
  const bool pulled_same = pull_secs > 0 && sha256_hex(pull_dest / source.filename()) == source_sha;
  const double pull_rate = pulled_same ? static_cast<double>(size) / pull_secs : 0;
  std::printf("set pull, %s: %s, %s\n", size_text.c_str(), mib_per_s(pull_rate).c_str(),
              pulled_same ? "SHA-256 equal" : "SHA-256 DIFFERS");
  // Set against the direct send and not the raw session, so it shows what the set machinery costs
  // on top: 180 MiB/s against 200 gives 0.90, just enough.
  const double pull_ratio = clean.identical && clean.bytes_per_second > 0 ? pull_rate / clean.bytes_per_second : 0;
  std::printf("%sset pull of %s vs direct file send: %.2fx as fast (target 0.90x) %s\n", kestrune::bench::kRatioPrefix,
              size_text.c_str(), pull_ratio, pull_ratio >= 0.90 ? "met" : "NOT met");
  std::error_code ec;
  // Cleared so that the small files start in an empty folder, which is made again below.
  std::filesystem::remove_all(pull_dest, ec);

  // 1000 files of 4 KiB as one set (each a top-level entry: a folder would be the 1001st).
  const std::filesystem::path small = *transfer / "small-set";
  std::filesystem::create_directories(small);
  std::vector<std::filesystem::path> small_files;
  for (int i = 0; i < 1000; ++i) {
    small_files.push_back(small / ("f" + std::to_string(i) + ".bin"));
    // The files share their content, as the pattern depends on the offset alone; only the names
    // differ.
    if (!write_pattern(small_files.back(), 4096)) return 1;
  }
  std::filesystem::create_directories(pull_dest);
  const double small_secs = pull_seconds(small_files, pull_dest);
  // For example, 12.5 s for the whole set gives 80 files/s; a failed pull gives 0 and misses the
  // target.
  const double files_per_s = small_secs > 0 ? 1000.0 / small_secs : 0;
  std::printf("small files pull: %.0f files/s (target 50) %s\n", files_per_s, files_per_s >= 50 ? "met" : "NOT met");

  std::filesystem::remove_all(home, ec);
  // Success means that both sends and the single pull matched the source and the small set came
  // through. Missed speed or memory targets are printed only.
  return clean.identical && lossy.identical && pulled_same && small_secs > 0 ? 0 : 1;
}
