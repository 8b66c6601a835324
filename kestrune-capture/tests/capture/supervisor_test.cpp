// The supervisor and both frame loops on simulated displays, windows and
// encoder, on the manual clock: each run goes on this thread until the test
// (through the sleeper's pauses or the build hook) ends it.

#include <gtest/gtest.h>

#include "kestrune-capture/capture/pipeline.hpp"
#include "kestrune-capture/frame/frame_emission.hpp"
#include "kestrune-capture/frame/frame_schedule.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/capture_window.hpp"
#include "support/sim_encoder.hpp"

namespace kestrune::capture {
namespace {

namespace pc = platform::capture;
namespace ps = platform::sim;
using testing::EncoderRig;
using testing::SimCapture;
using testing::output_at;

// Checks frame pacing, build sizes, the supervisor, both frame loops, the window list and pointer,
// the start handler and the codec probe. Most tests fill a RunRig: they queue images or failures
// and set hooks, then call run(), which drives the pipeline on the calling thread until the stop
// cell is set or the run ends itself. The sleeper's pause callback is where a test steps in during
// a run, changing displays, windows or control cells between ticks. Results are read afterwards
// from the cells and the simulated encoder's journal. The start handler's tests use a real thread
// instead, with a sleeper that takes real time where the run has to last.
constexpr std::size_t kMaxPauses = 2000;

// Everything one simulated run needs. The configuration and after_build must be set before run(),
// which reads them on entry; on_tick is looked up again at each pause. The deps point into this
// object, so it has to stay in place while a pipeline uses them.
struct RunRig {
  SimCapture cap;
  EncoderRig enc;
  ps::SimCaptureThreadSystem thread;
  ps::SimWindowSystem windows;
  std::map<std::string, std::string> env;
  CaptureConfig config = [] {
    CaptureConfig c;
    c.dest = "rtp://127.0.0.1:5004";
    c.fps = 60;
    c.bitrate_kbps = 8000;
    return c;
  }();
  std::function<void()> after_build;
  // Stops the run once this many pictures were encoded.
  std::size_t stop_after_pictures = 5;
  // Called at every pause of the loop with the number of pictures so far.
  std::function<void(std::size_t pictures)> on_tick;
  // Empty until run() fills it, before the pipeline starts, so the hooks may use it. It stays
  // filled afterwards for the checks.
  std::optional<CaptureCells> cells;

  RunRig() {
    // Two outputs of different sizes side by side, 64 × 36 and 32 × 20, so that a switch also
    // changes the picture size.
    cap.system.set_outputs({ps::SimOutput{output_at("DISPLAY1", 0, 0, 64, 36)},
                            ps::SimOutput{output_at("DISPLAY2", 64, 0, 32, 20)}});
  }

  std::size_t pictures() const { return enc.runtime.journal().pictures.size(); }

  PipelineDeps deps() {
    PipelineDeps d;
    d.capture = cap.deps();
    d.windows.windows = &windows;
    // Window capture shares the sleeper and clock of display capture, so the one pause callback
    // drives both loops.
    d.windows.sleeper = &cap.sleeper;
    d.windows.clock = &cap.clock;
    d.encoder = enc.deps();
    d.capture_device = [this] { return enc.capture->pair(); };
    d.thread = &thread;
    // Tells an unset variable from one with a value, which the scheduler switch test depends on.
    d.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    d.after_build = after_build;
    return d;
  }

