// The start-up guard with real children (sleep) and files in a test folder:
// the order of the clean-up, a single shutdown, disarming, and the relays.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/process/owned_child.hpp"
#include "app/viewer/startup_guard.hpp"
#include "common/testing/proc.hpp"
#include "support/env.hpp"

namespace kestrune::app::play::startup {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The sleep of 1000 s outlasts the 10 s waits below, so a pid that vanishes was ended by the code
// under test and did not run out by itself.
platform::ChildRecord sleeper() {
  platform::SpawnSpec s;
  s.program = "sleep";
  s.args = {"1000"};
  s.input = platform::Stdio::Pipe;
  auto child = process::spawn_owned(s);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// Not even a zombie.
bool gone(std::uint32_t pid) { return !kestrune::testing::proc_stat(static_cast<int>(pid)); }

// Runs the join on the runtime's executor and blocks this thread on the future for at most the
// limit. True says that the join finished, not how: the future is never asked for its result.
bool join_within(JoinHandle& handle, std::chrono::milliseconds limit = 10000ms) {
  auto done = boost::asio::co_spawn(core::runtime::executor(), handle.join(), boost::asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

TEST(StartupGuardTest, ShutdownReapsEveryChildBeforeAnyFileGoes) {
  const auto dir = testing::test_dir();
  StartupGuard guard({}, std::nullopt);
  auto renderer = sleeper();
  auto fallback = sleeper();
  // The pids are read now because the records are moved into the guard below, and the checks need
  // them after the children are gone.
  const auto renderer_pid = renderer.process->id();
  const auto fallback_pid = fallback.process->id();
  guard.put_child(kRendererSlot, std::move(renderer));
  guard.put_child(kFallbackSlot, std::move(fallback));
  const auto sdp = dir / "video-1.sdp";
  const auto other = dir / "video-2.sdp";
  testing::put(sdp, "v=0");
  testing::put(other, "v=0");
  // A path that was never created goes in first: the clean-up has to get past it and still delete
  // the two real files behind it.
  guard.temp_files()->push(dir / "missing.sdp");
  guard.temp_files()->push(sdp);
  guard.temp_files()->push(other);

  // Watches the two from the side: a file never goes while a child is there.
  std::atomic<bool> stop{false};
  std::atomic<bool> out_of_order{false};
  std::thread watcher([&] {
    while (!stop) {
      // Files first: a child seen after a file went was there when it went.
      const bool files = stdfs::exists(sdp) && stdfs::exists(other);
      // One live child is enough here, and one missing file is enough above: with the renderer
      // reaped, the fallback alive and video-1.sdp gone, children is true and files is false,
      // which sets the flag for good.
      const bool children = !gone(renderer_pid) || !gone(fallback_pid);
      if (children && !files) out_of_order = true;
    }
  });
  auto cleanup = guard.shutdown();
  ASSERT_TRUE(cleanup.has_value());
  // Checked before the join: the guard is disarmed and its slot is empty as soon as shutdown()
  // returns, while the clean-up may still be running.
  EXPECT_FALSE(guard.armed());
  EXPECT_FALSE(guard.holds_child(kRendererSlot));
  ASSERT_TRUE(join_within(*cleanup));
  // Set only after the clean-up was joined, so the watcher looks on during the whole of it.
  stop = true;
  watcher.join();
  EXPECT_FALSE(out_of_order);
  EXPECT_TRUE(gone(renderer_pid));
  EXPECT_TRUE(gone(fallback_pid));
  EXPECT_FALSE(stdfs::exists(sdp));
  EXPECT_FALSE(stdfs::exists(other));
  EXPECT_TRUE(guard.temp_files()->take().empty());
}

TEST(StartupGuardTest, ASecondShutdownAndTheDropDoNothing) {
  const auto dir = testing::test_dir();
  auto guard = std::make_unique<StartupGuard>(shell::AppHandle{}, std::nullopt);
  auto first = guard->shutdown();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(join_within(*first));
  // The first call gave a handle even with no child, file or relay to clean up; the second gives
  // none.
  EXPECT_FALSE(guard->shutdown().has_value());
  // Pushed after the shutdown: nobody deletes it.
  const auto late = dir / "late.sdp";
  testing::put(late, "v=0");
  // Held apart from the guard, so the list can still be read once the guard is destroyed.
  auto files = guard->temp_files();
  files->push(late);
  guard.reset();
  EXPECT_TRUE(stdfs::exists(late));
  // The entry is still listed, so the drop did not even take the list, let alone delete from it.
  EXPECT_EQ(files->take().size(), 1u);
}

TEST(StartupGuardTest, ADisarmedGuardChangesNothing) {
  const auto dir = testing::test_dir();
  const auto sdp = dir / "video.sdp";
  testing::put(sdp, "v=0");
  std::optional<platform::ChildRecord> kept;
  std::uint32_t pid = 0;
  {
    StartupGuard guard({}, std::nullopt);
    guard.put_child(kRendererSlot, sleeper());
    guard.temp_files()->push(sdp);
    guard.disarm();
    EXPECT_FALSE(guard.shutdown().has_value());
    // Taken out before the guard's scope ends, so the test holds the process itself and can look
    // for it after the destructor ran.
    kept = guard.take_child(kRendererSlot);
    pid = kept->process->id();
  }
  EXPECT_TRUE(stdfs::exists(sdp));
  EXPECT_FALSE(gone(pid));
  process::OwnedChild end(std::move(*kept));
}

TEST(StartupGuardTest, AReplacedChildIsEndedAndADroppedGuardStillCleansUp) {
  const auto dir = testing::test_dir();
  const auto sdp = dir / "video.sdp";
  testing::put(sdp, "v=0");
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  {
    StartupGuard guard({}, std::nullopt);
    auto a = sleeper();
    first = a.process->id();
    guard.put_child(kFallbackSlot, std::move(a));
    auto b = sleeper();
    second = b.process->id();
    // The same slot again: the check right below does not wait, so the first child must be ended
    // and reaped by the time put_child returns.
    guard.put_child(kFallbackSlot, std::move(b));
    EXPECT_TRUE(gone(first));
    guard.temp_files()->push(sdp);
  }
  // The drop leaves the clean-up running: it ends on its own.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // There is no handle to join after a drop, so this polls until both the file and the child are
  // gone. The deadline only ends the loop; the two checks after it decide the result.
  while ((stdfs::exists(sdp) || !gone(second)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone(second));
  EXPECT_FALSE(stdfs::exists(sdp));
}

}  // namespace
}  // namespace kestrune::app::play::startup

namespace kestrune::app::play::startup {
namespace {

// Turns a failed open into an empty optional that the test can assert on. The task set is taken by
// reference and must live until this coroutine ends, which the caller ensures by blocking on the
// future.
core::runtime::Task<std::optional<viewer::RelayPorts>> relay_in(viewer::TaskSet& tasks) {
  auto r = co_await viewer::local_listener(tasks, true);
  if (!r) co_return std::nullopt;
  co_return std::move(r).value();
}

// Whether a TCP connection to 127.0.0.1 at the port is accepted.
bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

TEST(StartupGuardTest, TheRelaysGoFirstAtShutdown) {
  RelayGroup group;
  group.tasks = std::make_unique<viewer::TaskSet>();
  auto video = boost::asio::co_spawn(core::runtime::executor(), relay_in(*group.tasks), boost::asio::use_future).get();
  ASSERT_TRUE(video.has_value());
  group.video = video->sender;
  // Shows that the relay was up before the shutdown, so the closed channel seen later is the
  // shutdown's doing.
  ASSERT_TRUE(accepts(video->ws_port));
  auto subscriber = video->sender.subscribe();
  // Drops the test's own sender. A copy left here would keep the channel open, and the receive
  // below would run into its time limit.
  video.reset();
  StartupGuard guard({}, std::move(group));
  auto cleanup = guard.shutdown();
  ASSERT_TRUE(cleanup.has_value());
  // Every sender goes with the relays' tasks: the channel closes.
  auto next = boost::asio::co_spawn(core::runtime::executor(), subscriber.receive(), boost::asio::use_future);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<core::runtime::BroadcastClosed>(next.get()));
  EXPECT_TRUE(join_within(*cleanup));
}

}  // namespace
}  // namespace kestrune::app::play::startup
