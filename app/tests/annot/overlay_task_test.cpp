// The overlay task's passes on the simulated shell: which overlay windows
// open, move and close, what each is sent, and what the host's pages hear.
// Passes run on a thread of their own, so the window work they post waits
// for the test's drain of the main thread.

#include "app/annot/overlay_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "app/tests/viewer/sim_app.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::app::annot {
namespace {

using namespace std::chrono_literals;
namespace log = core::log;

// Drives the overlay task one pass at a time on a hand-moved clock and checks the windows, scripts
// and events that result. Strokes and stream targets go into the store, a pass on its own thread
// turns them into events and queued window work, and draining the simulated shell on the test's
// thread carries that work out. So a test that looks at windows must drain after the pass, and one
// that expects a repeat must first advance the clock far enough. The monitor table, the
// compositing answer and the counters are shared between the test and the pass.
class OverlayTaskSim : public ::testing::Test {
 protected:
  OverlayTaskSim() {
    clock_.advance(1h);
    monitors_[0] = Rect{0, 0, 1920, 1080};
    monitors_[1] = Rect{1920, 0, 1280, 1024};
    // Only the pages of displays 0 and 1 listen for ink; the test that opens an overlay on display
    // 4 checks the window alone.
    app_.bridge.page_listens("annot-overlay-0", std::string(kInkEvent));
    app_.bridge.page_listens("annot-overlay-1", std::string(kInkEvent));
  }

  // The dependencies point into the fixture, so a set of passes must not outlive it; the tests
  // keep theirs as a local. The lambdas touch the counters and the table from the pass's thread
  // without a lock, which works because overlay_pass joins that thread before the test reads or
  // changes them.
  OverlayDeps overlay_deps() {
    OverlayDeps d;
    d.store = &store_;
    d.clock = &clock_;
    d.monitor = [this](std::uint32_t display) -> std::optional<Rect> {
      ++lookups_;
      const auto it = monitors_.find(display);
      // A display missing from the table stands for one that no monitor shows.
      if (it == monitors_.end()) return std::nullopt;
      return it->second;
    };
    d.compositing = [this] {
      ++compositing_asks_;
      return compositing_;
    };
    // Runs the lookup inside the pass itself, so its count is final when the pass returns.
    d.run_lookup = [](MonitorLookup lookup, std::uint32_t display) -> core::runtime::Task<std::optional<Rect>> {
      co_return lookup(display);
    };
    return d;
  }

  // One pass off the main thread; the posted window work stays queued.
  bool overlay_pass(OverlayPasses& passes) {
    // Written on the pass's thread and read after the join. It carries the pass's own answer: true
    // while the task should go on, false once it has ended.
    bool more = false;
    std::thread t([&] {
      boost::asio::io_context ctx;
      boost::asio::co_spawn(
          ctx, [&]() -> boost::asio::awaitable<void> { more = co_await passes.pass(); }, boost::asio::detached);
      // Returns when the pass has completed, since nothing else is queued on this context.
      ctx.run();
    });
    t.join();
    return more;
  }

  // Adds one stroke of two points, (100,200) and (300,400), stamped with the manual clock. Advance
  // the clock before calling it if the stroke should count as later.
  void draw(std::uint64_t sid, std::uint32_t stroke, std::string_view peer = "peer") {
    wire::AnnotStroke p;
    p.id = stroke;
    p.color = 0xFF3B30;
    p.width = 3;
    p.pts = {100, 200, 300, 400};
    store_.ingest(sid, p, peer, nullptr, clock_.now());
  }
  // Leaves the window handle at its default, which makes the target a whole display rather than a
  // window.
  void stream(std::uint64_t sid, std::uint32_t display) {
    wire::StreamReq r;
    r.display_idx = display;
    store_.set_stream_target(sid, r);
  }
  std::vector<std::string> overlay_windows() {
    std::vector<std::string> out;
    for (auto& l : app_.sim.labels()) {
      if (l.starts_with(kOverlayPrefix)) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [e, payload] : app_.events()) {
      if (e == name) out.push_back(payload);
    }
    return out;
  }
  // Counts the scripts run in a window's page that mention the ink event. It gives 0 when the
  // window is not open, so take a count before and after instead of relying on a total.
  int ink_scripts(std::string_view label) {
    auto w = app_.sim.sim_window(label);
    if (!w) return 0;
    int n = 0;
    for (const auto& s : w->state().scripts) n += s.find("annot-ink") != std::string::npos;
    return n;
  }