  // Runs the supervisor here; answers the init report.
  std::optional<InitReport> run() {
    cells = initial_cells(config);
    auto [sender, receiver] = make_init_report();
    // on_tick runs before the stop check, so it also sees the picture count that ends the run.
    cap.sleeper.on_pause = [this](std::size_t pause) {
      const std::size_t n = pictures();
      if (on_tick) on_tick(n);
      // The pause limit ends a run whose pictures never reach the target, which would otherwise
      // hang the test, as the loop runs on this thread.
      if (n >= stop_after_pictures || pause > kMaxPauses) cells->stop->store(true);
    };
    CapturePipeline::run(config, *cells, std::move(sender), deps());
    // A wait of zero is enough: the run is over, so the report has either been sent already or
    // will not come.
    return receiver.wait_for(std::chrono::milliseconds(0));
  }

};

// Real time passes in each pause, so a run on its own thread idles instead of spinning.
struct SlowSleeper final : platform::Sleeper {
  explicit SlowSleeper(std::chrono::milliseconds p = std::chrono::milliseconds(20)) : pause(p) {}
  // The requested time is ignored. Each call lasts the fixed pause, however far off the due time
  // is.
  void sleep_until(platform::MonoTime) override { std::this_thread::sleep_for(pause); }
  std::chrono::milliseconds pause;
};

// A successful acquire whose image is filled with one value; the other fields keep their defaults.
// Tests that need a lost duplication set the status themselves.
ps::SimAcquire frame_of(std::uint32_t fill) {
  ps::SimAcquire a;
  a.fill = fill;
  return a;
}

TEST(FrameSchedule, PacesAndRestartsWhenFarBehind) {
  const platform::MonoTime t0{std::chrono::seconds(100)};
  auto s = frame::FrameSchedule::start(60, t0);
  // 1,000,000,000 / 60 is 16,666,666.67, cut to whole nanoseconds.
  EXPECT_EQ(s.interval_ns, 16'666'666);
  EXPECT_EQ(frame::FrameSchedule::start(0, t0).interval_ns, 1'000'000'000);  // fps 0 runs at 1
  const std::int64_t first = s.next_tick(t0);
  EXPECT_EQ(first, frame::FrameSchedule::nanos(t0));
  // On time: the next frame is due one interval later, the wait bounded by it.
  const std::int64_t second = s.next_tick(t0);
  EXPECT_EQ(second, first + 16'666'666);
  // The wait is cut to whole milliseconds, 16.67 to 16, so it ends before the due time and not
  // after it.
  EXPECT_EQ(s.acquire_timeout(second, t0).count(), 16);
  // A tick 40 ms after its due time (more than two intervals): the schedule starts again at now.
  const auto late = t0 + std::chrono::nanoseconds(2 * 16'666'666) + std::chrono::milliseconds(40);
  EXPECT_EQ(s.next_tick(late), frame::FrameSchedule::nanos(late));
  EXPECT_EQ(s.acquire_timeout(frame::FrameSchedule::nanos(late), late).count(), 0);
  // Slightly late (within two intervals): the missed time is caught up, no restart.
  auto s2 = frame::FrameSchedule::start(60, t0);
  (void)s2.next_tick(t0);
  // Due at 16.7 ms and asked at 30 ms, so 13.3 ms late. The answer is the due time and not the
  // current time, which is how the schedule catches up.
  EXPECT_EQ(s2.next_tick(t0 + std::chrono::milliseconds(30)), first + 16'666'666);
  // The due time saturates.
  frame::FrameSchedule s3;
  // Due 5 ns below the largest value with an interval of 10, so a plain addition would overflow.
  s3.interval_ns = 10;
  s3.due_ns = INT64_MAX - 5;
  EXPECT_EQ(s3.next_tick(frame::FrameSchedule::time_at(INT64_MAX - 5)), INT64_MAX - 5);
  EXPECT_EQ(s3.due_ns, INT64_MAX);
}

// The new average is seven parts old and one part new: (7 × 800 + 0) / 8 = 700 and (7 × 100 + 900)
// / 8 = 200. An old value of 0 means no average yet, so the first sample is taken whole. The
// result is limited to the largest 32-bit value.
TEST(FrameEmission, EncodeTimeAverage) {
  EXPECT_EQ(frame::average_encode_us(0, 800), 800u);
  EXPECT_EQ(frame::average_encode_us(800, 0), 700u);
  EXPECT_EQ(frame::average_encode_us(100, 900), 200u);
  EXPECT_EQ(frame::average_encode_us(0, std::uint64_t{1} << 40), 4'294'967'295u);
}

TEST(BuildSizes, DisplayAndWindowRules) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
    bool cap;
    BuildSizes expect;
  };
  // In each expected value the first pair is the size after limits and rounding, the second the
  // display's own size, odd or not. A wanted size with a zero side has no effect (first row). With
  // both sides given, each is limited separately: 1024 × 768 with 1280 × 720 wanted gives 1024 ×
  // 720. Odd sides go down to even, but never below 2.
  const Case display[] = {
      {2560, 1440, 1920, 0, false, {2560, 1440, 2560, 1440}},
      {2560, 1440, 1920, 0, true, {1920, 1080, 2560, 1440}},
      {3840, 2160, 0, 0, true, {1920, 1080, 3840, 2160}},
      {1366, 768, 0, 0, true, {1366, 768, 1366, 768}},
      {2560, 1080, 0, 0, true, {2560, 1080, 2560, 1080}},
      {1024, 768, 1280, 720, false, {1024, 720, 1024, 768}},
      {1365, 767, 0, 0, false, {1364, 766, 1365, 767}},
      {1, 1, 0, 0, false, {2, 2, 1, 1}},
  };
  for (const Case& c : display) {
    EXPECT_EQ(display_sizes(c.w, c.h, c.want_w, c.want_h, c.cap), c.expect) << c.w << "x" << c.h;
  }
  // Unlike for displays, the second pair is made even too: 301 × 201 becomes 300 × 200 in both.
  // The last row shows a wanted height of 1 raised to 2, with no attempt to keep the proportions.
  const Case window[] = {
      {1, 100, 0, 0, false, {2, 100, 2, 100}},
      {301, 201, 0, 0, false, {300, 200, 300, 200}},
      {640, 480, 320, 1, false, {320, 2, 640, 480}},
  };
  for (const Case& c : window) EXPECT_EQ(window_sizes(c.w, c.h, c.want_w, c.want_h), c.expect) << c.w << "x" << c.h;
}

TEST(Supervisor, FirstBuildReportsAndEmitsEveryTickOfAStaticDesktop) {
  RunRig rig;
  rig.config.fps = 0;
  rig.config.bitrate_kbps = 0;
  // The only image of the whole run. Pictures after the first have to come from the loop repeating
  // it.
  rig.cap.system.push_acquire(frame_of(0xFF112233));
  rig.stop_after_pictures = 6;
  auto report = rig.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, InitReport(InitOk{}));
  const auto journal = rig.enc.runtime.journal();
  ASSERT_FALSE(journal.initializes.empty());
  // fps 0 runs at 1; bitrate 0 starts at 1 kbit/s.
  EXPECT_EQ(journal.initializes[0].params.frame_rate_num, 1u);
  EXPECT_EQ(journal.initializes[0].config.rc_params.average_bit_rate, 1000u);
  // One image, then only timeouts: every tick still sends the last image.
  EXPECT_GE(journal.pictures.size(), 6u);
  // The time stamps are a plain picture count from 0, without gaps for ticks that brought no new
  // image.
  for (std::size_t i = 0; i < journal.pictures.size(); ++i) EXPECT_EQ(journal.pictures[i].input_time_stamp, i);
  EXPECT_EQ(rig.cells->build_gen->load(), 1u);
  EXPECT_FALSE(rig.cells->alive->load());
  // The thread's state has to be given back at the end: priority raised first and reset to 0 last,
  // the display no longer kept awake, and the one task joined also left.
  EXPECT_EQ(rig.thread.priorities_set().front(), pc::kTimeCriticalPriority);
  EXPECT_EQ(rig.thread.priorities_set().back(), 0);
  EXPECT_FALSE(rig.thread.display_kept_awake());
  EXPECT_EQ(rig.thread.tasks_joined(), std::vector<std::string>{"Capture"});
  EXPECT_EQ(rig.thread.tasks_left(), 1u);
}

TEST(Supervisor, NothingIsSentBeforeTheFirstImage) {
  RunRig rig;
  std::size_t ticks = 0;
  // No image is queued, so the picture target cannot end this run; the thirtieth pause does.
  rig.on_tick = [&](std::size_t) {
    if (++ticks == 30) rig.cells->stop->store(true);
  };
  auto report = rig.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(rig.pictures(), 0u);
  EXPECT_EQ(rig.cells->encode_us->load(), 0u);
}

TEST(Supervisor, SchedulerTaskFollowsTheExactSwitch) {
  // Only the exact text "0" turns the task off. A trailing space or the word "off" leaves it on,
  // the same as no variable at all.
  for (const auto& [value, joins] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"0", false}, {"0 ", true}, {"off", true}}) {
    RunRig rig;
    if (value) rig.env[std::string(kMmcssEnv)] = *value;
    rig.cap.system.push_acquire(frame_of(1));
    rig.stop_after_pictures = 1;
    rig.run();
    EXPECT_EQ(rig.thread.tasks_joined().size(), joins ? 1u : 0u) << value.value_or("(unset)");
  }
}

