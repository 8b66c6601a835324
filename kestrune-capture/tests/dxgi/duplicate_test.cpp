// The duplication source on the simulated display system: creation, the
// retry rule, re-creation, the GPU priority switch and the input desktop.

#include <gtest/gtest.h>

#include "kestrune-capture/dxgi/dxgi_capture.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/sim_capture.hpp"

namespace kestrune::capture::dxgi {
namespace {

namespace pc = platform::capture;
using namespace std::chrono_literals;
using platform::sim::SimOutput;
using testing::output_at;

// The code decides how often duplication is tried: the first two constants are the failures that a
// first build waits out, the others get the short limit.
const pc::Error kDenied{"DuplicateOutput", "access denied", pc::kErrorAccessDenied};
const pc::Error kUnavailable{"DuplicateOutput", "not currently available", pc::kErrorNotCurrentlyAvailable};
const pc::Error kOther{"DuplicateOutput", "unsupported", pc::kErrorFail};
// A code of 0 would look like no error to a caller that checks the code, so create() is expected
// to report kErrorNotCurrentlyAvailable in its place.
const pc::Error kNoCode{"DuplicateOutput", "nothing came back", 0};

class DuplicateTest : public ::testing::Test {
 protected:
  // B's right edge is 640 + 320 = 960, the number that the re-selection test below compares
  // against.
  void SetUp() override {
    sim.system.set_outputs({SimOutput{output_at("A", 0, 0, 640, 480)}, SimOutput{output_at("B", 640, 0, 320, 200)}});
  }
  testing::SimCapture sim;
};

// A first build makes 25 attempts when the desktop is denied or unavailable; a rebuild, or another
// failure, makes 3. The failure without a code also stops after 3 although it is reported as
// unavailable, so the limit follows the original code and not the reported one.
TEST_F(DuplicateTest, RetriesAsLongAsTheFailureAndTheBuildAllow) {
  struct Case {
    const char* what;
    pc::Error failure;
    bool rebuild;
    std::size_t attempts;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"denied, first build", kDenied, false, 25, pc::kErrorAccessDenied},
      {"denied, rebuild", kDenied, true, 3, pc::kErrorAccessDenied},
      {"unavailable, first build", kUnavailable, false, 25, pc::kErrorNotCurrentlyAvailable},
      {"unavailable, rebuild", kUnavailable, true, 3, pc::kErrorNotCurrentlyAvailable},
      {"another failure", kOther, false, 3, pc::kErrorFail},
      {"a failure without a code", kNoCode, false, 3, pc::kErrorNotCurrentlyAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own simulation because the attempt counter and the recorded pauses add up
    // over its lifetime.
    testing::SimCapture s;
    s.system.set_outputs({SimOutput{output_at("A", 0, 0, 640, 480)}});
    // 1000 failures outlast each attempt limit, so the limit ends the loop and not a success.
    s.system.fail_duplicate(c.failure, 1000);
    auto source = DxgiCapture::create(0, make_cell(false), c.rebuild, s.deps());
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().code, c.code);
    EXPECT_EQ(source.error().call, "DuplicateOutput");
    EXPECT_EQ(s.system.duplicate_attempts(), c.attempts);
    // Pauses lie between attempts only, with none after the last: 25 attempts make 24 pauses of
    // 200 ms, or 4.8 s, and 3 attempts make 2.
    EXPECT_EQ(s.sleeper.pauses, std::vector<std::chrono::milliseconds>(c.attempts - 1, 200ms));
    EXPECT_EQ(s.system.live_duplications(), 0u);
  }
}

// Four denials and two unavailable answers are used up one after the other, so the seventh attempt
// succeeds after six pauses. A change of the failure code in between does not end the loop.
TEST_F(DuplicateTest, ADesktopThatComesBackIsDuplicated) {
  sim.system.fail_duplicate(kDenied, 4);
  sim.system.fail_duplicate(kUnavailable, 2);
  auto source = DxgiCapture::create(1, make_cell(false), false, sim.deps());
  ASSERT_TRUE(source) << source.error().to_string();
  EXPECT_EQ(sim.system.duplicate_attempts(), 7u);
  EXPECT_EQ(sim.sleeper.pauses.size(), 6u);
  const DxgiCapture& s = **source;
  EXPECT_EQ(s.output_index, 1u);
  EXPECT_EQ(s.mode.width, 320u);
  EXPECT_EQ(s.mode.height, 200u);
  // Both buffers have their full size of four bytes per pixel as soon as creation succeeds, before
  // any frame has been acquired.
  EXPECT_EQ(s.composition.size(), 320u * 200u * 4u);
  EXPECT_EQ(s.desktop_image().size(), 320u * 200u * 4u);
  EXPECT_EQ(sim.system.live_duplications(), 1u);
}

// The stop cell is looked at after a failed attempt and before the pause, not between the pause
// and the next attempt. The two blocks raise it on either side of that check.
TEST_F(DuplicateTest, StopEndsTheRetriesAfterTheCurrentAttempt) {
  // Raised while attempt 4 is being made: attempt 4 is the last.
  {
    testing::SimCapture s;
    s.system.set_outputs({SimOutput{output_at("A", 0, 0, 640, 480)}});
    s.system.fail_duplicate(kDenied, 1000);
    auto stop = make_cell(false);
    // The test and the source share the cell, so a store made inside this callback is seen by the
    // loop that is running in create().
    s.system.on_duplicate_attempt([&](std::size_t attempt) {
      if (attempt == 4) stop->store(true);
    });
    auto source = DxgiCapture::create(0, stop, false, s.deps());
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().code, pc::kErrorAccessDenied);
    EXPECT_EQ(s.system.duplicate_attempts(), 4u);
    EXPECT_EQ(s.sleeper.pauses.size(), 3u);
  }
  // Raised during the second pause: the attempt after it is still made.
  {
    testing::SimCapture s;
    s.system.set_outputs({SimOutput{output_at("A", 0, 0, 640, 480)}});
    s.system.fail_duplicate(kUnavailable, 1000);
    auto stop = make_cell(false);
    // Pause 2 follows attempt 2. The loop wakes up, makes attempt 3, and only then sees the flag,
    // which gives three attempts and two pauses.
    s.sleeper.on_pause = [&](std::size_t pause) {
      if (pause == 2) stop->store(true);
    };
    auto source = DxgiCapture::create(0, stop, false, s.deps());
    ASSERT_FALSE(source);
    EXPECT_EQ(s.system.duplicate_attempts(), 3u);
    EXPECT_EQ(s.sleeper.pauses.size(), 2u);
  }
}

