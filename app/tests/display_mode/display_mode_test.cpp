// The mode choice and switch over a simulated mode list.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/display_mode/display_mode.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/display_modes_sim.hpp"

namespace kestrune::app::display_mode {
namespace {

namespace log = core::log;
using platform::capture::MonitorMode;

// A system whose only output list is `outputs` and whose modes are the sim's.
ModeSystem dm_sim_system(platform::sim::SimDisplayModes& sim, std::vector<capture::dxgi::OutputInfo> outputs) {
  // The lambdas hold the sim by reference, so it must outlive the returned system, and what a test
  // changes in it later still takes effect. The outputs are copied.
  ModeSystem s;
  s.list_outputs = [outputs] { return outputs; };
  s.modes = [&sim](std::string_view m) { return sim.modes(m); };
  s.current = [&sim](std::string_view m) { return sim.current(m); };
  s.set = [&sim](const platform::capture::SavedMonitorMode& at, std::uint64_t id) { return sim.set(at, id); };
  s.restore = [&sim](const platform::capture::SavedMonitorMode& saved) { return sim.restore(saved); };
  return s;
}

// Builds modes of one colour depth in the order given. The order matters, because the sim numbers
// modes from 1 by position: the second one listed has id 2.
std::vector<MonitorMode> dm_modes(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> sizes,
                                  std::uint32_t bpp = 32) {
  std::vector<MonitorMode> out;
  for (auto [w, h] : sizes) out.push_back({w, h, bpp});
  return out;
}

TEST(DisplayModeSwitch, ChoiceAndSwitchTable) {
  struct Case {
    const char* what;
    std::vector<MonitorMode> modes;
    std::size_t current;
    std::uint32_t display_idx, w, h;
    std::string output_name;
    // What the sim answers to the mode change: 0 accepts it, anything else refuses it.
    int set_rc;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;  // the new size, none: unchanged
    bool warn;
    // 0 means not checked, which works because the sim's ids start at 1.
    std::uint64_t want_id = 0;  // the mode asked for, when it matters
  };
  // Aspect is compared first and pixel count second. For 1000x1000, 800x600 (ratio 1.33) beats
  // 1280x720 (1.78), although 921600 pixels are far nearer to the wanted 1000000 than 480000 are.
  // In the depth case the 16-bit 1280x800 would fit exactly but is passed over, and 1600x1000 wins
  // with the same ratio of 1.6.
  const std::vector<Case> cases = {
      {"16:10 pane on a 16:10 monitor takes the pane's size",
       dm_modes({{2560, 1600}, {1920, 1200}, {1680, 1050}, {1280, 800}}), 0, 0, 1280, 800, "DP-1", 0,
       std::pair{1280u, 800u}, false},
      {"already the current size", dm_modes({{1920, 1080}, {1280, 720}}), 0, 0, 1920, 1080, "DP-1", 0,
       std::nullopt, false},
      {"aspect comes before the pixel count", dm_modes({{1920, 1080}, {1280, 720}, {800, 600}}), 0, 0, 1000, 1000,
       "DP-1", 0, std::pair{800u, 600u}, false},
      {"another depth is never chosen",
       [] {
         auto m = dm_modes({{1920, 1080}, {1600, 1000}});
         m.push_back({1280, 800, 16});
         return m;
       }(),
       0, 0, 1280, 800, "DP-1", 0, std::pair{1600u, 1000u}, false},
      {"equal sizes tie: the first listed wins", dm_modes({{2560, 1440}, {1280, 800}, {1280, 800}}), 0, 0, 1280, 800,
       "DP-1", 0, std::pair{1280u, 800u}, false, 2},
      {"index past the last output", dm_modes({{1920, 1080}, {1280, 800}}), 0, 1, 1280, 800, "DP-1", 0,
       std::nullopt, false},
      {"zero width", dm_modes({{1920, 1080}, {1280, 800}}), 0, 0, 0, 800, "DP-1", 0, std::nullopt, false},
      {"zero height", dm_modes({{1920, 1080}, {1280, 800}}), 0, 0, 1280, 0, "DP-1", 0, std::nullopt, false},
      {"nameless output", dm_modes({{1920, 1080}, {1280, 800}}), 0, 0, 1280, 800, "", 0, std::nullopt, false},
      {"the change refused with -2", dm_modes({{1920, 1080}, {1280, 800}}), 0, 0, 1280, 800, "DP-1", -2,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureSink logs;
    platform::sim::SimDisplayModes sim;
    sim.monitors["DP-1"] = {c.modes, c.current, 60};
    sim.set_result = c.set_rc;
    // A list of one output, so display index 0 is the only valid one. An empty name stands for an
    // output that can't be looked up.
    const auto system = dm_sim_system(sim, {{c.output_name, 0, 1920, 1080, true}});
    // Refers to the table and not to the sim, so it keeps the first mode through the switch and
    // the revert.
    const auto& before = c.modes[c.current];
    const auto saved = switch_host_mode(c.display_idx, c.w, c.h, system);
    const auto& now = sim.monitors["DP-1"].modes[sim.monitors["DP-1"].current];
    if (c.want) {
      ASSERT_TRUE(saved);
      if (c.want_id) {
        EXPECT_EQ(sim.set_calls, std::vector<std::uint64_t>{c.want_id});
      }
      EXPECT_EQ(std::pair(now.width, now.height), *c.want);
      EXPECT_EQ(saved->device, "DP-1");
      // The result holds the size from before the switch, which is what the revert needs.
      EXPECT_EQ(std::pair(saved->width, saved->height), std::pair(before.width, before.height));
      EXPECT_TRUE(logs.contains(log::Level::Info, kDisplayModeTarget, kSwitchedLog,
                                {{"display_idx", c.display_idx},
                                 {"target_w", c.w},
                                 {"target_h", c.h},
                                 {"from", std::to_string(before.width) + "x" + std::to_string(before.height)},
                                 {"to", std::to_string(c.want->first) + "x" + std::to_string(c.want->second)}}))
          << logs.dump();
      // The revert puts the first mode back and says so.
      revert_host_mode(*saved, system);
      // Looked up again, because `now` stays bound to the mode that was current after the switch.
      const auto& back = sim.monitors["DP-1"].modes[sim.monitors["DP-1"].current];
      EXPECT_EQ(std::pair(back.width, back.height), std::pair(before.width, before.height));
      EXPECT_TRUE(logs.contains(log::Level::Info, kDisplayModeTarget, kRevertedLog,
                                {{"w", before.width}, {"h", before.height}}));
      continue;
    }
    // An empty result tells the caller that there is nothing to revert.
    EXPECT_FALSE(saved);
    EXPECT_EQ(std::pair(now.width, now.height), std::pair(before.width, before.height));
    if (c.warn) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, kDisplayModeTarget, kSwitchFailedLog,
                                {{"display_idx", 0}, {"target_w", c.w}, {"target_h", c.h}, {"new_w", 1280},
                                 {"new_h", 800}, {"rc", -2}}))
          << logs.dump();
    } else {
      // When no change is called for, the switch stays silent and doesn't even ask the system to
      // set a mode.
      EXPECT_TRUE(logs.of_target(kDisplayModeTarget).empty()) << logs.dump();
      EXPECT_TRUE(sim.set_calls.empty());
    }
  }
}