TEST(Supervisor, FirstBuildFailuresCarryTheStage) {
  {
    RunRig rig;
    rig.enc.runtime.fail_load("libnvidia-encode.so.1: not found");
    auto report = rig.run();
    ASSERT_TRUE(report);
    ASSERT_TRUE(std::holds_alternative<InitFailed>(*report));
    // rfind with position 0 can only match at the start, so this asks whether the text begins with
    // the stage's prefix.
    EXPECT_EQ(std::get<InitFailed>(*report).text.rfind("nvenc init: ", 0), 0u) << std::get<InitFailed>(*report).text;
    EXPECT_FALSE(rig.cells->alive->load());
    // A failed build is not counted; the number goes up only for builds that succeed.
    EXPECT_EQ(rig.cells->build_gen->load(), 0u);
    // The source of the failed build was released.
    EXPECT_EQ(rig.cap.system.live_duplications(), 0u);
  }
  {
    RunRig rig;
    // With no outputs the capture source fails, so the report carries that stage's prefix and not
    // the encoder's.
    rig.cap.system.set_outputs({});
    auto report = rig.run();
    ASSERT_TRUE(report);
    ASSERT_TRUE(std::holds_alternative<InitFailed>(*report));
    EXPECT_EQ(std::get<InitFailed>(*report).text.rfind("dxgi init: ", 0), 0u);
  }
}

