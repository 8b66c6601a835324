// The pad thread over scripted pads: what SDL cannot be made to do here
// (an initialisation that fails or never answers, battery levels, refused
// rumble, negative triggers) and the snapshot, notice and watcher rules.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <thread>

#include "app/controllers/controllers.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/gamepads.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::controllers {
namespace {

using namespace std::chrono_literals;
namespace log = core::log;
using platform::sim::SimGamepads;
using platform::sim::SimInit;
using platform::sim::SimPad;

// Builds a GUID with the vendor and product low byte first: 0x054C lands as 4C in byte 4 and 05 in
// byte 5. Since the uuid text is written from these bytes in order, pads sort by the swapped bytes
// and not by the numeric ids. The tail in byte 15 keeps pads of the same model apart, and orders
// them when the rest is equal.
std::array<std::uint8_t, 16> padsim_guid(std::uint16_t vendor, std::uint16_t product, std::uint8_t tail = 0) {
  std::array<std::uint8_t, 16> g{};
  g[0] = 0x03;
  g[4] = static_cast<std::uint8_t>(vendor & 0xFF);
  g[5] = static_cast<std::uint8_t>(vendor >> 8);
  g[8] = static_cast<std::uint8_t>(product & 0xFF);
  g[9] = static_cast<std::uint8_t>(product >> 8);
  g[15] = tail;
  return g;
}

SimPad padsim_pad(std::uint16_t vendor, std::uint16_t product, std::string name, std::uint8_t tail = 0) {
  SimPad p;
  p.guid = padsim_guid(vendor, product, tail);
  p.name = std::move(name);
  return p;
}

// Waits (bounded) until the snapshot satisfies `pred`.
template <class Pred>
bool padsim_until(const ControllerHub& hub, Pred pred, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred(snapshot(hub))) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline catches a change that landed during the final sleep, and
  // makes a zero limit still test the snapshot once.
  return pred(snapshot(hub));
}

// The member order matters: `pads` must be built before `hub`, whose initialiser passes it on, and
// on destruction the hub goes first. The hub is optional because create_hub may give none, so
// tests assert it before they dereference it.
struct PadSimRig {
  std::shared_ptr<SimGamepads> pads = std::make_shared<SimGamepads>();
  std::optional<ControllerHub> hub = create_hub(pads);
};

