// The input sink over a real channel of 256: what is dropped, what ends
// engagement, and that every press the host got is followed by its release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "app/tests/kbdhook/kbd_fixture.hpp"

namespace kestrune::app::kbdhook::kbd_test {
namespace {

using SinkDelivery = KbdCapture;

// Drives the input sink through the hook entry points, and in the last test directly, while the
// test itself plays the host that reads the queue. As long as the test does not read, a full queue
// stays full, which makes the overflow and the flush repeatable. An event that must not be lost
// and finds no place ends engagement, and a flush then delivers it and the releases as places
// free. The sink's enabled, flushing and held fields are shared with that flush and are read under
// its mutex.
wire::InputEvent sink_key(std::uint32_t code, bool down) { return wire::Key{code, down}; }
wire::InputEvent sink_button(std::uint8_t button, bool down) { return wire::PointerButton{button, down}; }

// Receives `n` events within the limit (the flush task fills the queue as places free).
std::vector<wire::InputEvent> sink_receive(core::runtime::Receiver<wire::InputEvent>& rx, std::size_t n) {
  std::vector<wire::InputEvent> out;
  // On a timeout the result is shorter than asked for, so callers assert the size before they
  // index into it. It never takes more than n, which leaves any surplus in the queue for a later
  // check.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.size() < n && std::chrono::steady_clock::now() < limit) {
    if (auto e = rx.try_receive()) {
      out.push_back(std::move(*e));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return out;
}

TEST_F(SinkDelivery, FullQueueDropsMotionAndEndsEngagementAtTheNextKeyWithTheReleasesBehindIt) {
  start(true);
  engage(app.handle());
  ASSERT_TRUE(engaged.load());
  // Shift, A and the left button take places 0 to 2 and stay held, so the later release has two
  // keys and a button to undo. The moves below fill places 3 to 255.
  ASSERT_TRUE(consumed(kVkLShift, true));
  ASSERT_TRUE(consumed(kVkA, true));
  ASSERT_EQ(mouse(hooks::kWmLeftDown, 500, 300), hooks::Verdict::Consume);
  for (std::size_t i = 3; i < play::kInputQueueCapacity; ++i) ASSERT_EQ(mouse(hooks::kWmMouseMove, 600, 350), hooks::Verdict::Consume);
  // The host is slow: moves and wheel steps are dropped and engagement stays.
  for (int i = 0; i < 20; ++i) {
    // A dropped event is still consumed: engagement holds, so the desktop must not see it either.
    EXPECT_EQ(mouse(hooks::kWmMouseMove, 601, 351), hooks::Verdict::Consume);
    EXPECT_EQ(mouse(hooks::kWmMouseWheel, 601, 351, 120u << 16), hooks::Verdict::Consume);
  }
  EXPECT_TRUE(engaged.load());
  EXPECT_TRUE(events() == std::vector<std::string>{"kbd-engaged"});

  // The 257th event. A lost key press cannot be made up for like a lost move, so this ends
  // engagement, yet the press itself is consumed and delivered later.
  EXPECT_TRUE(consumed('B', true));
  EXPECT_FALSE(engaged.load());
  ASSERT_TRUE(app.wait_for(2));
  EXPECT_EQ(events().back(), "kbd-released");
  EXPECT_FALSE(desk.clipped());

  // 256 queued events, the press of B, three key releases and one button release make 261.
  auto got = sink_receive(receiver, play::kInputQueueCapacity + 5);
  ASSERT_EQ(got.size(), play::kInputQueueCapacity + 5);
  EXPECT_EQ(got[0], sink_key(42, true));
  EXPECT_EQ(got[1], sink_key(30, true));
  EXPECT_EQ(got[2], sink_button(0, true));
  for (std::size_t i = 3; i < play::kInputQueueCapacity; ++i) ASSERT_TRUE(std::holds_alternative<wire::PointerMotion>(got[i]));
  // The key that did not fit, then the releases of every held key (itself included) and button.
  EXPECT_EQ(got[256], sink_key(48, true));
  // Places 257 to 259 hold the three key releases. Their order among themselves is left open, so
  // each is searched for; 42, 30 and 48 are left Shift, A and B.
  std::vector<wire::InputEvent> keys(got.begin() + 257, got.begin() + 260);
  for (auto code : {42u, 30u, 48u}) EXPECT_NE(std::find(keys.begin(), keys.end(), sink_key(code, false)), keys.end()) << code;
  EXPECT_EQ(got[260], sink_button(0, false));
  // The queue may be called empty only once the flush has ended, or a late extra event would go
  // unnoticed.
  EXPECT_TRUE(wait_flush_done());
  EXPECT_FALSE(receiver.try_receive());
}

TEST_F(SinkDelivery, ReleaseWhileShiftAndAAreHeldSendsBothReleases) {
  start();
  engage(app.handle());
  ASSERT_TRUE(consumed(kVkLShift, true));
  ASSERT_TRUE(consumed(kVkA, true));
  on_app_focus_changed(false);  // the focus went to another program
  EXPECT_FALSE(engaged.load());
  auto got = drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], sink_key(42, true));
  EXPECT_EQ(got[1], sink_key(30, true));
  // Two presses are followed by two releases in either order; the host only needs both of them.
  std::vector<wire::InputEvent> tail(got.begin() + 2, got.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), sink_key(42, false)), tail.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), sink_key(30, false)), tail.end());
  // Released: the keys reach the desktop again, nothing more is queued.
  EXPECT_EQ(key(kVkA, false), hooks::Verdict::Pass);
  EXPECT_TRUE(drain().empty());
}

