/*
 * Checks the rumble self-test without real pauses and, apart from one test, without the real pad
 * subsystem. A fake gamepad and a fake sleeper write to one shared journal, so a single list shows
 * commands and waits in the order they happened. The sleeper moves the manual clock that the
 * self-test is given, which makes the elapsed time exact. Log capture is set up before each run,
 * because the messages are read back from it. The last test expects its process to die, so its
 * body runs in a child process.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/rumble_test.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/clock.hpp"
#include "support/env.hpp"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
namespace log = core::log;

// Sleeps by moving a manual clock, and notes every pause in the test's journal.
class JournalSleeper final : public platform::Sleeper {
 public:
  // Keeps references only, so the clock and the journal must outlive the sleeper.
  JournalSleeper(platform::sim::ManualClock& clock, std::vector<std::string>& journal)
      : clock_(clock), journal_(journal) {}
  void sleep_until(platform::MonoTime deadline) override {
    // The deadline is a point in time; the journal gets the distance from now, in whole
    // milliseconds.
    const auto d = deadline - clock_.now();
    journal_.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    // Brings the clock exactly to the deadline, so that successive pauses add up.
    clock_.advance(d);
  }

 private:
  platform::sim::ManualClock& clock_;
  std::vector<std::string>& journal_;
};

struct FakeGamepad {
  bool starts = true;
  std::vector<std::string> journal;
  // Both callbacks capture `this`, so the pad must stay in place for as long as the entry is used.
  GamepadEntry entry() {
    return GamepadEntry{
        [this] {
          journal.push_back("start");
          return starts;
        },
        [this](controllers::RumbleCommand r) {
          // The suffixes appear only when set, so an exact match on `rumble 0 255/255` also shows
          // that neither the guid flag nor a duration was given.
          journal.push_back("rumble " + std::to_string(r.slot) + " " + std::to_string(r.large) + "/" +
                            std::to_string(r.small) + (r.guid ? " guid" : "") + (r.duration_ms ? " timed" : ""));
        },
    };
  }
};

// Keeps the startup target's records alone, each with its level in front, so a comparison covers
// wording, level and order.
std::vector<std::string> messages(const log::CaptureSink& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.of_target(kStartupTarget)) out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
  return out;
}

TEST(RumbleSelfTest, RumblesSlotZeroFullThenStopsOnTheClock) {
  log::CaptureSink cap;
  platform::sim::ManualClock clock;
  FakeGamepad pad;
  JournalSleeper sleeper(clock, pad.journal);
  const auto t0 = clock.now();
  EXPECT_EQ(run_rumble_self_test(pad.entry(), clock, sleeper), 0);
  EXPECT_EQ(pad.journal, (std::vector<std::string>{"start", "wait 1500", "rumble 0 255/255", "wait 1200",
                                                    "rumble 0 0/0", "wait 400"}));
  // 1500 + 1200 + 400 ms, the three pauses from the journal.
  EXPECT_EQ(clock.now() - t0, 3100ms);
  EXPECT_EQ(messages(cap), (std::vector<std::string>{
                               "INFO " + std::string(kRumbleBringingUp),
                               "INFO " + std::string(kRumbleFull),
                               "INFO " + std::string(kRumbleStop),
                               "INFO " + std::string(kRumbleDone),
                           }));
}

TEST(RumbleSelfTest, SubsystemThatCannotStartEndsTheTest) {
  log::CaptureSink cap;
  platform::sim::ManualClock clock;
  FakeGamepad pad;
  pad.starts = false;
  JournalSleeper sleeper(clock, pad.journal);
  // The result is 0 here as well: a failed start shows in the log and not in the exit code.
  EXPECT_EQ(run_rumble_self_test(pad.entry(), clock, sleeper), 0);
  EXPECT_EQ(pad.journal, (std::vector<std::string>{"start"}));
  EXPECT_EQ(messages(cap), (std::vector<std::string>{"INFO " + std::string(kRumbleBringingUp),
                                                     "ERROR " + std::string(kRumbleStartFailed)}));
}

TEST(RumbleSelfTest, TheBuiltInSubsystemGoesThroughThePadHub) {
  log::CaptureSink cap;
  platform::sim::ManualClock clock;
  std::vector<std::string> journal;
  JournalSleeper sleeper(clock, journal);
  EXPECT_EQ(run_rumble_self_test(gamepad_subsystem(), clock, sleeper), 0);
  // Without a hub the subsystem did not start. The failure path is checked, and then the test is
  // skipped instead of failing on a machine without virtual joysticks.
  if (controllers::hub() == nullptr) {
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(cap.contains(log::Level::Error, kStartupTarget, kRumbleStartFailed));
    GTEST_SKIP() << "SDL virtual joysticks unavailable: the SDL game-controller subsystem did not start";
  }
  // Only the sleeper writes to this journal, so it holds the pauses without any start or rumble
  // lines.
  EXPECT_EQ(journal, (std::vector<std::string>{"wait 1500", "wait 1200", "wait 400"}));
  EXPECT_FALSE(cap.contains(log::Level::Error, kStartupTarget, kRumbleStartFailed));
  // Both commands reach the pad thread; with no pad attached each is only logged.
  const auto end = std::chrono::steady_clock::now() + 3s;
  // The pad thread runs in real time, apart from the manual clock, so its two records, one for the
  // full rumble and one for the stop, are awaited with the steady clock.
  while (cap.count(log::Level::Debug, controllers::kTarget, controllers::kNoPadForSlot) < 2 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(cap.count(log::Level::Debug, controllers::kTarget, controllers::kNoPadForSlot), 2u) << cap.dump();
}

TEST(RumbleSelfTestDeathTest, SecondRecorderIsFatal) {
  // The threadsafe style starts the test program afresh for the child, which avoids forking a
  // process that already has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_rumble_test_logging(testing::env_of({{"KESTRUNE_LOG", "not a=filter=at all"}}));
        install_rumble_test_logging(testing::env_of({}));
      },
      kRumbleLoggingFailed.data());
}

}  // namespace
}  // namespace kestrune::app