// Each case starts from an untouched pad and changes only what it names, so every other field of
// the wanted state also proves that nothing leaked into it.
TEST(PadsSim, ReadingFollowsTheBitTableAndTheAxisRules) {
  struct Case {
    const char* what;
    std::function<void(SimPad&)> set;
    GamepadState want;
  };
  auto st = [](std::uint32_t b, std::int16_t lx, std::int16_t ly, std::int16_t rx, std::int16_t ry, std::uint8_t lt,
               std::uint8_t rt) { return GamepadState{b, lx, ly, rx, ry, lt, rt}; };
  // The y axes change sign, and -32768 has to become 32767 because 32768 does not fit in 16 bits;
  // 32767 simply becomes -32767. Triggers go from 0..32767 down to 0..255 in steps of 128: 32767
  // gives 255, 128 gives 1, 127 gives 0, and anything negative counts as released.
  const std::vector<Case> cases = {
      {"at rest", [](SimPad&) {}, st(0, 0, 0, 0, 0, 0, 0)},
      {"left stick fully up", [](SimPad& p) { p.axes[1] = -32768; }, st(0, 0, 32767, 0, 0, 0, 0)},
      {"left stick fully down", [](SimPad& p) { p.axes[1] = 32767; }, st(0, 0, -32767, 0, 0, 0, 0)},
      {"right stick up, x kept", [](SimPad& p) { p.axes[2] = -5; p.axes[3] = -32768; }, st(0, 0, 0, -5, 32767, 0, 0)},
      {"left x kept", [](SimPad& p) { p.axes[0] = -32768; }, st(0, -32768, 0, 0, 0, 0, 0)},
      {"triggers full", [](SimPad& p) { p.axes[4] = 32767; p.axes[5] = 128; }, st(0, 0, 0, 0, 0, 255, 1)},
      {"trigger below one step", [](SimPad& p) { p.axes[4] = 127; }, st(0, 0, 0, 0, 0, 0, 0)},
      {"negative trigger", [](SimPad& p) { p.axes[4] = -32768; p.axes[5] = -1; }, st(0, 0, 0, 0, 0, 0, 0)},
      {"shoulders, back and start",
       [](SimPad& p) { p.buttons[9] = p.buttons[10] = p.buttons[4] = p.buttons[6] = true; }, st(240, 0, 0, 0, 0, 0, 0)},
      {"face buttons", [](SimPad& p) { p.buttons[0] = p.buttons[1] = p.buttons[2] = p.buttons[3] = true; },
       st(0x000F, 0, 0, 0, 0, 0, 0)},
      {"guide and stick presses", [](SimPad& p) { p.buttons[5] = p.buttons[7] = p.buttons[8] = true; },
       st(0x0700, 0, 0, 0, 0, 0, 0)},
      {"d-pad", [](SimPad& p) { p.buttons[11] = p.buttons[12] = p.buttons[13] = p.buttons[14] = true; },
       st(0x7800, 0, 0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    // A new simulator for each case, with read_state called on this thread: no hub or pad thread
    // takes part, so nothing has to be waited for.
    SimGamepads pads;
    SimPad p = padsim_pad(0x045E, 0x02EA, "x");
    c.set(p);
    const auto id = pads.plug(p);
    auto* handle = pads.open(id);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(read_state(pads, handle), c.want) << c.what;
    pads.close(handle);
  }
}

TEST(PadsSim, KindsAndUuidFromTheGuid) {
  struct Case {
    std::uint16_t vendor, product;
    PadKind kind;
    const char* label;
  };
  // The vendor alone is enough for Xbox (0x1234 stands for any product), while 0x054C needs a
  // listed product and otherwise falls back to Standard. Unknown is wanted for vendor and product
  // both zero; vendor 0 with product 5 is already Standard.
  const std::vector<Case> cases = {
      {0x054C, 0x0BA0, PadKind::Ds4, "DualShock 4"}, {0x054C, 0x0CE6, PadKind::Ds5, "DualSense"},
      {0x054C, 0x0268, PadKind::Ds3, "DualShock 3"}, {0x045E, 0x1234, PadKind::Xbox, "Xbox"},
      {0, 0, PadKind::Unknown, "Unknown"},          {0, 5, PadKind::Standard, "Standard Gamepad"},
      {0x054C, 0x0001, PadKind::Standard, "Standard Gamepad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of_guid(padsim_guid(c.vendor, c.product)), c.kind) << c.vendor << "/" << c.product;
    EXPECT_EQ(pad_kind_label(c.kind), c.label);
  }
  std::array<std::uint8_t, 16> g{};
  // Byte i becomes i * 0x11, so each byte has its own text: 00 shows that the leading zero is
  // kept, and a swapped or skipped byte would show at once. The last byte is then set apart to
  // prove that the text runs to the end of the array.
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint8_t>(i * 0x11);
  g[15] = 0xAB;
  EXPECT_EQ(uuid_text(g), "00112233445566778899aabbccddeeab");
}

TEST(PadsSim, BatteryLevelsBecomePercentages) {
  namespace gp = platform::gamepads;
  // Wired and Unknown carry no charge figure, so they map to nullopt and not to 0, which would
  // read as an empty battery.
  const std::vector<std::pair<gp::PowerLevel, std::optional<int>>> levels = {
      {gp::PowerLevel::Empty, 5},  {gp::PowerLevel::Low, 20},           {gp::PowerLevel::Medium, 70},
      {gp::PowerLevel::Full, 100}, {gp::PowerLevel::Max, 100},          {gp::PowerLevel::Wired, std::nullopt},
      {gp::PowerLevel::Unknown, std::nullopt},
  };
  for (const auto& [level, want] : levels) EXPECT_EQ(gp::power_percent(level), want) << static_cast<int>(level);

  // In the snapshot: capped at 100, negative is unknown.
  PadSimRig rig;
  ASSERT_TRUE(rig.hub);
  // 120 is cut to 100 and -1 becomes nullopt, while 0 has to stay a real reading of 0.
  const std::vector<std::pair<int, std::optional<std::uint8_t>>> raw = {{70, 70}, {120, 100}, {-1, std::nullopt}, {0, 0}};
  for (const auto& [percent, want] : raw) {
    SimPad p = padsim_pad(0x045E, 1, "b");
    p.battery = percent;
    const auto id = rig.pads->plug(p);
    EXPECT_TRUE(padsim_until(*rig.hub, [&](const auto& rows) { return rows.size() == 1 && rows[0].battery == want; }))
        << percent;
    rig.pads->unplug(id);
    // The row must be gone before the next round, or the next wait for exactly one row could meet
    // the old pad beside the new one.
    ASSERT_TRUE(padsim_until(*rig.hub, [](const auto& rows) { return rows.empty(); }));
  }
}

TEST(PadsSim, NamesAreRepairedAndMissingNamesEmpty) {
  PadSimRig rig;
  ASSERT_TRUE(rig.hub);
  // FF and FE can never occur in UTF-8. Each of them is replaced by its own U+FFFD (EF BF BD), so
  // two bad bytes give two replacement characters and the text around them stays.
  SimPad bad = padsim_pad(0x045E, 1, std::string("Pad \xFF\xFE one"), 1);
  SimPad none = padsim_pad(0x045E, 1, "", 2);
  // The helper can only pass a string, so the missing name is set afterwards. It has to come out
  // as an empty name, and the pad still gets its row.
  none.name = std::nullopt;
  rig.pads->plug(bad);
  rig.pads->plug(none);
  ASSERT_TRUE(padsim_until(*rig.hub, [](const auto& rows) { return rows.size() == 2; }));
  const auto rows = snapshot(*rig.hub);
  EXPECT_EQ(rows[0].name, "Pad \xEF\xBF\xBD\xEF\xBF\xBD one");
  EXPECT_EQ(rows[1].name, "");
}

TEST(PadsSim, ListRowsAreNumberedInUuidOrder) {
  PadSimRig rig;
  ASSERT_TRUE(rig.hub);
  // list takes a pointer because a null one stands for an absent hub; `&*` turns the optional's
  // content into that pointer.
  EXPECT_TRUE(list(&*rig.hub).empty());
  EXPECT_EQ(list_json(list(&*rig.hub)).to_text(), "[]");
  // Plugged out of order; two identical pads share a uuid.
  rig.pads->plug(padsim_pad(0x054C, 0x0CE6, "C", 9));
  rig.pads->plug(padsim_pad(0x045E, 0x02EA, "A", 1));
  SimPad charged = padsim_pad(0x054C, 0x0BA0, "B", 5);
  charged.battery = 70;
  rig.pads->plug(charged);
  rig.pads->plug(charged);
  ASSERT_TRUE(padsim_until(*rig.hub, [](const auto& rows) { return rows.size() == 4; }));
  // The expected order is B, B, C, A. B and C share the vendor bytes, so the product decides
  // between them: A0 0B for 0x0BA0 sorts before E6 0C for 0x0CE6. The tails never come into play
  // here.
  const auto rows = list(&*rig.hub);
  ASSERT_EQ(rows.size(), 4u);
  // Sony's vendor bytes (4c 05) sort before Microsoft's (5e 04).
  EXPECT_EQ(rows[0].uuid, rows[1].uuid);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].index, i);
    if (i > 0) {
      // Less-or-equal and not less, because the two identical pads have equal uuids and still get
      // an index each.
      EXPECT_LE(rows[i - 1].uuid, rows[i].uuid);
    }
  }
  EXPECT_EQ(rows[1].to_json().to_text(),
            R"({"index":1,"uuid":")" + rows[1].uuid +
                R"(","name":"B","kind":"Ds4","label":"DualShock 4","connected":true,"battery":70})");
  EXPECT_EQ(rows[2].name, "C");
  EXPECT_EQ(rows[2].kind, PadKind::Ds5);
  EXPECT_EQ(rows[3].to_json().to_text(),
            R"({"index":3,"uuid":")" + rows[3].uuid +
                R"(","name":"A","kind":"Xbox","label":"Xbox","connected":true,"battery":null})");
}

