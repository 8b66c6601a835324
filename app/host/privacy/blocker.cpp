/*
 * Judges local input while privacy mode runs: injected events pass, and the machine's own are
 * consumed except for the one release owed to a key or button already down when the run began.
 * fill_held_at_start records those keys, and both hook procedures end in release_check, which
 * spends a recorded bit. The keyboard procedure also tracks the modifiers and starts the local
 * turn-off on a separate thread.
 */
#include "app/host/privacy/blocker.hpp"

#include <system_error>
#include <thread>

#include "common/fatal.hpp"

namespace kestrune::app::host::privacy {

namespace hooks = platform::hooks;
using hooks::Verdict;

std::array<std::atomic<std::uint64_t>, 4> held_at_start{};
std::atomic<std::uint8_t> combo_modifiers{0};
std::atomic<bool> local_off_started{false};

namespace {

std::atomic<LocalOff> off_by_local_keys{nullptr};

std::uint8_t combo_bit(std::uint32_t vk) {
  switch (vk) {
    case kVkControl:
    case kVkLControl:
    case kVkRControl: return kComboCtrl;
    case kVkMenu:
    case kVkLMenu:
    case kVkRMenu: return kComboAlt;
    case kVkLWin:
    case kVkRWin: return kComboWin;
    default: return 0;
  }
}

// One read-modify-write per event, so two copies seeing one release let it
// through exactly once.
Verdict release_check(std::uint32_t vk) {
  // The four words cover codes 0 to 255; a larger one would index past the array.
  if (vk > 255) return Verdict::Consume;
  auto& word = held_at_start[vk / 64];
  const std::uint64_t bit = std::uint64_t{1} << (vk % 64);
  std::uint64_t before = word.load();
  // A failed exchange reloads before, so the retry works on the current word and before ends as
  // the value prior to the clearing. Code 162 is bit 34 of word 2.
  while (!word.compare_exchange_weak(before, before & ~bit)) {
  }
  return (before & bit) != 0 ? Verdict::Pass : Verdict::Consume;
}

void start_local_off() {
  try {
    std::thread([] {
      if (const auto off = off_by_local_keys.load()) off();
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace

void fill_held_at_start(const KeyDownQuery& is_down) {
  combo_modifiers.exchange(0);
  local_off_started.exchange(false);
  std::array<std::uint64_t, 4> local{};
  for (std::uint32_t vk = 1; vk <= 254; ++vk) {
    if (is_down(vk)) local[vk / 64] |= std::uint64_t{1} << (vk % 64);
  }
  for (std::size_t i = 0; i < local.size(); ++i) held_at_start[i].exchange(local[i]);
}

void set_off_by_local_keys(LocalOff off) { off_by_local_keys.store(off); }

Verdict keyboard_hook_proc(int code, std::uint32_t message, const hooks::KeyboardRecord* event) {
  if (code != kHcAction || event == nullptr) return Verdict::Pass;
  if ((event->flags & hooks::kKeyInjected) != 0) return Verdict::Pass;
  const bool press =
      (message == hooks::kWmKeyDown || message == hooks::kWmSysKeyDown) && (event->flags & hooks::kKeyUp) == 0;
  if (const auto bit = combo_bit(event->vk); bit != 0) {
    if (press) {
      combo_modifiers.fetch_or(bit);
      return Verdict::Consume;
    }
    combo_modifiers.fetch_and(static_cast<std::uint8_t>(~bit));
    return release_check(event->vk);
  }
  // The exchange stands last so that only a complete combination claims the flag; a repeated P
  // then finds it set and is merely consumed.
  if (press && event->vk == kVkP && (combo_modifiers.load() & kComboAll) == kComboAll &&
      !local_off_started.exchange(true)) {
    start_local_off();
  }
  if (press) return Verdict::Consume;
  return release_check(event->vk);
}

Verdict mouse_hook_proc(int code, std::uint32_t message, const hooks::MouseRecord* event) {
  if (code != kHcAction || event == nullptr) return Verdict::Pass;
  if ((event->flags & (hooks::kMouseInjected | hooks::kMouseLowerInjected)) != 0) return Verdict::Pass;
  std::uint32_t vk = 0;
  switch (message) {
    case hooks::kWmLeftUp: vk = kVkLButton; break;
    case hooks::kWmRightUp: vk = kVkRButton; break;
    case hooks::kWmMiddleUp: vk = kVkMButton; break;
    case kWmXButtonUp:
      // The limit's high word is 251, and 4 + 251 = 255 is the last code release_check can look
      // up.
      if (event->mouse_data > kMaxXButtonData) return Verdict::Consume;
      // Button 1 gives 5, kVkXButton1, and button 2 gives 6.
      vk = 4 + (event->mouse_data >> 16);
      break;
    default: return Verdict::Consume;
  }
  return release_check(vk);
}

}  // namespace kestrune::app::host::privacy
