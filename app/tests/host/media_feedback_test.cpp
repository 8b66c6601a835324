/*
 * Checks what the host does with two kinds of client feedback: lists of lost video packets and
 * sound meant to be played on the host. The loss tests drive a MediaNackEntry through NackRig,
 * whose manual clock, shared cells and channel receivers let a test set the time and read back the
 * key-frame flag, the queued restreams and the forwarded lists. The sound tests give SoundEntry a
 * starter function and a session registry, then check when a player is started, kept, dropped or
 * started anew.
 */
#include "app/host/media_feedback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "kestrune-capture/capture/capture_handle.hpp"
#include "platform/descriptor.hpp"
#include "platform/signals.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::host {
namespace {

using namespace std::chrono_literals;

// Builds a handle with no capture behind it: the thread's body is empty and returns at once, so
// nothing there takes the key-frame flag before the test looks.
CaptureHandle idle_native_handle() {
  capture::CaptureConfig config;
  config.bitrate_kbps = 1000;
  auto [tx, rx] = capture::make_init_report();
  (void)tx;
  return CaptureHandle(CaptureHandle::Local{
      capture::CaptureHandle(capture::initial_cells(config), std::thread([] {}), std::move(rx))});
}

// The entry keeps a pointer to this rig's clock, so the rig has to stay where it was built. The
// clock is the first member and is therefore destroyed last, after the entry.
struct NackRig {
  platform::sim::ManualClock clock;
  std::shared_ptr<HandleCell> capture = std::make_shared<HandleCell>();
  std::shared_ptr<StreamRequestCell> request = std::make_shared<StreamRequestCell>();
  std::shared_ptr<MediaNackCell> nack_cell = std::make_shared<MediaNackCell>();
  RestreamReceiver restreams;
  core::runtime::Receiver<std::vector<std::uint16_t>> forwarded;
  std::optional<MediaNackEntry> entry;

  explicit NackRig(wire::StreamReq current) {
    capture->handle.emplace(idle_native_handle());
    request->set(std::move(current));
    auto [rtx, rrx] = core::runtime::make_channel<wire::StreamReq>(kRestreamQueueCapacity);
    restreams = std::move(rrx);
    auto [ntx, nrx] = core::runtime::make_unbounded_channel<std::vector<std::uint16_t>>();
    forwarded = std::move(nrx);
    nack_cell->set(std::move(ntx));
    entry.emplace(MediaNackParts{
        .capture = capture, .request = request, .restream = std::move(rtx), .media_nack_sender = nack_cell, .clock = &clock});
  }
  // Whether a key frame was asked for since the last look (the run takes the flag so).
  bool idr_taken() {
    // Swapping in false clears the flag as it is read, so one step of a test cannot see the
    // request of the step before.
    auto& local = std::get<CaptureHandle::Local>(capture->handle->value);
    return local.handle.cells.control->idr.swap(false);
  }
  std::size_t restreams_queued() {
    // Counting empties the queue, which also frees its slots for later restreams.
    std::size_t n = 0;
    while (restreams.try_receive()) ++n;
    return n;
  }
  std::optional<std::vector<std::uint16_t>> next_forwarded() { return forwarded.try_receive(); }
};

TEST(MediaNackEntryTest, KeyFrameRequestRestreamsAtMostEveryOneAndAHalfSeconds) {
  NackRig rig{wire::StreamReq{}};
  const struct {
    std::chrono::milliseconds at;  // after the first request
    std::size_t restreams;
  } steps[] = {{0ms, 1}, {1000ms, 0}, {1600ms, 1}};
  std::chrono::milliseconds now{0};
  for (const auto& step : steps) {
    // The table holds times since the start while advance takes a step, so the clock moves by 0,
    // 1000 and 600 ms.
    rig.clock.advance(step.at - now);
    now = step.at;
    // At 1000 ms the last restream is too recent, at 1600 ms it is not. The refused try does not
    // restart the wait, or the third request would come just 600 ms after it and be refused too.
    rig.entry->on_media_nack({0});
    EXPECT_TRUE(rig.idr_taken()) << step.at.count();
    EXPECT_EQ(rig.restreams_queued(), step.restreams) << step.at.count();
    EXPECT_EQ(rig.next_forwarded(), std::vector<std::uint16_t>{0}) << step.at.count();
  }
}

TEST(MediaNackEntryTest, KeyFrameWithoutRestreamOutsideNormalRecovery) {
  wire::StreamReq short_gop;
  short_gop.loss_recovery = core::pipeline::GopMode::short_gop;
  wire::StreamReq intra;
  intra.loss_recovery = core::pipeline::GopMode::intra_refresh;
  wire::StreamReq game;
  game.game_mode = true;
  // A new rig per request keeps the flag and the restream spacing of one round out of the next.
  for (const auto& req : {short_gop, intra, game}) {
    NackRig rig{req};
    rig.entry->on_media_nack({0});
    EXPECT_TRUE(rig.idr_taken());
    EXPECT_EQ(rig.restreams_queued(), 0u);
  }
}

TEST(MediaNackEntryTest, PlainLossNeverAsksForAKeyFrame) {
  NackRig rig{wire::StreamReq{}};
  rig.entry->on_media_nack({17, 18});
  EXPECT_FALSE(rig.idr_taken());
  EXPECT_EQ(rig.restreams_queued(), 0u);
  EXPECT_EQ(rig.next_forwarded(), (std::vector<std::uint16_t>{17, 18}));
}

TEST(MediaNackEntryTest, FullRestreamQueueAndMissingForwarderAreQuiet) {
  NackRig rig{wire::StreamReq{}};
  // Fill the restream queue: the key-frame restream is dropped, the time stays.
  rig.entry->on_media_nack({0});
  // The first request and three of these fill four slots, and the one at 8 s finds no room. Steps
  // of 2 s rule out the spacing as the reason.
  for (int i = 0; i < 4; ++i) {
    rig.clock.advance(2s);
    rig.entry->on_media_nack({0});
  }
  EXPECT_EQ(rig.restreams_queued(), 4u);
  rig.entry->on_media_nack({0});  // not queued last time, so the spacing does not hold it
  EXPECT_EQ(rig.restreams_queued(), 1u);
  std::size_t lists = 0;
  while (rig.next_forwarded()) ++lists;
  EXPECT_EQ(lists, 6u);
  // No forwarder: the list is dropped.
  rig.nack_cell->set(std::nullopt);
  rig.entry->on_media_nack({5});
  EXPECT_FALSE(rig.next_forwarded());
}

// ---- sound ----

std::shared_ptr<SessionRegistry> registry_with(std::uint64_t sid, bool view_only) {
  auto r = std::make_shared<SessionRegistry>();
  r->insert(sid, new_registry_entry("peer", 0, view_only, false));
  return r;
}

// A player that writes what it is fed into a file.
std::optional<process::AudioChild> file_player(const std::filesystem::path& out) {
  process::PipedSpec spec{.program = "/bin/sh", .args = {"-c", "cat > '" + out.string() + "'"}};
  auto started = process::spawn_piped(spec, true);
  if (!started) return std::nullopt;
  process::OwnedChild child = std::move(started).value();
  // The input is taken out before the child is moved, so AudioChild holds the two apart and the
  // pipe can close while the process plays the rest.
  platform::OwnedFd input = std::move(child.get().input);
  return process::AudioChild{std::move(child), std::move(input)};
}

// A file that does not exist yet reads as empty, so polling may start before the shell has created
// it.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SoundEntryTest, PlaysWhileTheSessionMayControl) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrune-sound-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "played.raw";
  int starts = 0;
  SoundEntry sound(registry_with(7, false), 7, [&] {
    ++starts;
    return file_player(out);
  });
  sound.on_message(wire::Audio{Bytes{1, 2, 3, 4}});
  sound.on_message(wire::Audio{Bytes{5, 6}});
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(sound.playing());
  sound.on_message(wire::AudioEnd{});
  EXPECT_FALSE(sound.playing());
  // The player ends on its own once its input closed, having played it all.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (read_file(out).size() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(read_file(out), std::string("\x01\x02\x03\x04\x05\x06", 6));
  std::filesystem::remove_all(dir);
}

