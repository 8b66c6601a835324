// The session input worker over a pad thread of scripted pads: what reaches
// the session's input queue, rumble routing, the leave chord and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/play/session_input.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/gamepads.hpp"

namespace kestrune::app::play {
namespace {

using namespace std::chrono_literals;
namespace wire = core::service::wire;
using platform::sim::SimGamepads;
using platform::sim::SimPad;

SimPad sinp_pad(std::uint8_t tail) {
  SimPad p;
  p.guid[0] = 0x03;
  p.guid[4] = 0x5e;  // a known vendor: the kind is not Unknown
  p.guid[5] = 0x04;
  p.guid[15] = tail;
  p.name = "pad";
  return p;
}

// One worker on its own thread over its own pad thread and queues.
struct SinpRig {
  std::shared_ptr<SimGamepads> pads = std::make_shared<SimGamepads>();
  std::optional<controllers::ControllerHub> hub = controllers::create_hub(pads);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<state::Locked<std::vector<std::string>>> order = std::make_shared<state::Locked<std::vector<std::string>>>();
  std::shared_ptr<state::Locked<std::map<std::string, std::string>>> emulation =
      std::make_shared<state::Locked<std::map<std::string, std::string>>>();
  std::shared_ptr<state::PaneCount> panes = std::make_shared<state::PaneCount>();
  std::shared_ptr<std::atomic<std::uint64_t>> active = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::pair<core::runtime::Sender<wire::InputEvent>, core::runtime::Receiver<wire::InputEvent>> input =
      core::runtime::make_channel<wire::InputEvent>(256);
  std::pair<core::runtime::Sender<hold::RumbleEntry>, core::runtime::Receiver<hold::RumbleEntry>> rumble =
      core::runtime::make_channel<hold::RumbleEntry>(64);
  platform::sim::ManualClock clock;
  std::atomic<int> leaves{0};
  std::thread worker;
  std::atomic<bool> ended{false};

  SinpRig() {
    controllers::set_disabled({});
    controllers::set_rumble_map({});
  }
  // The pad thread reads the process-wide tables while it rumbles: it must be
  // gone before the process's statics are, so the rig waits for its end.
  ~SinpRig() {
    running->store(false);
    if (worker.joinable()) worker.join();
    if (!hub) return;
    auto shared = hub->shared;
    hub.reset();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::scoped_lock hold(shared->subscribers_mu);
        if (shared->ended) return;
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the pad thread did not end";
  }