TEST(Supervisor, SwitchesOutputsAndFallsBackToTheLastGoodOne) {
  RunRig rig;
  std::vector<std::uint32_t> built;
  rig.after_build = [&] { built.push_back(rig.cells->output->load()); };
  rig.stop_after_pictures = 1000;
  rig.cap.system.push_acquire(frame_of(1));
  std::size_t step = 0;
  // One step is taken per pause once two pictures are out. The builds expected are output 0, then
  // 1 from the switch, 1 again after the failed return to 0, and 0 for the missing output 7. The
  // request for the current output adds none.
  rig.on_tick = [&](std::size_t pictures) {
    if (pictures < 2) return;
    switch (step++) {
      case 0:
        rig.cells->control->switch_to.store(0);  // the current output: consumed, nothing happens
        break;
      case 1:
        // The request from the step before must have been taken out of the cell, although it led
        // to no build.
        EXPECT_EQ(rig.cells->control->switch_to.load(), kNoSwitch);
        rig.cells->control->switch_to.store(1);
        break;
      case 2:
        rig.cap.system.push_acquire(frame_of(2));
        // The next switch fails to build (3 attempts on a rebuild); the run returns to output 1.
        rig.cap.system.fail_duplicate(pc::Error{"DuplicateOutput", "busy", pc::kErrorFail}, 3);
        rig.cells->control->switch_to.store(0);
        break;
      case 3:
        rig.cap.system.push_acquire(frame_of(3));
        rig.cells->control->switch_to.store(7);  // no such output: the first one is captured
        break;
      default:
        // Leaves several more pauses after the last request, so that its rebuild can happen before
        // the stop.
        if (step > 8) rig.cells->stop->store(true);
    }
  };
  rig.run();
  EXPECT_EQ(built, (std::vector<std::uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(rig.cells->output->load(), 0u);  // what is captured, not the 7 asked for
  EXPECT_EQ(rig.cells->build_gen->load(), 4u);
}

TEST(Supervisor, SwitchDuringABuildIsHonouredBeforeAnyFrame) {
  RunRig rig;
  std::vector<std::uint32_t> built;
  std::vector<std::size_t> pictures_at_build;
  rig.after_build = [&] {
    built.push_back(rig.cells->output->load());
    pictures_at_build.push_back(rig.pictures());
    // The request arrives after the first build and before its first frame. The loop has to act on
    // it at once, so both builds must see zero pictures.
    if (built.size() == 1) rig.cells->control->switch_to.store(1);
  };
  rig.cap.system.push_acquire(frame_of(1));
  rig.stop_after_pictures = 1;
  rig.run();
  EXPECT_EQ(built, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(pictures_at_build, (std::vector<std::size_t>{0, 0}));
  // The first encoder was closed before it saw a picture.
  EXPECT_EQ(rig.enc.runtime.live_sessions(), 0u);
}

TEST(Supervisor, FailedRebuildOfTheLastGoodOutputEndsTheRun) {
  RunRig rig;
  rig.cap.system.push_acquire(frame_of(1));
  rig.stop_after_pictures = 1000;
  bool lost = false;
  rig.on_tick = [&](std::size_t pictures) {
    // The flag makes the loss happen once, although the hook is called at each pause.
    if (pictures >= 2 && !lost) {
      lost = true;
      // The display changes size and the encoder can no longer be made.
      rig.cap.system.set_outputs({ps::SimOutput{output_at("DISPLAY1", 0, 0, 80, 40)}});
      // The lost display comes back as 80 × 40 instead of 64 × 36, which needs a new encoder. That
      // build fails, and the output that failed is itself the last good one, so there is nothing
      // to fall back to. The build count therefore stays 1.
      rig.enc.runtime.fail_load("gone");
      ps::SimAcquire a;
      a.status = pc::AcquireStatus::Lost;
      rig.cap.system.push_acquire(a);
    }
  };
  rig.run();
  EXPECT_FALSE(rig.cells->alive->load());
  EXPECT_EQ(rig.cells->build_gen->load(), 1u);
}

TEST(FrameLoop, ResolutionAndRotationChangesRebuild) {
  // Each round changes one thing: the first the width, from 64 to 80, the second only the rotation
  // at the same 64 × 36. Either must rebuild the same output.
  for (const pc::Rotation rotation : {pc::Rotation::Identity, pc::Rotation::Rotate90}) {
    RunRig rig;
    rig.cap.system.push_acquire(frame_of(1));
    rig.stop_after_pictures = 1000;
    std::vector<std::uint32_t> built;
    rig.after_build = [&] {
      built.push_back(rig.cells->output->load());
      // The second build is the one waited for, so the run ends there.
      if (built.size() == 2) rig.cells->stop->store(true);
    };
    bool changed = false;
    rig.on_tick = [&](std::size_t pictures) {
      if (pictures >= 2 && !changed) {
        changed = true;
        ps::SimOutput o{output_at("DISPLAY1", 0, 0, rotation == pc::Rotation::Identity ? 80 : 64, 36)};
        o.rotation = rotation;
        rig.cap.system.set_outputs({o});
        ps::SimAcquire a;
        // The loss makes the loop open the display again, which is when it meets the changed size
        // or rotation.
        a.status = pc::AcquireStatus::Lost;
        rig.cap.system.push_acquire(a);
      }
    };
    rig.run();
    EXPECT_EQ(built, (std::vector<std::uint32_t>{0, 0}));
    const auto journal = rig.enc.runtime.journal();
    ASSERT_EQ(journal.initializes.size(), 2u);
    if (rotation == pc::Rotation::Identity) {
      EXPECT_EQ(journal.initializes[1].params.encode_width, 80u);
    }
  }
}

TEST(FrameLoop, SecureDesktopWaitLogsOnceAndResumesWithAKeyPicture) {
  RunRig rig;
  // Has to exist before run(), since the messages are logged during it.
  core::log::CaptureSink logs;
  rig.cap.system.push_acquire(frame_of(1));
  rig.stop_after_pictures = 1000;
  std::size_t lost_at = 0;
  rig.on_tick = [&](std::size_t pictures) {
    if (pictures >= 3 && lost_at == 0) {
      lost_at = pictures;
      // Three recreate rounds of 25 attempts do not get through; the fourth does.
      rig.cap.system.fail_duplicate(pc::Error{"DuplicateOutput", "denied", pc::kErrorAccessDenied}, 60);
      ps::SimAcquire a;
      a.status = pc::AcquireStatus::Lost;
      rig.cap.system.push_acquire(a);
    }
    // Three more pictures after the loss are enough to reach the first one after the wait, which
    // the checks below look at.
    if (lost_at != 0 && pictures >= lost_at + 3) rig.cells->stop->store(true);
  };
  rig.run();
  EXPECT_EQ(logs.count(core::log::Level::Info, dxgi::kDeviceTarget, dxgi::kDesktopWaitLog), 1u) << logs.dump();
  EXPECT_EQ(logs.count(core::log::Level::Info, dxgi::kDeviceTarget, dxgi::kDesktopBackLog), 1u);
  auto wait = logs.find(core::log::Level::Info, dxgi::kDeviceTarget, dxgi::kDesktopWaitLog);
  ASSERT_TRUE(wait);
  EXPECT_TRUE(wait->field("error").has_value());
  const auto journal = rig.enc.runtime.journal();
  // The tick that saw the loss had emitted already; the next picture is the first after the wait.
  ASSERT_GT(journal.pictures.size(), lost_at + 1);
  // If the loss was queued with 3 pictures out, index 3 is an ordinary picture and index 4 must be
  // a key picture.
  EXPECT_EQ(journal.pictures[lost_at].encode_pic_flags & platform::encoder::kPicFlagForceIdr, 0u);
  EXPECT_NE(journal.pictures[lost_at + 1].encode_pic_flags & platform::encoder::kPicFlagForceIdr, 0u);
  EXPECT_EQ(rig.cells->build_gen->load(), 1u);  // same output and size: no rebuild
}

TEST(FrameLoop, StopDuringTheSecureDesktopWaitEndsTheRun) {
  RunRig rig;
  rig.cap.system.push_acquire(frame_of(1));
  rig.stop_after_pictures = 1000;
  bool lost = false;
  rig.on_tick = [&](std::size_t pictures) {
    if (pictures >= 1 && !lost) {
      lost = true;
      // More refusals than the run gets to use, so only the stop can end the wait.
      rig.cap.system.fail_duplicate(pc::Error{"DuplicateOutput", "denied", pc::kErrorAccessDenied}, 1000);
      ps::SimAcquire a;
      a.status = pc::AcquireStatus::Lost;
      rig.cap.system.push_acquire(a);
    } else if (lost && rig.cap.system.duplicate_attempts() > 200) {
      rig.cells->stop->store(true);
    }
  };
  rig.run();
  EXPECT_FALSE(rig.cells->alive->load());
}

TEST(FrameLoop, RefusedBitrateIsRetriedEveryFrameAndKeyRequestsAreTaken) {
  RunRig rig;
  rig.cap.system.push_acquire(frame_of(1));
  // A refused bitrate must stay pending. If the loop took it as applied, the encoder would keep
  // the old rate and be asked only once.
  rig.enc.runtime.fail(ps::EncodeEntry::Reconfigure, platform::encoder::Status{8});
  rig.stop_after_pictures = 6;
  rig.on_tick = [&](std::size_t pictures) {
    // Two pictures are out, so the next one, index 2, has to carry the key flag. The request is
    // then cleared. Frames up to the sixth remain for the repeated bitrate attempts.
    if (pictures == 2) {
      rig.cells->control->bitrate_kbps.store(3000);
      rig.cells->control->idr.store(true);
    }
  };
  rig.run();
  const auto journal = rig.enc.runtime.journal();
  // Asked for on each of the frames after the change.
  EXPECT_GE(journal.count(ps::EncodeEntry::Reconfigure), 3u);
  EXPECT_FALSE(rig.cells->control->idr.load());
  ASSERT_GE(journal.pictures.size(), 3u);
  EXPECT_NE(journal.pictures[2].encode_pic_flags & platform::encoder::kPicFlagForceIdr, 0u);
}

TEST(FrameLoop, TimerThatCannotBeMadeEndsTheRun) {
  RunRig rig;
  rig.cap.system.push_acquire(frame_of(1));
  struct NoTimer final : platform::Sleeper {
    void sleep_until(platform::MonoTime) override {}
    bool open_timer() override { return false; }
  } no_timer;
  // Does by hand what run() does, because the sleeper has to be replaced in the deps before the
  // pipeline starts.
  rig.cells = initial_cells(rig.config);
  auto [sender, receiver] = make_init_report();
  auto deps = rig.deps();
  deps.capture.sleeper = &no_timer;
  CapturePipeline::run(rig.config, *rig.cells, std::move(sender), deps);
  // The build itself succeeds and is reported as such. The timer is only missed when the frame
  // loop starts, so the run ends with no picture sent.
  EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(0)), InitReport(InitOk{}));
  EXPECT_EQ(rig.pictures(), 0u);
  EXPECT_FALSE(rig.cells->alive->load());
}

// --- window capture ---

pc::WindowFacts window_facts(pc::WindowHandle id, std::string title, int w, int h) {
  pc::WindowFacts f;
  f.window = id;
  f.viewable = true;
  f.rect = pc::Rect{0, 0, w, h};
  f.title = std::move(title);
  return f;
}

TEST(WindowList, OffersOnlyPlainTitledWindowsTopFirst) {
  ps::SimWindowSystem windows;
  auto hidden = window_facts(1, "hidden", 10, 10);
  hidden.viewable = false;
  auto owned = window_facts(2, "dialog", 10, 10);
  owned.has_owner = true;
  auto tool = window_facts(3, "palette", 10, 10);
  tool.tool_window = true;
  auto menu = window_facts(4, "menu", 10, 10);
  menu.override_redirect = true;
  auto no_rect = window_facts(8, "unknown size", 10, 10);
  // An unknown size does not keep a window off the list, while a known height of 0, as in window
  // 7, does.
  no_rect.rect.reset();
  for (auto f : {window_facts(5, "editor  ", 100, 80), hidden, owned, tool, menu, window_facts(6, " \t ", 10, 10),
                 window_facts(7, "flat", 10, 0), no_rect, window_facts(9, std::string("bad \xff title"), 5, 5)}) {
    windows.add_window(f);
  }
  auto untitled = window_facts(10, "", 10, 10);
  // No title at all, as opposed to one made of white space such as window 6 has; both are left
  // out.
  untitled.title.reset();
  windows.add_window(untitled);
  const auto listed = window::list_windows(windows);
  ASSERT_EQ(listed.size(), 3u);
  // The windows were added from bottom to top, so the list runs backwards: 9, 8, 5. The byte 0xFF
  // is not valid UTF-8 and becomes the replacement character U+FFFD. The trailing spaces of window
  // 5 are kept.
  EXPECT_EQ(listed[0], (window::WindowEntry{9, "bad \xEF\xBF\xBD title"}));
  EXPECT_EQ(listed[1].window, 8u);
  EXPECT_EQ(listed[2], (window::WindowEntry{5, "editor  "}));
}

// A rig set up to capture one window. The output index 3 matches none of the rig's two outputs, so
// a run that went by it would not pass as a window run.
struct WindowRun {
  RunRig rig;
  static constexpr pc::WindowHandle kWindow = 0x400001;
  explicit WindowRun(int w = 40, int h = 30) {
    rig.windows.add_window(window_facts(kWindow, "app", w, h));
    rig.config.window = kWindow;
    rig.config.output_idx = 3;
  }
};

TEST(WindowCaptureLoop, NewestImageOfATickAndTheLastImageWhileNoneArrive) {
  WindowRun w;
  // All three images wait before the first tick. Each has to be taken, yet only the newest is
  // worth sending.
  for (std::uint32_t fill : {1u, 2u, 3u}) w.rig.windows.push_frame(WindowRun::kWindow, {40, 30, fill});
  w.rig.stop_after_pictures = 4;
  auto report = w.rig.run();
  EXPECT_EQ(report, InitReport(InitOk{}));
  EXPECT_EQ(w.rig.windows.frames_taken(), 3u);
  // Minimized or unchanged: the last image keeps going out every tick.
  EXPECT_GE(w.rig.pictures(), 4u);
  // Window capture leaves the configured output index as it was, even though no such output
  // exists.
  EXPECT_EQ(w.rig.cells->output->load(), 3u);
  EXPECT_EQ(w.rig.windows.live_sessions(), 0u);
}

TEST(WindowCaptureLoop, ResizeRebuildsAtTheEvenSizeAndCloseEndsTheRun) {
  WindowRun w(41, 30);
  w.rig.windows.push_frame(WindowRun::kWindow, {41, 30, 1});
  w.rig.stop_after_pictures = 1000;
  int step = 0;
  // Each step waits for the effect of the one before: the resize once two pictures are out, the
  // new image once the rebuild is counted, the close once four pictures are out.
  w.rig.on_tick = [&](std::size_t pictures) {
    if (pictures >= 2 && step == 0) {
      step = 1;
      w.rig.windows.add_window(window_facts(WindowRun::kWindow, "app", 42, 31));
      w.rig.windows.push_frame(WindowRun::kWindow, {42, 31, 2});
    } else if (step == 1 && w.rig.cells->build_gen->load() == 2) {
      // The new capture's first image.
      step = 2;
      w.rig.windows.push_frame(WindowRun::kWindow, {42, 31, 3});
    } else if (step == 2 && pictures >= 4) {
      step = 3;
      w.rig.windows.close_window(WindowRun::kWindow);
    }
  };
  w.rig.run();
  const auto journal = w.rig.enc.runtime.journal();
  ASSERT_EQ(journal.initializes.size(), 2u);
  // Widths and heights go down to even: 41 × 30 is encoded as 40 × 30, and 42 × 31 as 42 × 30.
  EXPECT_EQ(journal.initializes[0].params.encode_width, 40u);
  EXPECT_EQ(journal.initializes[1].params.encode_width, 42u);
  EXPECT_EQ(journal.initializes[1].params.encode_height, 30u);
  // Shows that the window was closed by the last step, so the run did not end earlier for some
  // other reason.
  EXPECT_EQ(step, 3);
  EXPECT_FALSE(w.rig.cells->alive->load());
  EXPECT_EQ(w.rig.cells->build_gen->load(), 2u);
}

TEST(WindowCaptureLoop, NarrowWindowAndMissingWindow) {
  {
    WindowRun w(1, 30);
    w.rig.windows.push_frame(WindowRun::kWindow, {1, 30, 1});
    w.rig.stop_after_pictures = 2;
    EXPECT_EQ(w.rig.run(), InitReport(InitOk{}));
    // A width of 1 cannot be rounded down to an even size, so it is raised to 2.
    EXPECT_EQ(w.rig.enc.runtime.journal().initializes[0].params.encode_width, 2u);
  }
  {
    WindowRun w;
    // No window with this handle was added, so the build fails at the capture source and the text
    // says why.
    w.rig.config.window = 0x999;
    auto report = w.rig.run();
    ASSERT_TRUE(report);
    ASSERT_TRUE(std::holds_alternative<InitFailed>(*report));
    const std::string text = std::get<InitFailed>(*report).text;
    EXPECT_EQ(text.rfind("dxgi init: ", 0), 0u);
    EXPECT_NE(text.find(window::kNotAWindowText), std::string::npos) << text;
  }
}

TEST(PipelineStart, SuccessFailureAndTimeOut) {
  {
    RunRig rig;
    rig.cap.system.push_acquire(frame_of(1));
    // The handler runs the pipeline on a thread of its own, so the pauses have to take real time.
    // Declared before the handle, this sleeper and the rig outlive it.
    SlowSleeper slow;
    auto deps = rig.deps();
    deps.capture.sleeper = &slow;
    auto handle = handlers::capture_init_timeout(rig.config, deps);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(handle->build_gen(), 1u);
    EXPECT_TRUE(handle->alive());
    // A bitrate of 0 is raised to 1 before it is stored, the same floor the first build applies.
    handle->set_bitrate(0);
    EXPECT_EQ(handle->cells.control->bitrate_kbps.load(), 1u);
    handle->request_idr();
    handle->switch_output(1);
    handle->stop();
    // Checked with no wait, so stop() must return only after the run has ended.
    EXPECT_FALSE(handle->alive());
  }
  {
    RunRig rig;
    rig.enc.runtime.fail_load("no encoder here");
    auto handle = handlers::capture_init_timeout(rig.config, rig.deps());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().rfind("nvenc init: ", 0), 0u) << handle.error();
  }
  {
    RunRig rig;
    // The desktop cannot be duplicated: the first build's 25 attempts, 200 ms apart, outlast 3 s.
    SlowSleeper slow(std::chrono::milliseconds(200));
    // 25 attempts × 200 ms take 5 s, well over the 3 s limit, and 30 refusals are enough for all
    // of them. The caller must get the timeout and not the build's own error.
    rig.cap.system.fail_duplicate(pc::Error{"DuplicateOutput", "denied", pc::kErrorAccessDenied}, 30);
    auto deps = rig.deps();
    deps.capture.sleeper = &slow;
    const auto started = std::chrono::steady_clock::now();
    auto handle = handlers::capture_init_timeout(rig.config, deps);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), handlers::kInitTimedOut);
    EXPECT_GE(took, std::chrono::seconds(3));
    // The upper bound is loose for loaded machines, but still catches a handler that waits without
    // end.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST(WindowPointer, DrawnOnlyWhenOverTheWindow) {
  // A 2 × 2 opaque red pointer with its hot spot at (1, 1), over a black 8 × 6 image.
  pc::PointerShape shape;
  shape.type = static_cast<std::uint32_t>(pc::PointerShapeType::Colour);
  shape.width = 2;
  shape.height = 2;
  // Two pixels of four bytes each. The bytes run blue, green, red, alpha, so the red test below
  // reads offset 2.
  shape.pitch = 8;
  shape.hot_x = 1;
  shape.hot_y = 1;
  for (int i = 0; i < 4; ++i) shape.data.insert(shape.data.end(), {0, 0, 255, 255});
  const Bytes image(8 * 6 * 4, 0);
  auto red_at = [](const Bytes& b, int x, int y) { return b[(std::size_t(y) * 8 + x) * 4 + 2] == 255; };
  Bytes out;
  // The hot spot is subtracted from the position: at (3, 2) the pointer's corner lands on (2, 1),
  // and it covers columns 2 to 3 and rows 1 to 2.
  ASSERT_TRUE(window::compose_window_pointer(image, 8, 6, 8, 6, {true, 3, 2}, shape, out));
  EXPECT_TRUE(red_at(out, 2, 1));
  EXPECT_TRUE(red_at(out, 3, 2));
  EXPECT_FALSE(red_at(out, 4, 2));
  EXPECT_FALSE(red_at(out, 1, 1));
  // Clipped at the edge.
  ASSERT_TRUE(window::compose_window_pointer(image, 8, 6, 8, 6, {true, 0, 0}, shape, out));
  EXPECT_TRUE(red_at(out, 0, 0));
  // Positions just outside: columns run 0 to 7 and rows 0 to 5, so 8 and 6 are already past the
  // edge. The last entry is over the window but hidden. False means nothing was drawn.
  for (const pc::CursorInfo off : {pc::CursorInfo{true, -1, 2}, pc::CursorInfo{true, 8, 2}, pc::CursorInfo{true, 3, 6},
                                   pc::CursorInfo{false, 3, 2}}) {
    EXPECT_FALSE(window::compose_window_pointer(image, 8, 6, 8, 6, off, shape, out)) << off.x << "," << off.y;
  }
}