TEST(SoundEntryTest, ViewOnlySessionEndsThePlayerAndPlaysNothing) {
  auto registry = registry_with(7, false);
  int starts = 0;
  // Keeps the read end open outside the starter; with it closed, a write would fail and the player
  // could be lost for a reason other than the view-only change.
  std::optional<platform::PipeEnds> pipe;
  SoundEntry sound(registry, 7, [&]() -> std::optional<process::AudioChild> {
    ++starts;
    auto p = platform::make_pipe();
    if (!p) return std::nullopt;
    pipe.emplace(std::move(p).value());
    return process::AudioChild{process::OwnedChild{}, std::move(pipe->write)};
  });
  sound.on_audio(Bytes{1, 2});
  ASSERT_TRUE(sound.playing());
  registry->set_view_only(7, true);
  sound.on_audio(Bytes{3, 4});
  EXPECT_FALSE(sound.playing());
  EXPECT_EQ(starts, 1);
  // No session entry at all counts the same.
  SoundEntry gone(std::make_shared<SessionRegistry>(), 9, [&]() -> std::optional<process::AudioChild> {
    ++starts;
    return std::nullopt;
  });
  gone.on_audio(Bytes{1});
  // Still 1 from the first entry: without a session the starter is not called.
  EXPECT_EQ(starts, 1);
}

TEST(SoundEntryTest, WriteErrorReleasesAndTheNextAudioStartsAnew) {
  // Writing to a pipe with no reader raises SIGPIPE, which by default ends the process; once
  // ignored, the write returns an error the entry can act on.
  platform::ignore_sigpipe();
  int starts = 0;
  SoundEntry sound(registry_with(7, false), 7, [&]() -> std::optional<process::AudioChild> {
    ++starts;
    auto p = platform::make_pipe();
    if (!p) return std::nullopt;
    p.value().read.reset();  // the player went away
    return process::AudioChild{process::OwnedChild{}, std::move(p.value().write)};
  });
  sound.on_audio(Bytes{1, 2});
  EXPECT_FALSE(sound.playing());
  sound.on_audio(Bytes{3});
  // One start per message: the failed write dropped the first player, so the next audio needed
  // another.
  EXPECT_EQ(starts, 2);
  // A player that cannot start leaves the host silent.
  SoundEntry none(registry_with(8, false), 8, [] { return std::optional<process::AudioChild>{}; });
  none.on_audio(Bytes{1});
  EXPECT_FALSE(none.playing());
}

}  // namespace
}  // namespace kestrune::app::host