// A refused change leaves the monitor and the screen as they were, also when
// the screen had already grown for the new mode; a put-back that fails too is
// said with the revert's warning.
TEST(DisplayModeSwitch, AFailedChangeLeavesMonitorAndScreenAsTheyWere) {
  // set_rc refuses the change before anything is touched. grow_rc makes it fail after the screen
  // has grown, and restore_rc is the answer to the put-back that follows.
  struct Case {
    const char* what;
    int set_rc, grow_rc, restore_rc;
    // Put-backs expected: one if the screen had grown, none if the change was refused outright.
    std::size_t restores;
    bool left_grown;
  };
  const std::vector<Case> cases = {
      {"refused outright", -2, 0, 0, 0, false},
      {"refused after the screen grew", 0, 8, 0, 1, false},
      {"refused after the screen grew, the put-back refused too", 0, 8, -2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureSink logs;
    platform::sim::SimDisplayModes sim;
    // The last two numbers are the screen size, which the sim keeps apart from the current mode. A
    // change to 2560x1600 therefore has to grow the screen first.
    sim.monitors["DP-1"] = {dm_modes({{1920, 1080}, {2560, 1600}}), 0, 60, 1920, 1080};
    sim.set_result = c.set_rc;
    sim.grow_then_fail = c.grow_rc;
    sim.restore_result = c.restore_rc;
    const auto system = dm_sim_system(sim, {{"DP-1", 0, 1920, 1080, true}});
    EXPECT_FALSE(switch_host_mode(0, 2560, 1600, system));
    const auto& m = sim.monitors["DP-1"];
    EXPECT_EQ(m.current, 0u);
    EXPECT_EQ(sim.restore_calls.size(), c.restores);
    // Only a failed put-back leaves the screen at the larger size; the monitor's mode is the old
    // one in every case.
    EXPECT_EQ(std::pair(m.screen_width, m.screen_height),
              c.left_grown ? std::pair(2560, 1600) : std::pair(1920, 1080));
    // The logged code is that of the failed change, also when the put-back fails with a code of
    // its own.
    EXPECT_TRUE(logs.contains(log::Level::Warn, kDisplayModeTarget, kSwitchFailedLog,
                              {{"new_w", 2560}, {"new_h", 1600}, {"rc", c.set_rc != 0 ? c.set_rc : c.grow_rc}}))
        << logs.dump();
    EXPECT_EQ(logs.count(log::Level::Warn, kDisplayModeTarget, kRevertFailedLog), c.left_grown ? 1u : 0u);
    if (c.left_grown) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, kDisplayModeTarget, kRevertFailedLog,
                                {{"rc", -2}, {"w", 1920}, {"h", 1080}}));
    }
  }
}