  SessionInputContext context(bool with_hub = true) {
    SessionInputContext ctx;
    ctx.emit = [this](std::string_view event, const core::json::Value&) {
      if (event == kLeaveEvent) leaves.fetch_add(1);
    };
    ctx.running = running;
    ctx.controller_order = order;
    ctx.emulation = emulation;
    ctx.pane_count = panes;
    ctx.active_session = active;
    ctx.input_queue = input.first;
    ctx.rumble_queue = std::move(rumble.second);
    ctx.session_id = 0;
    ctx.hub = with_hub && hub ? &*hub : nullptr;
    ctx.clock = &clock;
    return ctx;
  }
  void start() {
    worker = std::thread([this, ctx = context()]() mutable {
      session_input_task(std::move(ctx));
      ended.store(true);
    });
  }
  void stop() {
    running->store(false);
    worker.join();
  }
  // Every event queued within `within`.
  std::vector<wire::InputEvent> drain(std::chrono::milliseconds within = 100ms) {
    std::vector<wire::InputEvent> got;
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      while (auto e = input.second.try_receive()) got.push_back(*e);
      std::this_thread::sleep_for(2ms);
    }
    return got;
  }
  // Waits (bounded) for the first event that matches.
  template <class Pred>
  std::optional<wire::InputEvent> await_event(Pred pred, std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      while (auto e = input.second.try_receive()) {
        if (pred(*e)) return e;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  bool snapshot_has(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      if (controllers::snapshot(*hub).size() == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

const wire::GamepadSlot* sinp_slot(const wire::InputEvent& e) { return std::get_if<wire::GamepadSlot>(&e); }

TEST(SessionInput, NoHubEndsAtOnceAndSendsNothing) {
  SinpRig rig;
  auto ctx = rig.context(false);
  const auto t0 = std::chrono::steady_clock::now();
  session_input_task(std::move(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(rig.drain(30ms).empty());
}

TEST(SessionInput, OnePadAnnouncedRefreshedAndAtRestAfterTheStop) {
  SinpRig rig;
  ASSERT_TRUE(rig.hub);
  const auto id = rig.pads->plug(sinp_pad(1));
  ASSERT_TRUE(rig.snapshot_has(1));
  rig.start();
  auto first = rig.await_event([](const auto& e) { return sinp_slot(e) != nullptr; });
  ASSERT_TRUE(first);
  EXPECT_EQ(sinp_slot(*first)->slot, 0);
  // Nothing changes and the clock stands: nothing more.
  EXPECT_TRUE(rig.drain(100ms).empty());
  // A second later the state goes again.
  rig.clock.advance(1s);
  auto again = rig.await_event([](const auto& e) { return sinp_slot(e) != nullptr; }, 500ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(sinp_slot(*again)->state, sinp_slot(*first)->state);
  // A stick moved: sent at once.
  rig.pads->update(id, [](SimPad& p) { p.axes[0] = 1000; });
  auto moved = rig.await_event([](const auto& e) { return sinp_slot(e) && sinp_slot(e)->state.left_x == 1000; });
  ASSERT_TRUE(moved);
  const auto rumbles_before = rig.pads->rumbles().size();
  rig.stop();
  EXPECT_TRUE(rig.ended.load());
  // Slot 0's pad told to stop; the other slots have no pad here.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (rig.pads->rumbles().size() == rumbles_before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  const auto rumbles = rig.pads->rumbles();
  ASSERT_EQ(rumbles.size(), rumbles_before + 1);
  EXPECT_EQ(rumbles.back().low, 0);
  EXPECT_EQ(rumbles.back().high, 0);
  EXPECT_TRUE(rig.drain(50ms).empty());
}

TEST(SessionInput, HostRumbleReachesThePadOnItsSlot) {
  SinpRig rig;
  ASSERT_TRUE(rig.hub);
  const auto a = rig.pads->plug(sinp_pad(1));
  const auto b = rig.pads->plug(sinp_pad(2));
  ASSERT_TRUE(rig.snapshot_has(2));
  const auto snap = controllers::snapshot(*rig.hub);
  // b first in the order: b plays on 0, a on 1.
  rig.order->set({snap[1].uuid, snap[0].uuid});
  rig.start();
  ASSERT_TRUE(rig.await_event([](const auto& e) { return sinp_slot(e) && sinp_slot(e)->slot == 1; }));
  ASSERT_TRUE(rig.rumble.first.try_send(hold::RumbleEntry{1, 255, 0}) == core::runtime::TrySend::Sent);
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (rig.pads->rumbles().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  const auto rumbles = rig.pads->rumbles();
  ASSERT_EQ(rumbles.size(), 1u);
  // The pad in slot 1 is a (by uuid it is the first, which the slot rule alone would not give slot 1).
  EXPECT_EQ(rumbles[0].instance, a);
  EXPECT_EQ(rumbles[0].low, 43520);
  EXPECT_EQ(rumbles[0].high, 0);
  (void)b;
}

// The hold task gone (its queue closed) does not end the worker; the stop
// then quiets each slot's pad by the slot rules, slot 0 first.
TEST(SessionInput, AfterAClosedQueueTheStopQuietsEverySlotInOrder) {
  SinpRig rig;
  ASSERT_TRUE(rig.hub);
  std::vector<platform::gamepads::InstanceId> ids;
  for (std::uint8_t tail = 1; tail <= 4; ++tail) ids.push_back(rig.pads->plug(sinp_pad(tail)));
  ASSERT_TRUE(rig.snapshot_has(4));
  const auto snap = controllers::snapshot(*rig.hub);
  // Listed: the fourth on 0, the third on 1; the unlisted first and second take 2 and 3.
  rig.order->set({snap[3].uuid, snap[2].uuid});
  rig.start();
  ASSERT_TRUE(rig.await_event([](const auto& e) { return sinp_slot(e) && sinp_slot(e)->slot == 3; }));
  { auto gone = std::move(rig.input.second); }
  rig.pads->update(ids[0], [](SimPad& p) { p.axes[0] = 500; });
  // Still routing the host's rumble after the queue closed.
  ASSERT_TRUE(rig.rumble.first.try_send(hold::RumbleEntry{2, 30, 0}) == core::runtime::TrySend::Sent);
  auto rumbles_until = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (rig.pads->rumbles().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return rig.pads->rumbles();
  };
  ASSERT_EQ(rumbles_until(1).size(), 1u);
  EXPECT_EQ(rig.pads->rumbles()[0].instance, ids[0]);
  rig.stop();
  const auto rumbles = rumbles_until(5);
  ASSERT_EQ(rumbles.size(), 5u);
  const std::vector<platform::gamepads::InstanceId> want = {ids[3], ids[2], ids[0], ids[1]};
  for (std::size_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(rumbles[slot + 1].instance, want[slot]) << "slot " << slot;
    EXPECT_EQ(rumbles[slot + 1].low, 0);
    EXPECT_EQ(rumbles[slot + 1].high, 0);
  }
}

TEST(SessionInput, LeaveChordOncePerHold) {
  SinpRig rig;
  ASSERT_TRUE(rig.hub);
  const auto id = rig.pads->plug(sinp_pad(1));
  ASSERT_TRUE(rig.snapshot_has(1));
  controllers::set_disabled({controllers::snapshot(*rig.hub)[0].uuid});  // read before the state is zeroed
  rig.start();
  auto chord = [&](bool down) {
    rig.pads->update(id, [down](SimPad& p) { p.buttons[9] = p.buttons[10] = p.buttons[4] = p.buttons[6] = down; });
  };
  auto leaves_after = [&](int want) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (rig.leaves.load() < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(150ms);  // held on across several passes
    return rig.leaves.load();
  };
  EXPECT_EQ(leaves_after(0), 0);
  chord(true);
  EXPECT_EQ(leaves_after(1), 1);
  // Enabled again, so the pass that sees the release shows it on the queue.
  controllers::set_disabled({});
  rig.pads->update(id, [](SimPad& p) { p.buttons[4] = false; });
  ASSERT_TRUE(rig.await_event([](const auto& e) {
    return sinp_slot(e) && sinp_slot(e)->state.buttons != 0 && (sinp_slot(e)->state.buttons & kLeaveChordMask) != kLeaveChordMask;
  }));
  EXPECT_EQ(leaves_after(1), 1);
  chord(true);
  EXPECT_EQ(leaves_after(2), 2);
}

TEST(SessionInput, TwoPanesOnlyTheActiveSessionOrTheLockHolderDrives) {
  SinpRig rig;
  ASSERT_TRUE(rig.hub);
  rig.pads->plug(sinp_pad(1));
  ASSERT_TRUE(rig.snapshot_has(1));
  const auto uuid = controllers::snapshot(*rig.hub)[0].uuid;
  rig.panes->set(2);
  rig.active->store(5);
  rig.start();
  EXPECT_TRUE(rig.drain(100ms).empty());
  // Locked to this session (id 0): driven whatever is active.
  controllers::lock_controller(uuid, 0);
  EXPECT_TRUE(rig.await_event([](const auto& e) { return sinp_slot(e) != nullptr; }));
  controllers::release_locks(0);
  rig.clock.advance(1s);
  EXPECT_TRUE(rig.drain(100ms).empty());
  // Active session back to 0: this session drives the unlocked pad.
  rig.active->store(0);
  EXPECT_TRUE(rig.await_event([](const auto& e) { return sinp_slot(e) != nullptr; }));
}

// No pad ever changes, so only the pass timer wakes the worker: each host
// rumble is still handed on, without a pad to hold its slot.
TEST(SessionInput, NoPadsThePassesGoOnWithoutNotices) {
  namespace log = core::log;
  log::CaptureSink cap;
  SinpRig rig;
  ASSERT_TRUE(rig.hub);
  rig.start();
  for (std::uint8_t round = 1; round <= 4; ++round) {
    ASSERT_TRUE(rig.rumble.first.try_send(hold::RumbleEntry{round, 9, 9}) == core::runtime::TrySend::Sent);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (cap.count(log::Level::Debug, controllers::kTarget, controllers::kNoPadForSlot) < round &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(cap.count(log::Level::Debug, controllers::kTarget, controllers::kNoPadForSlot), round);
    EXPECT_TRUE(cap.contains(log::Level::Debug, controllers::kTarget, controllers::kNoPadForSlot,
                             {{"slot", std::to_string(round)}, {"guid", ""}, {"pads", "0"}}))
        << cap.dump();
  }
  EXPECT_TRUE(rig.drain(50ms).empty());
  EXPECT_EQ(rig.leaves.load(), 0);
}

TEST(SessionInput, PaneCountNeverZero) {
  state::PaneCount panes;
  EXPECT_EQ(panes.get(), 1u);
  panes.set(0);
  EXPECT_EQ(panes.get(), 1u);
  panes.set(3);
  EXPECT_EQ(panes.get(), 3u);
}

}  // namespace
}  // namespace kestrune::app::play