TEST(PadsSim, SubscriptionsCoalesceAndARestingPadWakesNobody) {
  PadSimRig rig;
  ASSERT_TRUE(rig.hub);
  const auto id = rig.pads->plug(padsim_pad(0x045E, 1, "rest"));
  ASSERT_TRUE(padsim_until(*rig.hub, [](const auto& rows) { return rows.size() == 1; }));
  // Subscribed only after the pad's row is visible, so the plug itself cannot add a later notice
  // that would spoil the resting check below.
  auto sub = subscribe(*rig.hub);
  EXPECT_EQ(sub.wait_for(0ms), Wake::Notice);  // one notice waits from the start
  EXPECT_EQ(sub.wait_for(200ms), Wake::TimedOut);
  // Many changes while nobody reads: one notice, then the latest snapshot.
  for (std::int16_t v = 1; v <= 5; ++v) {
    // The pauses give the pad thread time to publish the values one by one, 1000 up to 5000, so
    // that there really are several notices to merge.
    rig.pads->update(id, [&](SimPad& p) { p.axes[0] = static_cast<std::int16_t>(v * 1000); });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sub.wait_for(1s), Wake::Notice);
  // The slot remembers that something changed, not how often: after one notice is taken nothing is
  // left, although five values were set.
  EXPECT_EQ(sub.wait_for(0ms), Wake::TimedOut);
  EXPECT_EQ(snapshot(*rig.hub)[0].state.left_x, 5000);
  // A one-bit change counts (no dead zone).
  rig.pads->update(id, [](SimPad& p) { p.axes[0] = 5001; });
  EXPECT_EQ(sub.wait_for(1s), Wake::Notice);
}

