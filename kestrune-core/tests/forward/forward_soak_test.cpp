/*
 * Pushes 8 MiB each way through sixteen forwarded connections at once, over a simulated link with
 * loss, repeats and reordering, and checks that all of it arrives. Each application sends seeded
 * random bytes on one thread and reads on another, and the target does the same from its end. The
 * application has to close first, because the target reads until its stream ends. Meanwhile a
 * sampler compares bytes read on one side with bytes written on the other, to bound what the
 * forward holds. Digests, events and sampled peaks are checked once everything has closed.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/forward/channel.hpp"
#include "kestrune-core/forward/reliable_stream.hpp"
#include "forward_harness.hpp"

namespace kestrune::core::forward {
namespace {

using boost::asio::ip::tcp;
using service::wire::kStreamSegmentMaxBytes;
using testing::ForwardHarness;
using testing::HarnessOptions;
using testing::StreamCounters;
using testing::TargetServer;
using namespace std::chrono_literals;
using Ev = ForwardAccessEvent;

constexpr int kConnections = 16;
constexpr std::size_t kBytesEachWay = 8 * 1'048'576;
constexpr std::size_t kBlock = 65'536;

// Sends `total` seeded random bytes; answers their digest. Neither end
// shuts its sending side before it has all the other's bytes: a forward
// ends both directions at the first close.
crypto::Sha256Digest send_random(int fd, std::size_t total, std::uint64_t seed, bool& ok) {
  std::mt19937_64 rng(seed);
  crypto::Sha256 hash;
  Bytes block(kBlock);
  ok = true;
  for (std::size_t sent = 0; sent < total && ok; sent += block.size()) {
    // The last block shrinks to what is left, so sent stops at exactly total. 8 MiB is 128 blocks
    // of 65,536, with no short one.
    block.resize(std::min(kBlock, total - sent));
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    hash.update(block);
    ok = testing::write_all(fd, block);
  }
  return hash.finish();
}

struct Received {
  crypto::Sha256Digest digest{};
  std::size_t bytes = 0;
  // Set only when recv reports the end of the stream. It stays false when the limit stopped the
  // loop or an error did, a timeout included.
  bool clean_end = false;
};

// Reads up to `limit` bytes, or to the end.
Received receive_all(int fd, std::size_t limit = SIZE_MAX) {
  crypto::Sha256 hash;
  Received r;
  std::uint8_t buf[kBlock];
  while (r.bytes < limit) {
    // Never asks for more than the limit leaves, so any surplus stays in the socket for a later
    // call to find.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - r.bytes), 0);
    if (n > 0) {
      hash.update(ByteView(buf, static_cast<std::size_t>(n)));
      r.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    r.clean_end = n == 0;
    break;
  }
  r.digest = hash.finish();
  return r;
}

// Per direction and channel, at most: the reader's four queued chunks and
// the one it holds, the rest of a chunk in the pump, the send queue, a
// window in flight and a window waiting for the local writer.
constexpr std::uint64_t kHeldPerChannel = (kReaderQueueChunks + 2) * kReadChunkBytes + kForwardStream.send_buffer_limit +
                                          2ull * kForwardStream.window * kStreamSegmentMaxBytes;

TEST(ForwardSoak, SixteenConnectionsOfEightMiBEachWayOverALossyLinkArriveWhole) {
  std::mutex mu;  // guards target_results
  std::vector<std::pair<crypto::Sha256Digest, Received>> target_results;  // sent, received
  std::atomic<std::uint64_t> target_seed{1000};
  TargetServer target([&](tcp::socket& s) {
    testing::limit_io_time(s.native_handle(), 120s);
    // Seeds from 1000 up keep clear of the applications' 1 to 16, so no two senders share one.
    const std::uint64_t seed = target_seed++;
    crypto::Sha256Digest sent{};
    bool ok = false;
    // Sends on a thread of its own: both ends have 8 MiB to send, and if each wrote all of it
    // before reading, full buffers would block them both.
    std::thread sending([&] { sent = send_random(s.native_handle(), kBytesEachWay, seed, ok); });
    Received got = receive_all(s.native_handle());
    sending.join();
    // Done both ways: the target ends its side too, as a served connection does.
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    EXPECT_TRUE(ok);
    std::scoped_lock lock(mu);
    target_results.emplace_back(sent, got);
  });

  auto client_side = std::make_shared<StreamCounters>();
  auto host_side = std::make_shared<StreamCounters>();
  auto opens_running = std::make_shared<std::atomic<int>>(0);
  HarnessOptions options{.link = {.loss = 0.02, .duplicate = 0.005, .reorder = 0.01}, .seed = 7, .record = false};
  ForwardHarness h(options, [=, endpoint = target.endpoint()](std::string) -> runtime::Task<ConnectOutcome> {
    ++*opens_running;
    // Counts the task out when its frame is destroyed, whether it succeeded, failed to connect or
    // was dropped while waiting.
    struct Done {
      std::shared_ptr<std::atomic<int>> n;
      ~Done() { --*n; }
    } done{opens_running};
    auto connecting = testing::connect_to(endpoint);
    auto outcome = co_await std::move(connecting);
    if (!outcome) co_return outcome;
    co_return std::make_shared<testing::CountingStream>(std::move(outcome).value(), host_side);
  });
  h.start_ticking();

  // What sits inside the forward in each direction, sampled as it runs.
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> most_held_up{0}, most_held_down{0};
  std::thread sampler([&] {
    while (sampling) {
      // Reads are loaded before writes. Bytes written in between only shrink the difference, so a
      // sample can be too low but not too high; the comparison below keeps it from wrapping below
      // zero.
      const std::uint64_t up_read = client_side->read, down_read = host_side->read;
      const std::uint64_t up_written = host_side->written, down_written = client_side->written;
      most_held_up = std::max<std::uint64_t>(most_held_up, up_read > up_written ? up_read - up_written : 0);
      most_held_down = std::max<std::uint64_t>(most_held_down, down_read > down_written ? down_read - down_written : 0);
      std::this_thread::sleep_for(1ms);
    }
  });

  std::vector<tcp::socket> apps;
  for (int i = 0; i < kConnections; ++i) {
    apps.push_back(h.open_local("soak", client_side));
    testing::limit_io_time(apps.back().native_handle(), 120s);
  }
  std::vector<crypto::Sha256Digest> app_sent(kConnections);
  std::vector<Received> app_received(kConnections);
  // char and not bool: a vector of bool packs its elements into shared words, and threads writing
  // neighbours would race.
  std::vector<char> app_ok(kConnections, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      bool ok = false;
      app_sent[i] = send_random(apps[i].native_handle(), kBytesEachWay, static_cast<std::uint64_t>(i + 1), ok);
      app_ok[i] = ok;
    });
    // Stops by count, as the end of the stream cannot come yet: the target closes only after this
    // application has.
    threads.emplace_back([&, i] { app_received[i] = receive_all(apps[i].native_handle(), kBytesEachWay); });
  }
  for (auto& t : threads) t.join();
  // All is through both ways: each application ends, and sees the end after nothing more.
  for (auto& app : apps) {
    app.shutdown(tcp::socket::shutdown_send);
    const Received rest = receive_all(app.native_handle());
    EXPECT_TRUE(rest.clean_end);
    EXPECT_EQ(rest.bytes, 0u);
  }

  ASSERT_TRUE(testing::eventually([&] { return h.client_events().size() == 2 * kConnections &&
                                               h.host_events().size() == 2 * kConnections; },
                                  60s));
  // Every task of every channel ends: the streams they held are gone.
  EXPECT_TRUE(testing::eventually(
      [&] { return client_side->live == 0 && host_side->live == 0 && *opens_running == 0; }, 20s))
      << "streams alive: client " << client_side->live << ", host " << host_side->live;
  sampling = false;
  sampler.join();
  target.stop();

  std::vector<std::string> up_sent, up_got, down_sent, down_got;
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_TRUE(app_ok[i]);
    EXPECT_EQ(app_received[i].bytes, kBytesEachWay);
    up_sent.push_back(to_hex(app_sent[i]));
    down_got.push_back(to_hex(app_received[i].digest));
  }
  ASSERT_EQ(target_results.size(), static_cast<std::size_t>(kConnections));
  for (const auto& [sent, got] : target_results) {
    EXPECT_TRUE(got.clean_end);
    EXPECT_EQ(got.bytes, kBytesEachWay);
    down_sent.push_back(to_hex(sent));
    up_got.push_back(to_hex(got.digest));
  }
  // Accept order need not follow the order of opening, so digests are compared as sorted lists:
  // the same sixteen on both sides, in any pairing.
  for (auto* v : {&up_sent, &up_got, &down_sent, &down_got}) std::sort(v->begin(), v->end());
  EXPECT_EQ(up_sent, up_got);
  EXPECT_EQ(down_sent, down_got);

  for (const auto& events : {h.client_events(), h.host_events()}) {
    int opens = 0;
    for (const auto& e : events) {
      if (std::holds_alternative<Ev::Open>(e.value)) {
        ++opens;
      } else {
        // The expected event borrows this event's own id, so only the kind and the reason are
        // checked. std::get throws for any other kind, which fails the test too.
        EXPECT_EQ(e, (Ev{Ev::Close{std::string(kReasonClosed), std::get<Ev::Close>(e.value).id}}));
      }
    }
    EXPECT_EQ(opens, kConnections);
  }
  EXPECT_LE(most_held_up, kConnections * kHeldPerChannel);
  EXPECT_LE(most_held_down, kConnections * kHeldPerChannel);
  // The two bounds would also hold if nothing had been counted; this shows that the sampler saw
  // bytes.
  EXPECT_GT(most_held_up, 0u);
}

}  // namespace
}  // namespace kestrune::core::forward