TEST_F(DuplicateTest, ADesktopThatIsNotAccessibleMakesTheSourceSelectItsOutputAgain) {
  auto source = DxgiCapture::create(1, make_cell(false), false, sim.deps());
  ASSERT_TRUE(source);
  // Output 1 moved and grew meanwhile; the source follows it only on the failures that re-select.
  sim.system.set_outputs({SimOutput{output_at("A", 0, 0, 640, 480)}, SimOutput{output_at("B", 640, 0, 400, 300)}});
  // After this failure the retry succeeds with the output description from creation, so the right
  // edge is still 960 although the system already reports 1040.
  sim.system.fail_duplicate(kOther, 1);
  ASSERT_TRUE((*source)->duplicate(false));
  EXPECT_EQ((*source)->output.desktop.right, 960);
  // Access denied makes the source select output 1 again before the retry. The right edge becomes
  // 640 + 400 = 1040, and the mode and composition buffer must follow to 400 × 300, or later
  // frames would not fit the buffer.
  sim.system.fail_duplicate(kDenied, 1);
  ASSERT_TRUE((*source)->duplicate(false));
  EXPECT_EQ((*source)->output.desktop.right, 1040);
  EXPECT_EQ((*source)->mode.width, 400u);
  EXPECT_EQ((*source)->composition.size(), 400u * 300u * 4u);
}

TEST_F(DuplicateTest, RecreateWaitsSelectsAgainAndDuplicates) {
  auto source = DxgiCapture::create(1, make_cell(false), false, sim.deps());
  ASSERT_TRUE(source);
  // Cleared so that the comparison below sees only the pause made by recreate().
  sim.sleeper.pauses.clear();
  // Output 1 went away: the first output takes over as index 0.
  sim.system.set_outputs({SimOutput{output_at("A", 0, 0, 640, 480)}});
  (*source)->output_rect = pc::Rect{1, 2, 3, 4};
  // recreate() waits 200 ms even though nothing fails here. It also drops the remembered
  // rectangle, which belonged to the output that is gone and would place the pointer wrongly on
  // the new one.
  auto again = (*source)->recreate();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(sim.sleeper.pauses, std::vector<std::chrono::milliseconds>{200ms});
  EXPECT_EQ((*source)->output_index, 0u);
  EXPECT_EQ((*source)->mode.width, 640u);
  EXPECT_EQ((*source)->output_rect, std::nullopt);
  // Without the rebuild flag: a denied desktop gets the full 25 attempts.
  sim.sleeper.pauses.clear();
  sim.system.fail_duplicate(kDenied, 1000);
  // The counter is cumulative and already holds the attempts made by create() and the first
  // recreate(), so only the difference is compared.
  const std::size_t before = sim.system.duplicate_attempts();
  EXPECT_FALSE((*source)->recreate());
  EXPECT_EQ(sim.system.duplicate_attempts() - before, 25u);
}