TEST(PadsSim, DroppedSubscribersLeaveTheList) {
  PadSimRig rig;
  ASSERT_TRUE(rig.hub);
  auto keep = subscribe(*rig.hub);
  EXPECT_EQ(keep.wait_for(0ms), Wake::Notice);
  // This subscription is a temporary that dies at the end of the statement and takes its entry off
  // the list, which is why the count below is back to one.
  EXPECT_NE(subscribe(*rig.hub).id(), keep.id());
  {
    // The lock is held only inside this block. The pad thread needs the same list to send notices,
    // so holding on to it during the waits below would stall the very thing being waited for.
    std::scoped_lock lock(rig.hub->shared->subscribers_mu);
    EXPECT_EQ(rig.hub->shared->subscribers.size(), 1u);
  }
  // One that vanished without unregistering goes at the next notice.
  {
    std::scoped_lock lock(rig.hub->shared->subscribers_mu);
    // The list holds weak pointers. Nobody else owns this new slot, so it has expired by the end
    // of the statement and the entry is dead from the start.
    rig.hub->shared->subscribers.emplace_back(999, std::make_shared<NoticeSlot>());
  }
  rig.pads->plug(padsim_pad(0x045E, 1, "n"));
  EXPECT_EQ(keep.wait_for(2s), Wake::Notice);
  std::scoped_lock lock(rig.hub->shared->subscribers_mu);
  EXPECT_EQ(rig.hub->shared->subscribers.size(), 1u);
}

// The watcher on its own thread, ended by dropping the hub (its pad thread then ends).
struct PadSimWatcher {
  // Guards `events`, which the callback fills on the watcher's thread while the test reads it from
  // its own.
  std::mutex mu;
  std::vector<std::string> events;
  std::thread thread;
  void start(const ControllerHub& hub) {
    // Captures the shared state by value and not the hub: the watcher must not keep the hub alive,
    // or dropping the hub in the test would not end it. The thread has to be joined before this
    // object is destroyed, as a std::thread that is still joinable ends the process.
    thread = std::thread([this, shared = hub.shared] {
      watch_pads(shared, [this](const core::json::Value& v) {
        std::scoped_lock lock(mu);
        events.push_back(v.to_text());
      });
    });
  }
  // Returns a copy made under the lock, so the caller can search it while further events arrive.
  std::vector<std::string> seen() {
    std::scoped_lock lock(mu);
    return events;
  }
};

