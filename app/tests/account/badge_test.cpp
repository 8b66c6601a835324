// The agent badge on the simulated shell and a manual clock: the modes of
// whole timelines of activities and UI tasks, round by round, and what the
// badge window looks like after each.

#include "app/account/badge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/i18n/tr.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::account::badge {
namespace {

using namespace std::chrono_literals;
namespace json = core::json;
namespace log = core::log;

// Plays scripted timelines against a badge and compares what its window shows. A step names an act
// and the text expected after it; the rig applies the act, runs one round of the badge task by
// hand, drains the main thread's queue and reads the window back from the simulated shell. Time
// moves when a test advances the manual clock, so holds of many seconds pass at once. The later
// tests drive the same rig directly to look at window settings and placement, and the last one
// uses a bare badge to count what its guards do.
enum class Act { None, Begin, End, UiOn, UiOff, ClearHold, FailOpen, OpenOk };

// Steps at the same time share one round, and an empty expectation means that nothing is compared
// at that step.
struct Step {
  int at_ms = 0;
  Act act = Act::None;
  // "closed", or the mode the page was last given, the size and whether clicks pass through.
  std::string shown;
};

// One badge with its simulated shell and clock; the badge task's rounds are
// run by the test instead of the runtime.
class BadgeRig {
 public:
  // Timeline zero is one hour on the clock. The UI task status is read through the rig at each
  // call, so a change of ui_ reaches the next round without telling the badge.
  BadgeRig() {
    clock_.advance(1h);
    app_.bridge.page_listens(std::string(kBadgeLabel), std::string(kBadgeEvent));
    app_.sim.set_primary_monitor(platform::webview::MonitorArea{0, 0, 1920, 1040, 1.0});
    badge_.set_ui_task_status([this] { return ui_; });
    // Called from within begin_activity, so the rounds exist before the tick of the same step.
    // Nothing runs until tick() asks for a round.
    badge_.set_task_starter([this](const shell::AppHandle& app, Badge& b) {
      ++starts_;
      rounds_.emplace(app, b);
    });
  }

  // One round of the badge task, then the main thread's work.
  void tick() {
    // A round that returns false is the task's last. Dropping the rounds keeps later ticks from
    // running a finished task and leaves room for a new start.
    if (rounds_ && !rounds_->round()) {
      rounds_.reset();
      ++ends_;
    }
    // Window work posted by the round is done here; without it shown() would still see the window
    // as it was before the round.
    app_.sim.drain();
  }

  void act(Act a) {
    switch (a) {
      case Act::None:
        break;
      case Act::Begin:
        activities_.push_back(badge_.begin_activity(app_.handle()));
        break;
      case Act::End:
        // Destroying the guard is what ends the activity. The oldest one goes first, and a Begin
        // must have come before, since popping an empty deque is undefined.
        activities_.pop_front();
        break;
      case Act::UiOn:
        ui_ = json::Value::object();
        ui_.set("task_id", "t1");
        break;
      case Act::UiOff:
        // A null value means no UI task, an object means one is running.
        ui_ = json::Value();
        break;
      case Act::ClearHold:
        badge_.clear_hold();
        break;
      case Act::FailOpen:
        app_.sim.set_open_failure(std::string("no display"));
        break;
      case Act::OpenOk:
        app_.sim.set_open_failure(std::nullopt);
        break;
    }
  }

  std::string shown() {
    auto w = app_.sim.sim_window(kBadgeLabel);
    if (!w) return "closed";
    const auto s = w->state();
    // The mode a page opens with is in its init script, not in an event, so this is the starting
    // value that later events override.
    std::string mode = w->config().init_script.find("__AGENT_BADGE__=\"stopped\"") != std::string::npos ? "stopped"
                                                                                                      : "working";
    // Scripts are read in order and the last badge event wins: a page opened as working and then
    // sent "stopped" reads as stopped.
    for (const auto& script : s.scripts) {
      if (script.find("\"agent-badge\"") == std::string::npos) continue;
      mode = script.find("\"payload\":\"stopped\"") != std::string::npos ? "stopped" : "working";
    }
    return mode + " " + std::to_string(s.inner.width) + "x" + std::to_string(s.inner.height) +
           (s.ignore_cursor ? " through" : " clicks");
  }

