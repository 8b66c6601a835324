/*
 * Puts rumble commands into the hub's channel on the calling thread and turns them into motor
 * calls on the pad thread. The senders check nothing about the pad: rumble() chooses it and then
 * consults the disabled set and the level table, so a change to either still affects commands
 * already queued.
 */
#include <algorithm>

#include "app/controllers/tables.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::controllers {

namespace log = core::log;

void send_rumble(const ControllerHub& hub, std::optional<std::string> guid, std::uint8_t slot, std::uint8_t large,
                 std::uint8_t small) {
  auto tx = hub.commands;
  // False only when the pad thread is gone: the command is dropped.
  (void)tx.send_blocking(RumbleCommand{std::move(guid), std::nullopt, slot, large, small});
}

void test_rumble(const std::string& uuid) { test_rumble(hub(), uuid); }

void test_rumble(const ControllerHub* h, const std::string& uuid) {
  if (h == nullptr) return;
  auto tx = h->commands;
  (void)tx.send_blocking(RumbleCommand{uuid, 500, 0, 255, 255});
}

void rumble(platform::gamepads::Gamepads& pads, const PadTable& table, const RumbleCommand& command) {
  const PadEntry* pad = nullptr;
  // A guid that matches no entry is not an error: the pad stays null and the slot decides below.
  if (command.guid) {
    for (const auto& [id, e] : table)
      if (e.uuid == *command.guid) {
        pad = &e;
        break;
      }
  }
  if (pad == nullptr) {
    std::vector<const PadEntry*> sorted;
    for (const auto& [id, e] : table) sorted.push_back(&e);
    // The table is ordered by instance id, but slots count pads by uuid. The stable sort keeps
    // pads with equal uuids in instance id order.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->uuid < b->uuid; });
    if (command.slot >= sorted.size()) {
      log::debug(kTarget, kNoPadForSlot,
                 {{"slot", command.slot}, {"guid", command.guid.value_or("")}, {"pads", sorted.size()}});
      return;
    }
    pad = sorted[command.slot];
  }
  if (is_disabled(pad->uuid)) return;
  const std::uint8_t level = rumble_level(pad->uuid);
  const std::uint32_t l = std::min<std::uint32_t>(level, 3);
  // At level 2 a motor value of 255 gives 255 * 256 * 2 / 3 = 43520. The cap of 3 keeps the top at
  // 65280, which fits 16 bits.
  const auto low = static_cast<std::uint16_t>(command.large * 256u * l / 3);
  const auto high = static_cast<std::uint16_t>(command.small * 256u * l / 3);
  const bool ok = pads.rumble(pad->pad, low, high, command.duration_ms.value_or(kDefaultRumbleMs));
  log::debug(kTarget, kRumbled,
             {{"slot", command.slot}, {"name", pad->name}, {"large", command.large}, {"small", command.small},
              {"lvl", level}, {"ok", ok}});
}

}  // namespace kestrune::app::controllers