// Waits until the newest subscriber has taken the notice that waited for it
// (a watcher then reads its first snapshot at once).
bool padsim_newest_took_its_notice(GamepadShared& shared, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      // Both locks end with this inner block, before the sleep, so the watcher gets its chance to
      // register and to take its notice.
      std::scoped_lock lock(shared.subscribers_mu);
      // Ids are compared because a higher id means a later subscriber; the position in the list is
      // not relied on. An empty list gives end(), and the loop simply tries again.
      const auto newest = std::max_element(shared.subscribers.begin(), shared.subscribers.end(),
                                           [](const auto& a, const auto& b) { return a.first < b.first; });
      if (newest != shared.subscribers.end()) {
        if (auto slot = newest->second.lock()) {
          // The slot's lock is taken while the list's lock is held. Code that needs both has to
          // keep this order, list first and slot second, or two threads could block each other.
          std::scoped_lock l(slot->mu);
          if (!slot->pending) return true;
        }
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(PadsSim, WatcherAnnouncesOnlyPadsNewSinceThePreviousNotice) {
  auto pads = std::make_shared<SimGamepads>();
  auto hub = create_hub(pads);
  ASSERT_TRUE(hub);
  // This pad is in place before the watcher starts, so it belongs to the first snapshot, which is
  // the base for comparison and must not be announced.
  pads->plug(padsim_pad(0x045E, 1, "already here", 1));
  ASSERT_TRUE(padsim_until(*hub, [](const auto& rows) { return rows.size() == 1; }));
  PadSimWatcher w;
  w.start(*hub);
  ASSERT_TRUE(padsim_newest_took_its_notice(*hub->shared));  // its first notice: only kept
  EXPECT_TRUE(w.seen().empty());

  // Plugged and unplugged between two notices: nothing.
  ASSERT_TRUE(run_on_pad_thread(*hub, [&] {
    // Both calls run on the pad thread itself, which therefore cannot rescan between them: no
    // snapshot ever holds this pad. From the test's thread the pair could be split by a rescan and
    // the pad announced.
    const auto id = pads->plug(padsim_pad(0x045E, 1, "blink", 2));
    pads->unplug(id);
  }));
  // Absence cannot be waited for, so the test allows a fixed time in which a wrong event would
  // have shown up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(w.seen().empty());

  SimPad late = padsim_pad(0x054C, 0x0BA0, "late", 3);
  late.battery = 20;
  pads->plug(late);
  pads->plug(padsim_pad(0x054C, 0x0CE6, "unknown charge", 4));
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (w.seen().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // The loop above stops at two events; this extra time lets a wrong third one arrive, so that the
  // exact count below means something.
  std::this_thread::sleep_for(50ms);
  const auto seen = w.seen();
  // Both rows may land in one snapshot or two; either way each once, with name and battery.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), R"({"name":"late","battery":20})"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), R"({"name":"unknown charge","battery":null})"), seen.end());

  hub.reset();  // the pad thread ends, the notice channel closes, the watcher returns
  w.thread.join();
}

TEST(PadsSim, NoSdlMeansAbsentHubEmptyListsAndOneWarning) {
  struct Case {
    const char* what;
    SimInit init;
    std::chrono::milliseconds wait;
  };
  // The hanging case waits the real 5 s.
  const std::vector<Case> cases = {{"init fails", SimInit::Fails, kAnswerWait},
                                   {"init never answers", SimInit::Hangs, kAnswerWait}};
  for (const auto& c : cases) {
    log::CaptureSink cap;
    auto pads = std::make_shared<SimGamepads>(c.init);
    // Atomic because the factory runs on whichever of the caller threads reaches the cell first.
    std::atomic<int> made{0};
    HubCell cell([&] {
      ++made;
      return create_hub(pads, c.wait);
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    // Filled with a non-null value that is never dereferenced. If a caller failed to store its
    // result, the slot would differ from nullptr and the check below would notice.
    std::vector<const ControllerHub*> got(6, reinterpret_cast<const ControllerHub*>(1));
    // Each thread writes only its own element, and the vector keeps its size, so no lock is
    // needed; the joins come before the results are read.
    for (std::size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = cell.get(); });
    for (auto& t : callers) t.join();
    const auto took = std::chrono::steady_clock::now() - t0;
    for (auto* h : got) EXPECT_EQ(h, nullptr) << c.what;
    // A later call gets the remembered failure: the factory count checked next is still 1.
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(made.load(), 1) << c.what;
    if (c.init == SimInit::Hangs) {
      // The lower bound, a little under 5 s, shows that the full wait took place. The upper one
      // shows that the six callers shared it: six waits one after another would take 30 s.
      EXPECT_GE(took, 4900ms);
      EXPECT_LT(took, 8s);
    }
    EXPECT_TRUE(list(cell.get()).empty());
    test_rumble(cell.get(), "00");  // nothing to reach: no effect, no wait
    EXPECT_EQ(cap.count(log::Level::Warn, kTarget, kUnavailable), 1u) << c.what << cap.dump();
    EXPECT_EQ(cap.count(log::Level::Info, kTarget, kUp), 0u);
    pads->release_init();  // a late answer finds nobody; the thread then ends on its own
    EXPECT_TRUE(pads->rumbles().empty());
  }
}

TEST(PadsSim, UpAndOpenedAndRemovedAreLogged) {
  log::CaptureSink cap;
  PadSimRig rig;
  ASSERT_TRUE(rig.hub);
  // Logged just after the answer, so it may follow the hub's return.
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (!cap.contains(log::Level::Info, kTarget, kUp) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cap.count(log::Level::Info, kTarget, kUp), 1u);
  SimPad p = padsim_pad(0x054C, 0x0BA0, "Wireless Controller");
  const auto id = rig.pads->plug(p);
  ASSERT_TRUE(padsim_until(*rig.hub, [](const auto& rows) { return rows.size() == 1; }));
  // There is no wait loop here, so the opened line must already be logged when the row appears in
  // a snapshot. The removed line below depends on the same order: logged first, then the row goes.
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kOpened,
                           {{"instance", id}, {"uuid", uuid_text(p.guid)}, {"kind", "Ds4"},
                            {"name", "Wireless Controller"}}))
      << cap.dump();
  rig.pads->unplug(id);
  ASSERT_TRUE(padsim_until(*rig.hub, [](const auto& rows) { return rows.empty(); }));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kRemoved, {{"instance", id}, {"name", "Wireless Controller"}}));
  // Checked straight after the row has gone, so the handle must be closed before the snapshot
  // without the pad is published.
  EXPECT_EQ(rig.pads->open_pads(), 0);
}

TEST(PadsSim, APadThatCannotOpenIsTriedAgainAtTheNextRescan) {
  PadSimRig rig;
  ASSERT_TRUE(rig.hub);
  SimPad shy = padsim_pad(0x045E, 1, "shy");
  // Plugging still succeeds and gives an id, but opening fails, so the pad must not appear in the
  // snapshot.
  shy.opens = false;
  const auto id = rig.pads->plug(shy);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(snapshot(*rig.hub).empty());
  rig.pads->update(id, [](SimPad& p) { p.opens = true; });
  rig.pads->plug(padsim_pad(0x045E, 2, "other"));  // any device event rescans
  EXPECT_TRUE(padsim_until(*rig.hub, [](const auto& rows) { return rows.size() == 2; }));
}