// The blocks fail at successive stages: opening the display system, creating the device, and
// selecting an output. The errors of the first two must arrive unchanged.
TEST_F(DuplicateTest, CreationPassesTheFirstFailureOn) {
  const pc::Error e{"D3D11CreateDevice", "no device", pc::kErrorFail};
  {
    testing::SimCapture s;
    s.system.fail_open(e);
    auto source = DxgiCapture::create(0, make_cell(false), false, s.deps());
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().to_string(), e.to_string());
  }
  {
    testing::SimCapture s;
    s.system.set_outputs({SimOutput{output_at("A", 0, 0, 640, 480)}});
    s.system.fail_create_device(e);
    auto source = DxgiCapture::create(0, make_cell(false), false, s.deps());
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().to_string(), e.to_string());
    // The device comes before the duplication, so a device failure ends creation without a single
    // attempt and without retries.
    EXPECT_EQ(s.system.duplicate_attempts(), 0u);
  }
  {
    // No outputs are set, so the system opens normally but selection finds nothing.
    testing::SimCapture s;
    auto source = DxgiCapture::create(0, make_cell(false), false, s.deps());
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().code, pc::kErrorNotFound);
  }
}

// Only the exact string "0" switches the raise off. An empty value, "off" and "0 " with a trailing
// space all leave it on, so the value is neither trimmed nor parsed as a number.
TEST_F(DuplicateTest, GpuPriorityIsRaisedUnlessSwitchedOffWithExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    std::vector<int> priorities;
  };
  for (const auto& c :
       {Case{std::nullopt, {7}}, Case{"0", {}}, Case{"1", {7}}, Case{"0 ", {7}}, Case{"", {7}}, Case{"off", {7}}}) {
    testing::SimCapture s;
    s.system.set_outputs({SimOutput{output_at("A", 0, 0, 640, 480)}});
    if (c.value) s.env[std::string(kGpuPriorityEnv)] = *c.value;
    ASSERT_TRUE(DxgiCapture::create(0, make_cell(false), false, s.deps()));
    // The list holds each priority that was set, so {7} also proves that it was set just once, and
    // an empty list that it was not touched.
    EXPECT_EQ(s.system.gpu_priorities(), c.priorities) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

// The desktop rectangle is 1080 × 1920 as the user sees it, while the mode has the sides swapped
// back. Buffers sized from the rectangle would have the wrong row length.
TEST_F(DuplicateTest, RotatedOutputsAreDuplicatedInTheirNativeOrientation) {
  sim.system.set_outputs({SimOutput{output_at("P", 0, 0, 1080, 1920), pc::Rotation::Rotate90}});
  auto source = DxgiCapture::create(0, make_cell(false), false, sim.deps());
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->mode.width, 1920u);
  EXPECT_EQ((*source)->mode.height, 1080u);
  EXPECT_EQ((*source)->mode.rotation, pc::Rotation::Rotate90);
}

// Counts opened, still open and switched desktops after each call, because a leaked handle would
// not show in the return value. While the thread is on a desktop it was moved to, one handle stays
// open.
TEST(InputDesktop, TheThreadFollowsTheDesktopThatReceivesInput) {
  platform::sim::SimDesktops d;
  // Already there: the handle is closed again and nothing moves.
  EXPECT_TRUE(attach_input_desktop(d));
  EXPECT_EQ(d.opens(), 1u);
  EXPECT_EQ(d.open_handles(), 0u);
  EXPECT_EQ(d.thread_switches(), 0u);
  // The secure desktop comes up: the thread moves and keeps the handle.
  d.set_input_desktop("Winlogon");
  EXPECT_TRUE(attach_input_desktop(d));
  EXPECT_EQ(d.current_thread_desktop(), "Winlogon");
  EXPECT_EQ(d.open_handles(), 1u);
  // Back to the default desktop: the earlier handle is closed.
  d.set_input_desktop("Default");
  // The new handle is kept and the one for the previous desktop is closed only after the move, so
  // the count stays at 1 instead of growing with each switch.
  EXPECT_TRUE(attach_input_desktop(d));
  EXPECT_EQ(d.current_thread_desktop(), "Default");
  EXPECT_EQ(d.open_handles(), 1u);
  EXPECT_EQ(d.thread_switches(), 2u);
}

TEST(InputDesktop, FailuresAnswerFalseAndLeaveNoHandleOpen) {
  platform::sim::SimDesktops d;
  d.fail_open(true);
  EXPECT_FALSE(attach_input_desktop(d));
  d.fail_open(false);
  d.set_input_desktop("Winlogon");
  d.fail_set(true);
  // The handle was opened before the move failed, so it has to be closed on this path too, and the
  // thread stays where it was.
  EXPECT_FALSE(attach_input_desktop(d));
  EXPECT_EQ(d.open_handles(), 0u);
  EXPECT_EQ(d.current_thread_desktop(), "Default");
  // Unreadable names: the thread is moved anyway.
  d.fail_set(false);
  // The thread is already on Default, and with readable names nothing would move. Without names
  // the two desktops cannot be compared, so a possibly needless switch is preferred to staying on
  // the wrong desktop.
  d.fail_names(true);
  d.set_input_desktop("Default");
  EXPECT_TRUE(attach_input_desktop(d));
  EXPECT_EQ(d.thread_switches(), 1u);
}

TEST(InputDesktop, X11HasOneDesktopAndAnswersTrue) { EXPECT_TRUE(attach_input_desktop()); }

}  // namespace
}  // namespace kestrune::capture::dxgi