// The result is kept for the whole process, so this test has to be the first caller of
// nvenc_codecs in it; after an earlier call the counts below would not hold.
TEST(NvencCodecs, ProbedOnceForConcurrentFirstCallers) {
  ps::SimEncodeRuntime runtime;
  ps::SimGraphics graphics;
  platform::sim::SimAdapterSpec nvidia;
  nvidia.description = u"NVIDIA";
  nvidia.vendor_id = platform::encoder::kEncoderVendorId;
  graphics.set_adapters({nvidia});
  runtime.set_codecs({platform::encoder::kCodecH264Guid, platform::encoder::kCodecAv1Guid});
  std::mutex mu;
  std::vector<std::string> lines;
  encode::nvenc::ProbeDeps deps;
  deps.runtime = &runtime;
  deps.graphics = &graphics;
  // The callers run at the same time, so the log callback guards the shared list itself.
  deps.debug_log = [&](std::string_view l) {
    std::scoped_lock lock(mu);
    lines.emplace_back(l);
  };
  std::vector<std::vector<VideoCodec>> got(4);
  {
    // The inner scope joins the threads before the results are read. Each caller writes only its
    // own element, and the vector is not resized meanwhile.
    std::vector<std::jthread> callers;
    for (auto& g : got) callers.emplace_back([&] { g = nvenc_codecs(deps); });
  }
  for (const auto& g : got) EXPECT_EQ(g, (std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::Av1}));
  // Four callers but one encoder session: the others must wait for the first probe's result
  // instead of starting their own.
  EXPECT_EQ(runtime.journal().count(ps::EncodeEntry::OpenSession), 1u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "nvenc_codecs: [H264, Av1]"), 1);
  // Never again in this process.
  EXPECT_EQ(nvenc_codecs(deps).size(), 2u);
  EXPECT_EQ(runtime.journal().count(ps::EncodeEntry::OpenSession), 1u);
}

TEST(NvencCodecs, LogLine) {
  using core::pipeline::VideoCodec;
  // Hevc is printed as H265, so the log text differs from the enumerator's name.
  EXPECT_EQ(codecs_log_line(std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}),
            "nvenc_codecs: [H264, H265, Av1]");
  EXPECT_EQ(codecs_log_line(std::vector<VideoCodec>{VideoCodec::H264}), "nvenc_codecs: [H264]");
  // A failed probe gives a line with the reason in brackets instead of an empty list.
  EXPECT_EQ(codecs_log_line(Result<std::vector<VideoCodec>, std::string>(err(std::string("no device")))),
            "nvenc_codecs: unsupported (no device)");
}

}  // namespace
}  // namespace kestrune::capture