// --- rumble ---

struct PadSimRumbleCase {
  const char* what;
  std::optional<std::string> guid;  // "first" / "second" stand for the pads' uuids
  std::uint8_t slot, large, small;
  // When absent, the pad is given 30000, as the wanted calls below show.
  std::optional<std::uint32_t> duration;
  std::map<std::string, std::uint8_t> levels;  // by "first"/"second"
  std::set<std::string> disabled;
  // Empty means that no rumble call may reach any pad.
  std::optional<platform::sim::SimRumble> want;  // instance 1 = first, 2 = second
  // The level as it is logged, before any limit is applied: 7 is logged as "7" although it acts as
  // 3. A pad without an entry logs "2".
  std::string lvl;
};

TEST(PadsSim, RumbleChoosesThePadScalesByLevelAndHonoursTheDisabledSet) {
  using platform::sim::SimRumble;
  // Each strength is multiplied by 256 and by level / 3, rounded down, with the large motor going
  // to `low` and the small one to `high`. At level 2, 255 gives 65280 * 2 / 3 = 43520, 10 gives
  // 1706 and 20 gives 3413; at level 1, 3 gives 256. Level 0 still makes a call, with both
  // strengths zero, while a disabled pad gets no call.
  const std::vector<PadSimRumbleCase> cases = {
      {"no level entry", "first", 0, 255, 0, std::nullopt, {}, {}, SimRumble{1, 43520, 0, 30000}, "2"},
      {"level 0 silences", "first", 0, 255, 255, std::nullopt, {{"first", 0}}, {}, SimRumble{1, 0, 0, 30000}, "0"},
      {"level 3 full", "first", 0, 255, 255, 500, {{"first", 3}}, {}, SimRumble{1, 65280, 65280, 500}, "3"},
      {"level 7 acts as 3", "second", 0, 255, 1, std::nullopt, {{"second", 7}}, {}, SimRumble{2, 65280, 256, 30000},
       "7"},
      {"level 1", "second", 0, 3, 0, std::nullopt, {{"second", 1}}, {}, SimRumble{2, 256, 0, 30000}, "1"},
      {"unknown uuid falls back to its slot", "feed", 1, 255, 255, std::nullopt, {}, {},
       SimRumble{2, 43520, 43520, 30000}, "2"},
      {"no guid: slot 0 is the first in uuid order", std::nullopt, 0, 10, 20, std::nullopt, {}, {},
       SimRumble{1, 1706, 3413, 30000}, "2"},
      {"disabled pad: no call", "second", 0, 255, 255, std::nullopt, {}, {"second"}, std::nullopt, ""},
      {"slot beyond the pads", std::nullopt, 2, 255, 255, std::nullopt, {}, {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    log::CaptureSink cap;
    SimGamepads pads;
    // "second" is plugged first: the choice by slot follows uuid order, not plugging order.
    SimPad second = padsim_pad(0x054C, 0x0BA0, "second pad", 2);
    SimPad first = padsim_pad(0x045E, 0x02EA, "first pad", 1);
    // Byte 0 opens the uuid text and so decides the order on its own. Without these two lines the
    // vendor bytes would decide, and 4C would put the second pad before the first pad's 5E.
    second.guid[0] = 0x05;
    first.guid[0] = 0x03;
    pads.plug(first);
    pads.plug(second);
    PadTable table;
    // Fills the table by opening the pads on this thread, as no hub exists here to do it. The
    // handles therefore belong to the test, which closes them at the end of each round.
    rescan(pads, table);
    ASSERT_EQ(table.size(), 2u);
    const std::string u1 = uuid_text(first.guid), u2 = uuid_text(second.guid);
    // Turns the table's two words into the real uuids. Other text passes unchanged, so "feed"
    // stays a uuid that no pad has.
    auto real = [&](const std::string& k) { return k == "first" ? u1 : k == "second" ? u2 : k; };
    std::map<std::string, std::uint8_t> levels;
    for (const auto& [k, v] : c.levels) levels[real(k)] = v;
    std::set<std::string> off;
    for (const auto& k : c.disabled) off.insert(real(k));
    // Levels and disabled pads are not tied to a hub or a table; they are shared by the whole
    // process. Both are set again for each case, even when empty, and cleared after the loop so
    // that other tests start from the defaults.
    set_rumble_map(levels);
    set_disabled(off);
    RumbleCommand cmd{c.guid ? std::optional<std::string>(real(*c.guid)) : std::nullopt, c.duration, c.slot, c.large,
                      c.small};
    rumble(pads, table, cmd);
    const auto calls = pads.rumbles();
    if (c.want) {
      ASSERT_EQ(calls.size(), 1u) << c.what;
      EXPECT_EQ(calls[0], *c.want) << c.what << ": " << calls[0].low << "/" << calls[0].high;
      EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, kRumbled,
                               {{"slot", std::to_string(c.slot)},
                                {"large", std::to_string(c.large)},
                                {"small", std::to_string(c.small)},
                                {"lvl", c.lvl},
                                {"ok", "true"}}))
          << c.what << cap.dump();
    } else {
      EXPECT_TRUE(calls.empty()) << c.what;
      EXPECT_EQ(cap.count(log::Level::Debug, kTarget, kRumbled), 0u) << c.what;
    }
    for (auto& [id, e] : table) pads.close(e.pad);
  }
  set_rumble_map({});
  set_disabled({});
}

