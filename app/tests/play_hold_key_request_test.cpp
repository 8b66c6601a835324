// The viewer program's word that it skips to a key picture, through the hold
// task: one key frame request at the next fast tick, the same MediaNack [0]
// the loss check sends, and never two within a second, whichever of the two
// asked first.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include "app/play/hold/key_request.hpp"
#include "app/play/hold/media.hpp"
#include "support/hold_loop.hpp"

namespace kestrune::app::play::hold {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHost;
using testing::HoldLoop;
using Nacks = std::vector<std::vector<std::uint16_t>>;

std::size_t key_requests(const FakeHost& host) {
  std::size_t n = 0;
  for (const auto& v : host.nacks()) n += v == std::vector<std::uint16_t>{0};
  return n;
}

TEST_F(HoldLoop, TheViewerProgramsWantOfAKeyPictureReachesTheHostOnceASecond) {
  start();
  run_for(1100ms);
  EXPECT_EQ(key_requests(*host), 0u) << "nothing asked while nothing is wanted";

  key_wanted->store(true);
  run_for(25ms);  // one fast tick
  EXPECT_EQ(host->nacks(), (Nacks{{0}}));
  EXPECT_FALSE(key_wanted->load()) << "taken";

  // Wanted again at once: it waits for the second to pass, then goes.
  key_wanted->store(true);
  run_for(900ms);
  EXPECT_EQ(key_requests(*host), 1u);
  EXPECT_TRUE(key_wanted->load()) << "kept until it can be sent";
  run_for(150ms);
  EXPECT_EQ(key_requests(*host), 2u);
  EXPECT_FALSE(key_wanted->load());
}

TEST_F(HoldLoop, AWantInTheFirstSecondWaitsForIt) {
  start();
  key_wanted->store(true);
  run_for(900ms);
  EXPECT_EQ(key_requests(*host), 0u);
  run_for(150ms);
  EXPECT_EQ(key_requests(*host), 1u);
}

template <class F>
void run_now(asio::io_context& ctx, F f) {
  bool done = false;
  asio::co_spawn(ctx, std::move(f), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  for (;;) {
    ctx.restart();
    if (ctx.poll() == 0) break;
  }
  ASSERT_TRUE(done);
}

// One spacing for both askers: after the loss check's request the viewer's
// want waits a second, and after the viewer's the loss check's does.
TEST(ViewerKeyRequest, SharesTheSpacingOfTheLossChecksRequest) {
  asio::io_context ctx;
  core::runtime::ManualClock clock;
  FakeHost host;
  const MediaEnv env{&clock, clock.now(), true, nullptr, &host};
  MonoTime last = clock.now();
  std::atomic<bool> wanted{false};
  auto tick = [&] {
    run_now(ctx, [&]() -> asio::awaitable<void> { co_await viewer_key_request(env, &wanted, last); });
  };

  clock.advance(2s);
  last = clock.now();  // the loss check asked just now
  wanted = true;
  tick();
  EXPECT_EQ(key_requests(host), 0u);
  clock.advance(999ms);
  tick();
  EXPECT_EQ(key_requests(host), 0u);
  clock.advance(1ms);
  tick();
  EXPECT_EQ(key_requests(host), 1u);
  EXPECT_EQ(last, clock.now()) << "the loss check now waits a second too";

  // Without a want, or without a link, nothing goes.
  clock.advance(5s);
  tick();
  EXPECT_EQ(key_requests(host), 1u);
  wanted = true;
  const MediaEnv unlinked{&clock, clock.now(), true, nullptr, nullptr};
  run_now(ctx, [&]() -> asio::awaitable<void> { co_await viewer_key_request(unlinked, &wanted, last); });
  EXPECT_EQ(key_requests(host), 1u);
  EXPECT_TRUE(wanted.load());
  run_now(ctx, [&]() -> asio::awaitable<void> { co_await viewer_key_request(env, nullptr, last); });
  EXPECT_EQ(key_requests(host), 1u);
}

}  // namespace
}  // namespace kestrune::app::play::hold