TEST_F(SinkDelivery, AfterTheSessionEndedTheNextKeyOrClickReleasesAndSendsNothing) {
  struct Case {
    const char* name;
    bool click;
  };
  for (const Case c : {Case{"key", false}, Case{"click", true}}) {
    SCOPED_TRACE(c.name);
    // Each pass needs its own session: the one before it threw its receiver away and left its
    // events in the recorder.
    ASSERT_TRUE(reset_for_tests());
    app.clear();
    new_session();
    start(true);
    engage(app.handle());
    ASSERT_TRUE(consumed(kVkLShift, true));
    // Replacing the receiver closes the channel, so the next send fails as closed, not as full.
    // There is then nothing to wait for and no flush to run.
    receiver = {};  // the play session ended: its receiving end is gone
    if (c.click) {
      EXPECT_EQ(mouse(hooks::kWmLeftDown, 500, 300), hooks::Verdict::Consume);
    } else {
      EXPECT_TRUE(consumed(kVkA, true));
    }
    EXPECT_FALSE(engaged.load());
    ASSERT_TRUE(app.wait_for(2));
    EXPECT_TRUE((events() == std::vector<std::string>{"kbd-engaged", "kbd-released"}));
    // The held sets must be empty even though no release could be sent. The lock ends with this
    // pass, before the next one resets the capture.
    std::scoped_lock hold(sink->mu);
    EXPECT_FALSE(sink->enabled);
    EXPECT_TRUE(sink->held_keys.empty());
    EXPECT_TRUE(sink->held_buttons.empty());
  }
}

TEST_F(SinkDelivery, EngageIsRefusedDuringAFlushAndAcceptedAfterIt) {
  start();
  engage(app.handle());
  // 128 presses and 128 releases fill the 256 places and leave no key held, so the flush that C
  // starts carries just its own press and release.
  for (std::size_t i = 0; i < play::kInputQueueCapacity / 2; ++i) {
    ASSERT_TRUE(consumed(kVkA, true));
    ASSERT_TRUE(consumed(kVkA, false));
  }
  ASSERT_TRUE(consumed('C', true));  // full: a flush starts
  ASSERT_FALSE(engaged.load());
  // Nothing has been read yet, so the flush cannot have finished and this call is sure to meet it.
  engage(app.handle());
  EXPECT_FALSE(engaged.load());
  {
    std::scoped_lock hold(sink->mu);
    EXPECT_TRUE(sink->flushing);
    EXPECT_FALSE(sink->enabled);
  }
  auto got = sink_receive(receiver, play::kInputQueueCapacity + 2);
  ASSERT_EQ(got.size(), play::kInputQueueCapacity + 2);
  EXPECT_EQ(got[256], sink_key(46, true));
  EXPECT_EQ(got[257], sink_key(46, false));
  // Receiving the last event does not prove that the flushing flag is already cleared; engaging
  // without this wait could still be refused.
  ASSERT_TRUE(wait_flush_done());
  engage(app.handle());
  EXPECT_TRUE(engaged.load());
  // The refused attempt leaves no event of its own: two engagements and one release.
  EXPECT_TRUE((events() == std::vector<std::string>{"kbd-engaged", "kbd-released", "kbd-engaged"}));
}

