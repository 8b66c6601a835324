// The privacy-mode input blocker over scripted hook records: what reaches
// the desktop, the one release of a key held at start, the local way out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/host/privacy/blocker.hpp"

namespace kestrune::app::host::privacy {
namespace {

namespace hooks = platform::hooks;
using hooks::Verdict;
using namespace std::chrono_literals;

// Atomic because the turn-off is called on a thread of its own while the test reads the count.
std::atomic<int> privblk_turn_offs{0};
void privblk_count_turn_off() { privblk_turn_offs.fetch_add(1); }

// Starts a run with the given codes down, and the counting turn-off set.
void privblk_start_run(const std::set<std::uint32_t>& down) {
  // The blocker keeps its state in globals, so each run begins here. fill_held_at_start asks the
  // predicate for each code before it returns, which makes the reference to down good enough, and
  // it also clears the combination and the started flag.
  privblk_turn_offs.store(0);
  set_off_by_local_keys(&privblk_count_turn_off);
  fill_held_at_start([&down](std::uint32_t vk) { return down.count(vk) != 0; });
}

// The held set is a bitmap with 64 codes to a word. For 'A', code 65, that is word 65 / 64 = 1 and
// bit 65 % 64 = 1.
bool privblk_held(std::uint32_t vk) { return ((held_at_start[vk / 64].load() >> (vk % 64)) & 1) != 0; }

// The turn-off thread is detached: wait a little for what it counts.
int privblk_settled_turn_offs(int expected) {
  // Returns the real count, which may be above the expected one. With expected 0 the loop ends at
  // once and only the 50 ms pause gives a wrong turn-off the chance to show.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (privblk_turn_offs.load() < expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  // Long enough for a second, wrongly started thread to have counted too.
  std::this_thread::sleep_for(50ms);
  return privblk_turn_offs.load();
}

// One hook record and the verdict it must get. Consume is the default because it is what physical
// input normally meets; a step that lets something through has to say so.
struct PrivStep {
  bool mouse = false;
  std::uint32_t message = 0;
  std::uint32_t code = 0;  // the virtual key, or the mouse data
  std::uint32_t flags = 0;
  Verdict want = Verdict::Consume;
};

PrivStep privblk_kdown(std::uint32_t vk, Verdict want = Verdict::Consume, std::uint32_t flags = 0) {
  return {false, hooks::kWmKeyDown, vk, flags, want};
}
// The flags argument replaces the default and is not added to it, so an injected release has to
// pass kPrivInjUp, which includes the up flag.
PrivStep privblk_kup(std::uint32_t vk, Verdict want = Verdict::Consume, std::uint32_t flags = hooks::kKeyUp) {
  return {false, hooks::kWmKeyUp, vk, flags, want};
}
// The data word carries its number in the upper 16 bits, hence the shifts in the cases: 120u << 16
// for a wheel step, 1u << 16 for the first X button.
PrivStep privblk_mouse(std::uint32_t message, Verdict want = Verdict::Consume, std::uint32_t data = 0,
               std::uint32_t flags = 0) {
  return {true, message, data, flags, want};
}

constexpr auto kPrivPass = Verdict::Pass;
constexpr auto kPrivCons = Verdict::Consume;
constexpr std::uint32_t kPrivInj = hooks::kKeyInjected;
constexpr std::uint32_t kPrivInjUp = hooks::kKeyInjected | hooks::kKeyUp;

// held lists the codes that are down when the run starts. turn_offs and combo_after are checked
// once after the last step: the number of turn-off calls and the modifier bits still set then.
struct PrivCase {
  std::string name;
  std::set<std::uint32_t> held;
  std::vector<PrivStep> steps;
  int turn_offs = 0;
  std::uint8_t combo_after = 0;
};

// X buttons map to a key code by adding 4 to the upper half of the data. 1 and 2 give codes 5 and
// 6, 250 gives 254, the last code that can be held, and 251 gives 255, which is never held.
// 0xFC0000 has 252 in its upper half and would give 256, outside the set, so it is consumed.
std::vector<PrivCase> privblk_cases() {
  // The case of a modifier held at start shows both rules at once. Ctrl is down already, so Alt,
  // Win and P do nothing; after a new Ctrl press, the next P turns privacy mode off. The Ctrl
  // release then passes, since the desktop saw that key go down before the run, and it clears the
  // Ctrl bit, leaving Alt and Win.
  return {
      {"injected keys pass, presses included",
       {},
       {privblk_kdown('A', kPrivPass, kPrivInj), privblk_kup('A', kPrivPass, kPrivInjUp), {false, hooks::kWmSysKeyDown, kVkLMenu, kPrivInj, kPrivPass}}},
      {"injected combination passes and changes nothing",
       {},
       {privblk_kdown(kVkLControl, kPrivPass, kPrivInj), privblk_kdown(kVkLMenu, kPrivPass, kPrivInj), privblk_kdown(kVkLWin, kPrivPass, kPrivInj), privblk_kdown(kVkP, kPrivPass, kPrivInj)},
       0,
       0},
      {"injected mouse events pass, both flags",
       {},
       {privblk_mouse(hooks::kWmLeftDown, kPrivPass, 0, hooks::kMouseInjected), privblk_mouse(hooks::kWmMouseMove, kPrivPass, 0, hooks::kMouseLowerInjected),
        privblk_mouse(hooks::kWmMouseWheel, kPrivPass, 120u << 16, hooks::kMouseInjected)}},
      {"physical presses and unheld releases are consumed",
       {},
       {privblk_kdown('A'), privblk_kup('A'), privblk_kdown(112), {false, hooks::kWmSysKeyDown, 'X', 0, kPrivCons}, privblk_mouse(hooks::kWmLeftDown),
        privblk_mouse(hooks::kWmLeftUp)}},
      {"a key held at start: repeats consumed, one release passes",
       {'A'},
       {privblk_kdown('A'), privblk_kdown('A'), privblk_kup('A', kPrivPass), privblk_kdown('A'), privblk_kup('A')}},
      {"a key down message with the up flag is a release",
       {'B'},
       {{false, hooks::kWmKeyDown, 'B', hooks::kKeyUp, kPrivPass}, privblk_kup('B')}},
      {"a system key up is a release",
       {'C'},
       {{false, hooks::kWmSysKeyUp, 'C', hooks::kKeyUp, kPrivPass}}},
      {"buttons held at start pass once each",
       {kVkLButton, kVkRButton, kVkMButton},
       {privblk_mouse(hooks::kWmLeftUp, kPrivPass), privblk_mouse(hooks::kWmLeftUp), privblk_mouse(hooks::kWmRightUp, kPrivPass), privblk_mouse(hooks::kWmRightUp),
        privblk_mouse(hooks::kWmMiddleUp, kPrivPass), privblk_mouse(hooks::kWmMiddleUp)}},
      {"X buttons are codes 5 and 6",
       {kVkXButton1, kVkXButton2},
       {privblk_mouse(kWmXButtonUp, kPrivPass, 1u << 16), privblk_mouse(kWmXButtonUp, kPrivCons, 1u << 16), privblk_mouse(kWmXButtonUp, kPrivPass, 2u << 16),
        privblk_mouse(kWmXButtonUp, kPrivCons, 2u << 16)}},
      {"X button data above the limit is consumed; 251 is code 255, never held",
       {kVkXButton1, 254},
       {privblk_mouse(kWmXButtonUp, kPrivCons, 0xFC0000), privblk_mouse(kWmXButtonUp, kPrivCons, 0xFFFFFFFF), privblk_mouse(kWmXButtonUp, kPrivCons, 251u << 16),
        privblk_mouse(kWmXButtonUp, kPrivPass, 250u << 16),
        privblk_mouse(kWmXButtonUp, kPrivPass, 1u << 16)}},
      {"moves and wheel never pass, held buttons or not",
       {kVkLButton},
       {privblk_mouse(hooks::kWmMouseMove), privblk_mouse(hooks::kWmMouseWheel, kPrivCons, 120u << 16), privblk_mouse(hooks::kWmMouseHWheel),
        privblk_mouse(hooks::kWmLeftDown), privblk_mouse(hooks::kWmLeftUp, kPrivPass)}},
      {"the combination three times in one run: one turn-off, P never passes",
       {},
       {privblk_kdown(kVkLControl), privblk_kdown(kVkLMenu), privblk_kdown(kVkLWin), privblk_kdown(kVkP), privblk_kdown(kVkP), privblk_kup(kVkP), privblk_kdown(kVkP),
        privblk_kup(kVkP), privblk_kup(kVkLWin), privblk_kdown(kVkRWin), privblk_kdown(kVkP), privblk_kup(kVkP)},
       1,
       kComboCtrl | kComboAlt | kComboWin},
      {"right modifiers and the generic codes count as left",
       {},
       {privblk_kdown(kVkRControl), privblk_kdown(kVkRMenu), privblk_kdown(kVkRWin), privblk_kdown(kVkP)},
       1,
       kComboAll},
      {"generic Ctrl and Alt codes",
       {},
       {privblk_kdown(kVkControl), privblk_kdown(kVkMenu), privblk_kdown(kVkLWin), privblk_kdown(kVkP)},
       1,
       kComboAll},
      {"releasing one of two Ctrl keys clears the bit",
       {},
       {privblk_kdown(kVkLControl), privblk_kdown(kVkRControl), privblk_kup(kVkRControl), privblk_kdown(kVkLMenu), privblk_kdown(kVkLWin), privblk_kdown(kVkP)},
       0,
       kComboAlt | kComboWin},
      {"a modifier held at start counts only from its next press",
       {kVkLControl},
       {privblk_kdown(kVkLMenu), privblk_kdown(kVkLWin), privblk_kdown(kVkP), privblk_kdown(kVkLControl), privblk_kdown(kVkP), privblk_kup(kVkLControl, kPrivPass)},
       1,
       kComboAlt | kComboWin},
      {"the combination needs P pressed last, not released",
       {kVkP},
       {privblk_kdown(kVkLControl), privblk_kdown(kVkLMenu), privblk_kdown(kVkLWin), privblk_kup(kVkP, kPrivPass)},
       0,
       kComboAll},
      {"codes above 255, 0 and 255 are always consumed",
       {},
       {privblk_kup(256), privblk_kup(0x10000), privblk_kup(0xFFFFFFFF), privblk_kup(0), privblk_kup(255), privblk_kdown(300)}},
  };
}

TEST(PrivacyBlocker, ScriptedRecords) {
  for (const auto& c : privblk_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh run for each case, as a release used up or a modifier left set by one case would
    // change the verdicts of the next.
    privblk_start_run(c.held);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      Verdict got;
      if (s.mouse) {
        hooks::MouseRecord r{s.message, 10, 20, s.code, s.flags};
        got = mouse_hook_proc(kHcAction, s.message, &r);
      } else {
        hooks::KeyboardRecord r{s.message, s.code, 0, s.flags};
        got = keyboard_hook_proc(kHcAction, s.message, &r);
      }
      EXPECT_EQ(got, s.want) << "step " << i;
    }
    // The wait comes before the flag and the modifiers are read, and it runs for cases that expect
    // no turn-off too, so a thread started by mistake is noticed.
    EXPECT_EQ(privblk_settled_turn_offs(c.turn_offs), c.turn_offs);
    EXPECT_EQ(combo_modifiers.load(), c.combo_after);
    EXPECT_EQ(local_off_started.load(), c.turn_offs > 0);
  }
}

TEST(PrivacyBlocker, OutOfRangeXButtonLeavesTheSetAlone) {
  std::set<std::uint32_t> all;
  // With each code from 1 to 254 held, a wrongly mapped button would clear some bit and be seen in
  // the last loop.
  for (std::uint32_t vk = 1; vk <= 254; ++vk) all.insert(vk);
  privblk_start_run(all);
  // The first two values are equal, 0xFBFFFF + 1 being 0xFC0000, the smallest data above the
  // limit. Its code 252 + 4 = 256 would need word 4 of the bitmap, while the highest code that can
  // be held, 254, lies in word 3.
  for (std::uint32_t data : {0xFC0000u, 0xFBFFFFu + 1, 0xFFFF0000u}) {
    hooks::MouseRecord r{kWmXButtonUp, 0, 0, data, 0};
    EXPECT_EQ(mouse_hook_proc(kHcAction, kWmXButtonUp, &r), Verdict::Consume);
  }
  for (std::uint32_t vk = 1; vk <= 254; ++vk) EXPECT_TRUE(privblk_held(vk)) << vk;
}

TEST(PrivacyBlocker, FillRecordsOneTo254AndResetsTheRun) {
  privblk_start_run({});
  // Leaves marks of an earlier run on purpose, so the zero and false checked below can only come
  // from the fill itself.
  combo_modifiers.store(kComboAll);
  local_off_started.store(true);
  std::vector<std::uint32_t> asked;
  fill_held_at_start([&asked](std::uint32_t vk) {
    asked.push_back(vk);
    return true;
  });
  ASSERT_EQ(asked.size(), 254u);
  EXPECT_EQ(asked.front(), 1u);
  EXPECT_EQ(asked.back(), 254u);
  // Code 0 is never asked for, so bit 0 of the first word stays clear while bits 1 to 63 are set.
  EXPECT_EQ(held_at_start[0].load(), ~std::uint64_t{1});
  EXPECT_EQ(held_at_start[1].load(), ~std::uint64_t{0});
  // Word 3 covers codes 192 to 255. Code 255 is not recorded either, so its top bit is clear,
  // which is what shifting all ones right by one gives.
  EXPECT_EQ(held_at_start[3].load(), ~std::uint64_t{0} >> 1);
  EXPECT_EQ(combo_modifiers.load(), 0);
  EXPECT_FALSE(local_off_started.load());
  // A new run forgets what the last one left: keys down then, up now.
  fill_held_at_start([](std::uint32_t vk) { return vk == 65; });
  EXPECT_EQ(held_at_start[0].load(), 0u);
  EXPECT_EQ(held_at_start[1].load(), std::uint64_t{1} << 1);
  EXPECT_EQ(held_at_start[2].load(), 0u);
  EXPECT_EQ(held_at_start[3].load(), 0u);
}

// The procedures must look at the action code and the pointer before anything else. A plain 'A'
// press would be consumed as an action, so Pass here shows that the record was not judged.
TEST(PrivacyBlocker, NotAnActionOrNoRecordPasses) {
  privblk_start_run({});
  hooks::KeyboardRecord k{hooks::kWmKeyDown, 'A', 0, 0};
  hooks::MouseRecord m{hooks::kWmMouseMove, 0, 0, 0, 0};
  EXPECT_EQ(keyboard_hook_proc(-1, hooks::kWmKeyDown, &k), Verdict::Pass);
  EXPECT_EQ(keyboard_hook_proc(3, hooks::kWmKeyDown, &k), Verdict::Pass);
  EXPECT_EQ(keyboard_hook_proc(kHcAction, hooks::kWmKeyDown, nullptr), Verdict::Pass);
  EXPECT_EQ(mouse_hook_proc(-1, hooks::kWmMouseMove, &m), Verdict::Pass);
  EXPECT_EQ(mouse_hook_proc(kHcAction, hooks::kWmMouseMove, nullptr), Verdict::Pass);
  // A non-action modifier press is not seen at all.
  hooks::KeyboardRecord ctrl{hooks::kWmKeyDown, kVkLControl, 0, 0};
  EXPECT_EQ(keyboard_hook_proc(1, hooks::kWmKeyDown, &ctrl), Verdict::Pass);
  EXPECT_EQ(combo_modifiers.load(), 0);
}

TEST(PrivacyBlocker, UnsetTurnOffStillEndsTheRunsCombination) {
  privblk_start_run({});
  set_off_by_local_keys(nullptr);
  // P comes last, because the combination is completed by the press of P with the three modifiers
  // already down.
  for (auto vk : {kVkLControl, kVkLMenu, kVkLWin, kVkP}) {
    hooks::KeyboardRecord r{hooks::kWmKeyDown, vk, 0, 0};
    EXPECT_EQ(keyboard_hook_proc(kHcAction, hooks::kWmKeyDown, &r), Verdict::Consume);
  }
  // The started flag is set even though there is no function to call, so a further P in the same
  // run would not begin another turn-off.
  EXPECT_TRUE(local_off_started.load());
  EXPECT_EQ(privblk_settled_turn_offs(0), 0);
}

// Two installed copies see every event: a held release still passes once.
TEST(PrivacyBlocker, TwoCopiesRacingLetAHeldReleaseThroughOnce) {
  constexpr int kRounds = 400;
  std::set<std::uint32_t> held;
  for (std::uint32_t vk = 1; vk <= 254; ++vk) held.insert(vk);
  for (int round = 0; round < kRounds; ++round) {
    privblk_start_run(held);
    std::atomic<int> passes{0};
    std::atomic<bool> go{false};
    // Both threads spin on go before the first event, so they reach the same bits at nearly the
    // same time. The rounds repeat this often because a single one may not overlap.
    auto copy = [&] {
      while (!go.load()) std::this_thread::yield();
      // Keys of every word, and a button through the mouse procedure.
      for (std::uint32_t vk : {65u, 1u, 130u, 200u, 254u}) {
        hooks::KeyboardRecord r{hooks::kWmKeyUp, vk, 0, hooks::kKeyUp};
        if (keyboard_hook_proc(kHcAction, hooks::kWmKeyUp, &r) == Verdict::Pass) passes.fetch_add(1);
      }
      // The right button has a code of its own that is not among the keys above, so it adds a
      // sixth release that may pass.
      hooks::MouseRecord m{hooks::kWmRightUp, 0, 0, 0, 0};
      if (mouse_hook_proc(kHcAction, hooks::kWmRightUp, &m) == Verdict::Pass) passes.fetch_add(1);
    };
    std::thread a(copy);
    std::thread b(copy);
    go.store(true);
    a.join();
    b.join();
    // The two copies make twelve calls for six held codes. Each code may pass in one copy only,
    // whichever clears its bit first; a separate read and write of the word would let both through
    // in some rounds.
    ASSERT_EQ(passes.load(), 6) << "round " << round;
    // Code 66 shares word 1 with 65, so clearing one bit must leave its neighbours as they were.
    EXPECT_TRUE(privblk_held(66));
  }
}

}  // namespace
}  // namespace kestrune::app::host::privacy