TEST(PadsSim, RumbleWithoutPadsAndRefusedRumbleAreOnlyLogged) {
  log::CaptureSink cap;
  SimGamepads pads;
  PadTable table;
  rumble(pads, table, RumbleCommand{"abc", std::nullopt, 0, 255, 255});
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, kNoPadForSlot, {{"slot", "0"}, {"guid", "abc"}, {"pads", "0"}}))
      << cap.dump();
  SimPad deaf = padsim_pad(0x045E, 1, "deaf");
  // The refusal comes from the pad: the call is still made and recorded once, and only the logged
  // result says false.
  deaf.rumble_ok = false;
  pads.plug(deaf);
  rescan(pads, table);
  rumble(pads, table, RumbleCommand{std::nullopt, std::nullopt, 0, 255, 255});
  EXPECT_EQ(pads.rumbles().size(), 1u);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, kRumbled, {{"name", "deaf"}, {"ok", "false"}}));
  for (auto& [id, e] : table) pads.close(e.pad);
}

TEST(PadsSim, TestRumbleAndSendRumbleReachThePadThread) {
  PadSimRig rig;
  ASSERT_TRUE(rig.hub);
  SimPad p = padsim_pad(0x045E, 1, "target", 7);
  const auto id = rig.pads->plug(p);
  ASSERT_TRUE(padsim_until(*rig.hub, [](const auto& rows) { return rows.size() == 1; }));
  test_rumble(&*rig.hub, uuid_text(p.guid));
  // Zero strengths are sent like any others and must not be skipped, since that is how a running
  // rumble is stopped. Without a guid, slot 0 finds the only pad.
  send_rumble(*rig.hub, std::nullopt, 0, 0, 0);
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (rig.pads->rumbles().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  const auto calls = rig.pads->rumbles();
  ASSERT_EQ(calls.size(), 2u);
  // No level is set for this pad, so full strength on both motors becomes 43520, and test_rumble
  // brings its own duration of 500. The order of the two calls also shows that commands are
  // carried out as they were sent.
  EXPECT_EQ(calls[0], (platform::sim::SimRumble{id, 43520, 43520, 500}));
  EXPECT_EQ(calls[1], (platform::sim::SimRumble{id, 0, 0, 30000}));
  // Disabled: test_rumble does nothing.
  set_disabled({uuid_text(p.guid)});
  test_rumble(&*rig.hub, uuid_text(p.guid));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rig.pads->rumbles().size(), 2u);
  set_disabled({});
}

TEST(PadsSim, SendRumbleAfterThePadThreadEndedIsDropped) {
  auto pads = std::make_shared<SimGamepads>();
  auto hub = create_hub(pads);
  ASSERT_TRUE(hub);
  auto sub = subscribe(*hub);
  // The copy shares the hub's state, so the command channel and the subscriber list can still be
  // used after the original is gone.
  ControllerHub copy = *hub;
  // Close the receiving side by ending the thread: drop every sender but this one's channel state.
  hub.reset();
  copy.commands.close();
  // Starts as Notice only to enter the loop, which takes any notices still waiting until the
  // channel reports its end. A timeout leaves the loop as well and then fails the check.
  Wake w = Wake::Notice;
  while (w == Wake::Notice) w = sub.wait_for(2s);
  EXPECT_EQ(w, Wake::Closed);
  for (int i = 0; i < 100; ++i) send_rumble(copy, std::nullopt, 0, 1, 1);  // more than 64, none blocks
  EXPECT_TRUE(pads->rumbles().empty());
  auto late = subscribe(copy);
  EXPECT_EQ(late.wait_for(0ms), Wake::Notice);  // the one waiting notice, then closed
  EXPECT_EQ(late.wait_for(0ms), Wake::Closed);
}