  testing::SimApp app_{"annot-ink", "annot-sessions"};
  AnnotState store_;
  core::runtime::ManualClock clock_;
  // Tests edit this between passes to move a monitor or make one appear; a pass sees the change
  // only when it looks the display up again.
  std::map<std::uint32_t, Rect> monitors_;
  int lookups_ = 0;
  // Set before the first pass: the answer is asked for once and then kept.
  bool compositing_ = true;
  int compositing_asks_ = 0;
};

TEST_F(OverlayTaskSim, FirstMessageOpensTheOverlayOverItsMonitor) {
  stream(5, 0);
  draw(5, 1, "Ada's laptop");
  OverlayPasses passes(app_.handle(), overlay_deps());
  ASSERT_TRUE(overlay_pass(passes));
  // The session list goes out during the pass itself, before the main thread has done any window
  // work.
  EXPECT_EQ(events_named(kSessionsEvent), std::vector<std::string>{"[5]"});
  EXPECT_TRUE(overlay_windows().empty()) << "the opening is posted, not waited for";
  EXPECT_GT(app_.sim.queued(), 0u);
  app_.sim.drain();

  ASSERT_EQ(overlay_windows(), std::vector<std::string>{"annot-overlay-0"});
  auto w = app_.sim.sim_window("annot-overlay-0");
  const auto& c = w->config();
  EXPECT_EQ(c.url, "index.html");
  EXPECT_EQ(c.title, "Kestrune — Drawing");
  EXPECT_NE(c.init_script.find("window.__ANNOT_OVERLAY__=true;"), std::string::npos);
  // The size the window is built with is only a placeholder; the monitor's 1920 by 1080 arrives
  // through set_size before the window is shown.
  EXPECT_EQ(c.width, 400);
  EXPECT_EQ(c.height, 300);
  EXPECT_TRUE(c.transparent);
  EXPECT_FALSE(c.focusable);
  EXPECT_FALSE(c.decorations);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_TRUE(c.skip_taskbar);
  const auto st = w->state();
  EXPECT_TRUE(st.visible);
  EXPECT_TRUE(st.ignore_cursor);
  EXPECT_EQ(st.position.x, 0);
  EXPECT_EQ(st.inner.width, 1920);
  EXPECT_EQ(st.inner.height, 1080);
  // Mouse input off first, then the rectangle, show, the rectangle again.
  EXPECT_EQ(st.calls, (std::vector<std::string>{"set_ignore_cursor_events", "set_position", "set_size", "show",
                                                "set_position", "set_size"}));
  const auto inks = events_named(kInkEvent);
  ASSERT_EQ(inks.size(), 1u);
  // The colour is 0xFF3B30 written in decimal, and the tip is the last point of the stroke,
  // (300,400).
  EXPECT_EQ(inks[0],
            R"({"inks":[{"sid":5,"label":"Ada's laptop","tip":[300,400],"strokes":[{"id":1,"color":16726832,)"
            R"("width":3,"tool":0,"runs":[[100,200,300,400]],"fade_ms":null}]}]})");

  // The next change is sent to the open window's page.
  const int scripts_before = ink_scripts("annot-overlay-0");
  // With a new stroke in the store, 33 ms after the last pass is enough for another send; without
  // one the wait is 750 ms.
  clock_.advance(33ms);
  draw(5, 2);
  ASSERT_TRUE(overlay_pass(passes));
  app_.sim.drain();
  EXPECT_EQ(ink_scripts("annot-overlay-0"), scripts_before + 1);
  EXPECT_EQ(events_named(kSessionsEvent).size(), 1u) << "the same list is not sent again";
  EXPECT_EQ(lookups_, 1) << "the rectangle is kept for 3 s";
}

TEST_F(OverlayTaskSim, NotDueWithoutNewsThenAtLeastEvery750Ms) {
  stream(5, 0);
  draw(5, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  clock_.advance(100ms);
  overlay_pass(passes);
  EXPECT_EQ(events_named(kInkEvent).size(), 1u);
  // 100 + 650 = 750 ms since the first send and still no new stroke: the same ink is sent again.
  clock_.advance(650ms);
  overlay_pass(passes);
  EXPECT_EQ(events_named(kInkEvent).size(), 2u);
}

TEST_F(OverlayTaskSim, TwoSessionsShareTheOverlayOfTheirDisplay) {
  // Session 9 comes first here, yet both the list and the ink are expected in ascending order of
  // session id.
  stream(9, 1);
  stream(3, 1);
  draw(9, 1);
  draw(3, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  EXPECT_EQ(overlay_windows(), std::vector<std::string>{"annot-overlay-1"});
  EXPECT_EQ(events_named(kSessionsEvent), std::vector<std::string>{"[3,9]"});
  const auto inks = events_named(kInkEvent);
  // One message for the display carries both sessions; a message for each would make two.
  ASSERT_EQ(inks.size(), 1u);
  EXPECT_LT(inks[0].find(R"("sid":3)"), inks[0].find(R"("sid":9)"));
  const auto st = app_.sim.sim_window("annot-overlay-1")->state();
  // Monitor 1 starts where monitor 0 ends, so the overlay must use desktop coordinates and not
  // ones relative to its own display.
  EXPECT_EQ(st.position.x, 1920);
  EXPECT_EQ(st.inner.width, 1280);
}

TEST_F(OverlayTaskSim, ASwitchOfDisplayMovesTheSessionToTheOtherOverlay) {
  stream(5, 0);
  draw(5, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  ASSERT_EQ(overlay_windows(), std::vector<std::string>{"annot-overlay-0"});
  clock_.advance(33ms);
  // No stroke is added: the change of target alone makes the pass due after 33 ms. That one pass
  // both opens the new overlay and closes the old one.
  stream(5, 1);
  overlay_pass(passes);
  app_.sim.drain();
  EXPECT_EQ(overlay_windows(), std::vector<std::string>{"annot-overlay-1"});
}

TEST_F(OverlayTaskSim, AWindowCaptureIsListedButGetsNoOverlay) {
  wire::StreamReq r;
  // A window handle in the request marks the capture as one window, which has no monitor rectangle
  // to lay an overlay over.
  r.window_hwnd = 0x400001;
  store_.set_stream_target(5, r);
  draw(5, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  EXPECT_TRUE(overlay_windows().empty());
  EXPECT_EQ(events_named(kSessionsEvent), std::vector<std::string>{"[5]"});
  EXPECT_TRUE(events_named(kInkEvent).empty());
}

TEST_F(OverlayTaskSim, AWindowTheUserClosedOpensAgainAtTheNextDuePass) {
  stream(5, 0);
  draw(5, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  // The task is not told of the close as news, so the window stays away until the 750 ms repeat,
  // here 100 + 650 ms after the first pass.
  app_.sim.user_close("annot-overlay-0");
  app_.sim.drain();
  ASSERT_TRUE(overlay_windows().empty());
  clock_.advance(100ms);
  overlay_pass(passes);  // not due
  app_.sim.drain();
  EXPECT_TRUE(overlay_windows().empty());
  clock_.advance(650ms);
  overlay_pass(passes);
  app_.sim.drain();
  EXPECT_EQ(overlay_windows(), std::vector<std::string>{"annot-overlay-0"});
}

TEST_F(OverlayTaskSim, AMovedMonitorMovesTheOverlayWithinThreeSeconds) {
  stream(5, 0);
  draw(5, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  monitors_[0] = Rect{100, 50, 1600, 900};
  // The pass is due, as more than 750 ms have gone by, but the rectangle is 2.9 s old and still
  // within the 3 s it is kept.
  clock_.advance(2900ms);
  overlay_pass(passes);
  app_.sim.drain();
  EXPECT_EQ(app_.sim.sim_window("annot-overlay-0")->state().position.x, 0) << "the cached rectangle";
  clock_.advance(750ms);  // the next due pass, 3.65 s after the lookup
  overlay_pass(passes);
  app_.sim.drain();
  const auto st = app_.sim.sim_window("annot-overlay-0")->state();
  EXPECT_EQ(st.position.x, 100);
  EXPECT_EQ(st.position.y, 50);
  EXPECT_EQ(st.inner.width, 1600);
  EXPECT_EQ(lookups_, 2);
}

TEST_F(OverlayTaskSim, NoMonitorMeansNoWindowAndNoInkThisPass) {
  stream(5, 4);  // no monitor shows display 4
  draw(5, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  EXPECT_TRUE(overlay_windows().empty());
  EXPECT_TRUE(events_named(kInkEvent).empty());
  monitors_[4] = Rect{0, 0, 800, 600};
  // A found rectangle would be kept for 3 s. A lookup that found nothing is not kept, so a monitor
  // that appears is picked up at the next repeat, 750 ms later.
  clock_.advance(750ms);
  overlay_pass(passes);
  app_.sim.drain();
  EXPECT_EQ(overlay_windows(), std::vector<std::string>{"annot-overlay-4"});
  EXPECT_EQ(lookups_, 2) << "looked up again at the next due pass";
}

TEST_F(OverlayTaskSim, StaleOverlaysCloseAndOtherWindowsAreNeverTouched) {
  // This label has the overlay form, but no session streams display 7, so the pass closes it even
  // though the task did not open it.
  ASSERT_TRUE(app_.sim.open_window({.label = "annot-overlay-7"}).ok());
  ASSERT_TRUE(app_.sim.open_window({.label = "main"}).ok());
  // Differs from an overlay's label only by lacking the dash and number, so matching on a shorter
  // prefix would close it by mistake.
  ASSERT_TRUE(app_.sim.open_window({.label = "annot-overlays"}).ok());
  stream(5, 0);
  draw(5, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  auto labels = app_.sim.labels();
  // Sorted because the shell's order of labels is not what is being tested.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"annot-overlay-0", "annot-overlays", "main"}));
}

TEST_F(OverlayTaskSim, AnEmptyStoreClosesEverythingSendsEmptyOnceAndEnds) {
  stream(5, 0);
  stream(6, 1);
  draw(5, 1);
  draw(6, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  ASSERT_EQ(overlay_windows().size(), 2u);
  store_.forget_session(5);
  store_.forget_session(6);
  clock_.advance(33ms);
  // Besides returning false, this last pass queues the closing of both windows, so the drain below
  // is still needed.
  EXPECT_FALSE(overlay_pass(passes)) << "the task ends";
  app_.sim.drain();
  EXPECT_TRUE(overlay_windows().empty());
  EXPECT_EQ(events_named(kSessionsEvent), (std::vector<std::string>{"[5,6]", "[]"}));
  EXPECT_FALSE(store_.running());

  // A task that finds the store empty at once never sent a list: it sends none.
  OverlayPasses again(app_.handle(), overlay_deps());
  EXPECT_FALSE(overlay_pass(again));
  EXPECT_EQ(events_named(kSessionsEvent).size(), 2u);
}

TEST_F(OverlayTaskSim, WithoutCompositingNoOverlayOpensAndOneLineSaysWhy) {
  compositing_ = false;
  log::CaptureSink cap;
  stream(5, 0);
  draw(5, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  // Passes at 0, 750 and 1500 ms, each of them due, so a log line or a compositing question
  // repeated per pass would show up as 3.
  for (int i = 0; i < 3; ++i) {
    overlay_pass(passes);
    clock_.advance(750ms);
  }
  app_.sim.drain();
  EXPECT_TRUE(overlay_windows().empty());
  EXPECT_TRUE(events_named(kInkEvent).empty());
  EXPECT_EQ(events_named(kSessionsEvent), std::vector<std::string>{"[5]"}) << "the host's pages still hear of it";
  EXPECT_EQ(cap.count(log::Level::Info, kAnnotTarget, kNoCompositorLog), 1u);
  EXPECT_EQ(compositing_asks_, 1);
}

TEST_F(OverlayTaskSim, AFailedOpenIsLoggedAndTriedAgain) {
  log::CaptureSink cap;
  // The failure strikes in the drain, when the queued opening runs; by then the pass has already
  // returned.
  app_.sim.set_open_failure("no visual");
  stream(5, 0);
  draw(5, 1);
  OverlayPasses passes(app_.handle(), overlay_deps());
  overlay_pass(passes);
  app_.sim.drain();
  EXPECT_TRUE(overlay_windows().empty());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kAnnotTarget, kOverlayOpenFailedLog, {{"e", "no visual"}}));
  app_.sim.set_open_failure(std::nullopt);
  // No new stroke is drawn: the ordinary repeat is what tries the opening again.
  clock_.advance(750ms);
  overlay_pass(passes);
  app_.sim.drain();
  EXPECT_EQ(overlay_windows(), std::vector<std::string>{"annot-overlay-0"});
}

}  // namespace
}  // namespace kestrune::app::annot