// Products of 32-bit sizes times 10000, and sums of them, pass 64 bits: the
// skewed mode must lose on its aspect, where 64-bit scores would wrap to a tie
// and then pick it on a wrapped size score.
TEST(DisplayModeSwitch, HugeSizesAreScoredWithoutOverflow) {
  platform::sim::SimDisplayModes sim;
  sim.monitors["DP-1"] = {dm_modes({{4000000000u, 1}, {4000000000u, 2000000000u}}), 0, 60};
  const auto system = dm_sim_system(sim, {{"DP-1", 0, 1920, 1080, true}});
  // 4000000000 squared is 1.6e19, just under the unsigned 64-bit limit of about 1.84e19, so a
  // further factor of 10000 goes far past it. The wanted ratio is 1: the first mode has a ratio of
  // 4000000000 and the second one of 2, so the second must win.
  const auto chosen = choose_mode(system, "DP-1", 0, 1920, 1080, 32, 4000000000u, 4000000000u);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (ChosenMode{4000000000u, 2000000000u, 2}));
}

TEST(DisplayModeSwitch, TheFirstIndexSkipsEarlierModes) {
  platform::sim::SimDisplayModes sim;
  sim.monitors["DP-1"] = {dm_modes({{1280, 800}, {1920, 1200}, {2560, 1600}}), 2, 60};
  const auto system = dm_sim_system(sim, {{"DP-1", 0, 2560, 1600, true}});
  // Index 1 leaves out 1280x800, although it is exactly what is wanted. Both remaining modes have
  // the ratio 1.6, so the pixel count decides and the smaller one is nearer.
  EXPECT_EQ(choose_mode(system, "DP-1", 1, 2560, 1600, 32, 1280, 800), (ChosenMode{1920, 1200, 2}));
  // Index 3 equals the length of the list, so no mode is left to choose from.
  EXPECT_FALSE(choose_mode(system, "DP-1", 3, 2560, 1600, 32, 1280, 800));
}

TEST(DisplayModeSwitch, AFailedRevertSaysTheHostStaysAdaptedAndDoesNotRetry) {
  log::CaptureSink logs;
  platform::sim::SimDisplayModes sim;
  sim.monitors["DP-1"] = {dm_modes({{1920, 1080}, {1280, 720}}), 0, 60};
  const auto system = dm_sim_system(sim, {{"DP-1", 0, 1920, 1080, true}});
  auto saved = switch_host_mode(0, 1280, 720, system);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->refresh_hz, 60u);
  // Set only after the switch has succeeded, so that the revert alone fails.
  sim.restore_result = -2;
  revert_host_mode(*saved, system);
  // One call: the refusal is logged and not tried again.
  EXPECT_EQ(sim.restore_calls.size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, kDisplayModeTarget, kRevertFailedLog,
                            {{"rc", -2}, {"w", 1920}, {"h", 1080}}))
      << logs.dump();
  // The monitor is still in the adapted mode, which is what the warning has to tell the user.
  EXPECT_EQ(sim.monitors["DP-1"].modes[sim.monitors["DP-1"].current].width, 1280u);
}

}  // namespace
}  // namespace kestrune::app::display_mode