// Makes every new thread of this process fail with EAGAIN from now on (clone3
// outright, clone when it asks for a thread); false when no filter is allowed.
bool padsim_refuse_threads() {
  // Jump offsets count from the following instruction, so adding or removing one means adjusting
  // them. clone3 skips three ahead to the errno return, because its flags lie in memory that a
  // filter cannot read. clone goes on to load its flags from args[0] and is refused only with
  // CLONE_THREAD set, so fork still works; other calls land on the allow at the end.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The kernel demands this flag before an unprivileged process may install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // An installed filter cannot be taken off again, so this function may only run in a child
  // process that is about to exit.
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool padsim_filters_allowed() {
  // The attempt is made in a forked child, because success would leave the test process itself
  // unable to start threads.
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers inherited from the parent, which would
  // otherwise run or be written twice.
  if (pid == 0) ::_exit(padsim_refuse_threads() ? 0 : 1);
  int status = 0;
  // The pid is tested first: waitpid with -1 would wait for any child. A child that was killed by
  // a signal counts as not allowed in the line below.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A pad thread that cannot be made: the hub is absent at once, with no
// warning (the warning is for an SDL that failed or did not answer).
TEST(PadsSimDeathTest, AThreadThatCannotBeMadeLeavesNoHubAndNoLog) {
  if (!padsim_filters_allowed())
    GTEST_SKIP() << "seccomp filters are not allowed here, so thread creation cannot be made to fail";
  const auto in_child = [] {
    auto pads = std::make_shared<SimGamepads>();
    log::CaptureSink cap;
    // Each step has its own exit code, so a failed test tells which one went wrong: 2 no filter, 3
    // a thread still started, 4 a hub came back, 5 something was logged.
    if (!padsim_refuse_threads()) ::_exit(2);
    // The filter works: a plain thread cannot start either.
    if (platform::start_detached_thread("probe", [] {})) ::_exit(3);
    if (create_hub(pads)) ::_exit(4);
    if (!cap.of_target(kTarget).empty()) ::_exit(5);
    ::_exit(0);
  };
  // EXPECT_EXIT runs the lambda in a child process, which keeps the lasting filter away from the
  // other tests. googletest runs suites whose names end in DeathTest first, before other tests
  // have started threads.
  EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
}

// --- locks ---

TEST(PadsLocks, OwnersMoveUnlockOnlyByOwnerReleaseKeepsOthers) {
  // The steps build on one another: each acts on what the previous one left, and the three fields
  // give the owners wanted afterwards, with nullopt for unlocked. Reordering them changes what the
  // later rows mean.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::optional<std::uint64_t> pad_a, pad_b, dev;
  };
  // The lock tables belong to the process and not to a hub, so the names are chosen not to meet
  // those of other tests.
  const std::string a = "locktest-a", b = "locktest-b", d = "locktest-kbd";
  const std::vector<Step> steps = {
      {"1 locks a", [&] { lock_controller(a, 1); }, 1, std::nullopt, std::nullopt},
      {"2 takes a over", [&] { lock_controller(a, 2); }, 2, std::nullopt, std::nullopt},
      {"1 unlocks a: no effect", [&] { unlock_controller(a, 1); }, 2, std::nullopt, std::nullopt},
      {"1 unlocks an unlocked pad", [&] { unlock_controller(b, 1); }, 2, std::nullopt, std::nullopt},
      {"1 locks b and a device", [&] { lock_controller(b, 1); lock_kbm_device(d, 1); }, 2, 1, 1},
      {"2 unlocks the device: no effect", [&] { unlock_kbm_device(d, 2); }, 2, 1, 1},
      {"release 1", [&] { release_locks(1); }, 2, std::nullopt, std::nullopt},
      {"2 unlocks a", [&] { unlock_controller(a, 2); }, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(controller_lock_owner(a), s.pad_a) << s.what;
    EXPECT_EQ(controller_lock_owner(b), s.pad_b) << s.what;
    EXPECT_EQ(kbm_device_lock_owner(d), s.dev) << s.what;
  }
}

TEST(PadsLocks, SettingsReplaceTheWholeTable) {
  set_rumble_map({{"lv-a", 0}, {"lv-b", 3}});
  EXPECT_EQ(rumble_level("lv-a"), 0);
  // A uuid without an entry has level 2, which differs from a stored 0: 0 silences the pad.
  EXPECT_EQ(rumble_level("lv-c"), 2);
  set_rumble_map({{"lv-c", 1}});
  // The second map does not mention lv-a, so its old 0 is gone and the default returns; merging
  // the maps would have kept it silent.
  EXPECT_EQ(rumble_level("lv-a"), 2);
  EXPECT_EQ(rumble_level("lv-c"), 1);
  set_disabled({"ds-a", "ds-b"});
  EXPECT_TRUE(is_disabled("ds-a"));
  set_disabled({"ds-b"});
  EXPECT_FALSE(is_disabled("ds-a"));
  EXPECT_TRUE(is_disabled("ds-b"));
  set_rumble_map({});
  set_disabled({});
}

}  // namespace
}  // namespace kestrune::app::controllers