TEST_F(SinkDelivery, ReleasesThatDoNotFitGoToTheFlushInOrder) {
  start();
  engage(app.handle());
  ASSERT_TRUE(consumed(kVkLShift, true));
  ASSERT_TRUE(consumed(kVkA, true));
  // The queue fills with other traffic of the session (its controller events).
  for (std::size_t i = 2; i < play::kInputQueueCapacity; ++i) {
    // Sent past the sink's own bookkeeping, so these take places without counting as held. Two
    // presses and 254 of them fill the queue, and neither release finds room.
    ASSERT_EQ(sink->queue.try_send(wire::Gamepad{}), core::runtime::TrySend::Sent);
  }
  on_app_focus_changed(false);
  EXPECT_FALSE(engaged.load());
  auto got = sink_receive(receiver, play::kInputQueueCapacity + 2);
  ASSERT_EQ(got.size(), play::kInputQueueCapacity + 2);
  // The releases must come behind everything queued before them, so they are the last two of 258.
  std::vector<wire::InputEvent> tail(got.end() - 2, got.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), sink_key(42, false)), tail.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), sink_key(30, false)), tail.end());
  EXPECT_TRUE(wait_flush_done());
}


// Bounded wait until the sink's flush has ended.
bool sink_flush_ended(play::InputSink& sink) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < limit) {
    {
      // The lock is dropped before the sleep; holding it would keep the sink from changing the
      // flag this loop waits for.
      std::scoped_lock hold(sink.mu);
      if (!sink.flushing) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(SinkFlush, AHostThatStoppedReadingHoldsUpNoOtherSessionsFlush) {
  auto [stuck_tx, stuck_rx] = core::runtime::make_channel<wire::InputEvent>(play::kInputQueueCapacity);
  auto [slow_tx, slow_rx] = core::runtime::make_channel<wire::InputEvent>(play::kInputQueueCapacity);
  // The sender is not moved in, because the test goes on filling the same queue through it.
  auto stuck = play::create_input_sink(stuck_tx);
  auto slow = play::create_input_sink(slow_tx);
  for (auto* sink : {stuck.get(), slow.get()}) {
    std::scoped_lock hold(sink->mu);
    // Set by hand, since these two sinks have no capture or engage() behind them.
    sink->enabled = true;
  }
  stuck->deliver(sink_key(42, true));
  slow->deliver(sink_key(29, true));
  // Fills whatever is left, one place fewer than the capacity, as the held key already took one.
  while (stuck_tx.try_send(wire::Gamepad{}) == core::runtime::TrySend::Sent) {
  }
  while (slow_tx.try_send(wire::Gamepad{}) == core::runtime::TrySend::Sent) {
  }
  // The stuck session's flush waits for a place that never frees.
  stuck->deliver(sink_key(30, true));
  // Started after the stuck flush: if both shared one worker, this one would wait behind it and
  // the receive below would time out.
  slow->deliver(sink_key(48, true));

  // The full queue, then the press of 48, then the releases of 29 and 48.
  auto got = sink_receive(slow_rx, play::kInputQueueCapacity + 3);
  ASSERT_EQ(got.size(), play::kInputQueueCapacity + 3);
  EXPECT_EQ(got[play::kInputQueueCapacity], sink_key(48, true));
  std::vector<wire::InputEvent> releases(got.end() - 2, got.end());
  for (auto code : {29u, 48u}) EXPECT_NE(std::find(releases.begin(), releases.end(), sink_key(code, false)), releases.end()) << code;
  EXPECT_TRUE(sink_flush_ended(*slow));
  {
    std::scoped_lock hold(stuck->mu);
    EXPECT_TRUE(stuck->flushing);
  }
  // Its session ends: the flush stops at the closed queue.
  stuck_rx = {};
  // With the receiver gone the waiting send has to give up; otherwise the flush would never end.
  EXPECT_TRUE(sink_flush_ended(*stuck));
}

}  // namespace
}  // namespace kestrune::app::kbdhook::kbd_test