  // Rounds every 500 ms from 0 to the last step; each step's act comes just
  // before the round at its time, its expectation just after.
  void run(const std::vector<Step>& steps) {
    std::size_t next = 0;
    for (int t = 0; next < steps.size(); t += 500) {
      std::vector<const Step*> now;
      while (next < steps.size() && steps[next].at_ms == t) now.push_back(&steps[next++]);
      for (const Step* s : now) act(s->act);
      tick();
      for (const Step* s : now) {
        if (!s->shown.empty()) {
          EXPECT_EQ(shown(), s->shown) << "at " << t << " ms";
        }
      }
      // Advancing after the checks keeps the round at t exactly t after the start.
      clock_.advance(500ms);
    }
  }

  testing::SimApp app_{"agent-badge"};
  core::runtime::ManualClock clock_;
  Badge badge_{clock_};
  json::Value ui_;
  // Declared after badge_ and so destroyed before it: guards still open at the end can end their
  // activity on a living badge.
  std::deque<BadgeActivity> activities_;
  std::optional<BadgeRounds> rounds_;
  int starts_ = 0;
  int ends_ = 0;
};

TEST(BadgeSim, TimelinesOfActivitiesAndUiTasks) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // How many times the task has finished by the last step; 0 for a timeline that stops while the
    // badge is still up.
    int ends = 1;
  };
  // The times count from the last activity's end: working for 8 s more, then stopped, closed at 45
  // s. An end at 2000 gives stopped at 10000 and closed at 47000. A UI task keeps the badge
  // working past that, and when it ends at 60000 the hold from 1000 has long run out, so the badge
  // closes at once. After the failed creation the mode stays working until 9000, which is why the
  // window first appears there, already stopped.
  const std::vector<Case> cases = {
      {"a command of 2 s",
       {{0, Act::Begin, "working 44x44 through"},
        {2000, Act::End, "working 44x44 through"},
        {9500, Act::None, "working 44x44 through"},
        {10000, Act::None, "stopped 44x44 through"},
        {46500, Act::None, "stopped 44x44 through"},
        {47000, Act::None, "closed"}}},
      {"two overlapping commands: the hold starts at the second end",
       {{0, Act::Begin, "working 44x44 through"},
        {1000, Act::Begin, ""},
        {2000, Act::End, ""},
        {10000, Act::None, "working 44x44 through"},
        {13000, Act::End, ""},
        {20500, Act::None, "working 44x44 through"},
        {21000, Act::None, "stopped 44x44 through"},
        {58000, Act::None, "closed"}}},
      {"a command 30 s after the last one: working again, the same task",
       {{0, Act::Begin, ""},
        {1000, Act::End, ""},
        {30500, Act::None, "stopped 44x44 through"},
        {31000, Act::Begin, "working 44x44 through"},
        {32000, Act::End, ""},
        {40000, Act::None, "stopped 44x44 through"},
        {77000, Act::None, "closed"}}},
      {"a UI task with no command: wide and taking clicks",
       {{0, Act::Begin, "working 44x44 through"},
        {500, Act::UiOn, "working 320x64 clicks"},
        {1000, Act::End, ""},
        {30000, Act::None, "working 320x64 clicks"},
        {60000, Act::UiOff, "closed"}}},
      {"a UI task ending within the hold: small and click-through at the next round",
       {{0, Act::Begin, ""},
        {500, Act::UiOn, ""},
        {1000, Act::End, ""},
        {5000, Act::UiOff, "working 44x44 through"},
        {9000, Act::None, "stopped 44x44 through"}},
       0},
      {"the hold cleared while stopped: closed at the next round",
       {{0, Act::Begin, ""},
        {1000, Act::End, ""},
        {10000, Act::None, "stopped 44x44 through"},
        {12000, Act::ClearHold, "closed"}}},
      {"a failed creation, tried again at the next change",
       {{0, Act::FailOpen, ""},
        {0, Act::Begin, "closed"},
        {500, Act::OpenOk, "closed"},
        {1000, Act::End, "closed"},
        {9000, Act::None, "stopped 44x44 through"},
        {46000, Act::None, "closed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    BadgeRig rig;
    rig.run(c.steps);
    // One start even where a second command begins during the hold, because the task is still
    // running then.
    EXPECT_EQ(rig.starts_, 1);
    EXPECT_EQ(rig.ends_, c.ends);
    const auto st = rig.badge_.state();
    EXPECT_EQ(st.count, 0u);
    EXPECT_EQ(st.task_running, c.ends == 0);
    const bool failed = c.steps.front().act == Act::FailOpen;
    // A single warning shows that the rounds between the failure and the change of mode did not
    // try to open the window again.
    EXPECT_EQ(logs.count(log::Level::Warn, kBadgeTarget, kBadgeOpenFailedLog), failed ? 1u : 0u);
    if (failed) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, kBadgeTarget, kBadgeOpenFailedLog, {{"e", "no display"}}));
    }
  }
}

TEST(BadgeSim, WindowSettingsAndPlaceFollowTheMonitors) {
  BadgeRig rig;
  rig.app_.sim.set_primary_monitor(platform::webview::MonitorArea{0, 0, 2880, 1620, 1.5});
  rig.act(Act::Begin);
  rig.tick();
  auto w = rig.app_.sim.sim_window(kBadgeLabel);
  ASSERT_TRUE(w);
  const auto& c = w->config();
  EXPECT_EQ(c.url, "index.html");
  EXPECT_EQ(c.title, i18n::tr(kBadgeTitleKey));
  EXPECT_NE(c.init_script.find("window.__AGENT_BADGE__=\"working\";"), std::string::npos);
  EXPECT_FALSE(c.decorations);
  EXPECT_FALSE(c.resizable);
  EXPECT_FALSE(c.focusable);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_TRUE(c.transparent);
  // 10 logical pixels inside the work area's corner: 2880 / 1.5 - 44 - 10, 1620 / 1.5 - 44 - 10.
  EXPECT_EQ(w->state().position.x, 1866);
  EXPECT_EQ(w->state().position.y, 1026);
  EXPECT_TRUE(w->state().visible);

  // An open window goes to the corner of the monitor that holds it.
  w->set_current_monitor(platform::webview::MonitorArea{1920, 0, 1280, 1024, 1.0});
  // The mode stays working, yet the UI task alone makes the round resize and move the window and
  // send the mode again. Opening had sent no event, so this one is the only event recorded.
  rig.act(Act::UiOn);
  rig.tick();
  // With the wide size this is 2870, and 950 below, measured on the second monitor and not on the
  // primary one.
  EXPECT_EQ(w->state().position.x, 1920 + 1280 - 320 - 10);
  EXPECT_EQ(w->state().position.y, 1024 - 64 - 10);
  // The event went to the badge's page only.
  EXPECT_EQ(rig.app_.events(), (std::vector<std::pair<std::string, std::string>>{{"agent-badge", "\"working\""}}));
}

TEST(BadgeSim, WithoutPrimaryOrCurrentMonitorTheBadgeIsNotMoved) {
  BadgeRig rig;
  rig.app_.sim.set_primary_monitor(std::nullopt);
  rig.act(Act::Begin);
  rig.tick();
  auto w = rig.app_.sim.sim_window(kBadgeLabel);
  ASSERT_TRUE(w);
  rig.act(Act::UiOn);
  rig.tick();
  const auto calls = w->state().calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_position"), 0);
  // Asked once over the two rounds; having no answer skips the move but not the resize checked
  // next.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "current_monitor"), 1);
  EXPECT_EQ(w->state().inner.width, 320);
}

TEST(BadgeSim, EachGuardEndsItsActivityOnceAndTheClearedHoldHides) {
  core::runtime::ManualClock clock;
  Badge badge(clock);
  int starts = 0;
  // Only counts and runs no rounds, so the task stays marked as running after the first start.
  badge.set_task_starter([&](const shell::AppHandle&, Badge&) { ++starts; });
  {
    BadgeActivity a = badge.begin_activity({});
    // The activity moves with the guard: the emptied one must not end it again when it is
    // destroyed, or the count would drop twice for one activity.
    BadgeActivity moved = std::move(a);
    BadgeActivity b = badge.begin_activity({});
    EXPECT_EQ(badge.state().count, 2u);
    b = std::move(moved);  // b's own activity ends here
    EXPECT_EQ(badge.state().count, 1u);
  }
  // The scope's end destroys three guards, but only b still holds an activity, so the count goes
  // from 1 to 0.
  EXPECT_EQ(badge.state().count, 0u);
  EXPECT_EQ(starts, 1) << "the task was still marked running";
  badge.clear_hold();
  EXPECT_FALSE(badge.state().last_end);
  // With no activity, no UI task and no hold there is no mode to show, and the task is no longer
  // marked as running afterwards.
  EXPECT_EQ(badge.current_mode({}), std::nullopt);
  EXPECT_FALSE(badge.state().task_running);
}

}  // namespace
}  // namespace kestrune::app::account::badge
