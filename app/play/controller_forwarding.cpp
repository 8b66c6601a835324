/*
 * Gives each gamepad a slot and works out the events that bring the host up to date.
 * build_pad_list turns snapshots into rows, taking their order from order_of; forward_pads then
 * compares the rows with what the last call left in ForwardState and fills `events`. `announced`
 * holds the pad each slot was last given to and `last_sent` the last values for each pad, so the
 * same state must be passed to every call of a session.
 */
#include "app/play/controller_forwarding.hpp"

#include <algorithm>
#include <set>

namespace kestrune::app::play::controller_forwarding {

namespace {

bool is_connected(const std::vector<controllers::GamepadSnapshot>& pads, const std::string& uuid) {
  return std::any_of(pads.begin(), pads.end(), [&](const auto& p) { return p.uuid == uuid; });
}

// If a uuid occurs more than once, the last matching row wins.
const PadInput* last_with(const std::vector<PadInput>& pads, const std::string& uuid, bool present_only) {
  const PadInput* found = nullptr;
  for (const auto& p : pads) {
    if (p.uuid == uuid && (!present_only || p.present)) found = &p;
  }
  return found;
}

bool announced_to(const ForwardState& state, std::uint8_t slot, const std::string& uuid) {
  auto it = state.announced.find(slot);
  return it != state.announced.end() && it->second == uuid;
}

}  // namespace

EmulationTarget target_of(const std::map<std::string, std::string>& emulation, const std::string& uuid) {
  auto it = emulation.find(uuid);
  if (it == emulation.end()) return EmulationTarget::Auto;
  if (it->second == kEmulationXbox) return EmulationTarget::Xbox360;
  if (it->second == kEmulationDs4) return EmulationTarget::Ds4;
  return EmulationTarget::Auto;
}

// `index` must be within `pads`. The order list comes first, then a slot already held in `sticky`,
// and only then is a new one chosen.
std::uint8_t order_of(const std::vector<controllers::GamepadSnapshot>& pads, std::size_t index,
                      const std::vector<std::string>& controller_order, StickySlots& sticky, bool store) {
  const auto& uuid = pads[index].uuid;
  if (std::find(controller_order.begin(), controller_order.end(), uuid) != controller_order.end()) {
    // Entries of pads that are not connected hold no place.
    unsigned count = 0;
    // With A, B and C in the list and B not connected, C counts only A and gets 1.
    for (const auto& entry : controller_order) {
      if (entry == uuid) break;
      if (is_connected(pads, entry)) ++count;
    }
    return static_cast<std::uint8_t>(std::min<unsigned>(count, kLastSlot));
  }
  if (auto it = sticky.find(uuid); it != sticky.end()) return it->second;
  // Without `store` a pad that has no slot yet gets the last one, and `sticky` stays as it was.
  if (!store) return kLastSlot;
  // The places of the order list stay reserved, and so do the slots other
  // connected pads already hold.
  std::set<std::uint8_t> taken;
  for (const auto& [other, slot] : sticky) {
    if (is_connected(pads, other)) taken.insert(slot);
  }
  std::uint8_t chosen = kLastSlot;
  // The search starts after the full length of the list, absent pads included: with two names it
  // tries 2, then 3. If nothing is free, `chosen` stays at kLastSlot, which several pads may then
  // share.
  for (std::size_t slot = controller_order.size(); slot <= kLastSlot; ++slot) {
    if (taken.count(static_cast<std::uint8_t>(slot)) == 0) {
      chosen = static_cast<std::uint8_t>(slot);
      break;
    }
  }
  sticky[uuid] = chosen;
  return chosen;
}

std::vector<PadInput> build_pad_list(const std::vector<controllers::GamepadSnapshot>& pads,
                                     const PadListInputs& inputs, StickySlots& sticky) {
  std::vector<PadInput> list;
  list.reserve(pads.size());
  for (std::size_t i = 0; i < pads.size(); ++i) {
    const auto& pad = pads[i];
    PadInput row;
    row.uuid = pad.uuid;
    if (inputs.pane_count < 2) {
      row.present = true;
    } else {
      const auto locked = inputs.lock_owner ? inputs.lock_owner(pad.uuid) : std::nullopt;
      // A lock on the pad decides which session gets it; without one the active session does. With
      // fewer than two panes locks are not consulted.
      row.present = locked.value_or(inputs.active_session) == inputs.session_id;
    }
    row.target = target_of(inputs.emulation, pad.uuid);
    const bool disabled = inputs.is_disabled && inputs.is_disabled(pad.uuid);
    // A disabled pad is still listed with a resting state, so it keeps its slot and held buttons
    // are released instead of the pad being disconnected.
    row.state = disabled ? wire::GamepadState{} : pad.state;
    row.kind = pad.kind;
    row.order = order_of(pads, i, inputs.controller_order, sticky, true);
    list.push_back(std::move(row));
  }
  return list;
}

// order_of returns a stored slot without checking who else holds it, so an entry kept for an
// absent pad could bring it back onto a slot given away meanwhile.
void forget_absent(StickySlots& sticky, const std::vector<controllers::GamepadSnapshot>& pads) {
  std::erase_if(sticky, [&](const auto& entry) { return !is_connected(pads, entry.first); });
}

std::map<std::uint8_t, std::string> slots_at_end(const std::vector<controllers::GamepadSnapshot>& pads,
                                                 const std::vector<std::string>& controller_order,
                                                 const StickySlots& sticky) {
  // order_of takes a mutable reference; the copy lets it be called on const input, and passing
  // false for `store` keeps the copy unchanged.
  StickySlots unchanged = sticky;
  std::map<std::uint8_t, std::string> slots;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    slots[order_of(pads, i, controller_order, unchanged, false)] = pads[i].uuid;
  }
  return slots;
}

std::optional<std::uint8_t> slot_of(const std::vector<PadInput>& pads, const std::string& uuid, bool compact) {
  // Without `compact` a pad that is not present still has a slot, namely its order.
  if (!compact) {
    const auto* pad = last_with(pads, uuid, false);
    if (pad == nullptr) return std::nullopt;
    return pad->order;
  }
  std::optional<std::size_t> mine;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    if (pads[i].present && pads[i].uuid == uuid) mine = i;
  }
  if (!mine) return std::nullopt;
  // The row index breaks ties, so present pads with orders 1, 3 and 3 rank 0, 1 and 2 and share a
  // slot only at the kLastSlot cap.
  const auto key = std::make_pair(pads[*mine].order, *mine);
  unsigned before = 0;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    if (i != *mine && pads[i].present && std::make_pair(pads[i].order, i) < key) ++before;
  }
  return static_cast<std::uint8_t>(std::min<unsigned>(before, kLastSlot));
}

// Events come out in a fixed order: disconnects, then resting states, then current states. A slot
// that changes hands is thus freed before its new pad is announced.
void forward_pads(ForwardState& state, const std::vector<PadInput>& pads, bool compact, bool refresh) {
  state.events.clear();
  std::set<std::uint8_t> flagged;

  // Slots whose pad left, or plays elsewhere, as another kind or target.
  for (const auto& [uuid, entry] : state.last_sent) {
    const auto* pad = last_with(pads, uuid, false);
    bool changed = pad == nullptr;
    // A pad that is listed but not present is not flagged here: it keeps its announced slot and is
    // only put to rest further down.
    if (pad != nullptr && pad->present) {
      changed = slot_of(pads, uuid, compact) != entry.slot || pad->kind != entry.kind || pad->target != entry.target;
    }
    // If the slot now belongs to another pad, a disconnect on behalf of this one would hit the
    // wrong pad.
    if (changed && announced_to(state, entry.slot, uuid)) flagged.insert(entry.slot);
  }
  // Slots announced to another pad than the one now on them.
  for (const auto& pad : pads) {
    if (!pad.present) continue;
    const auto slot = slot_of(pads, pad.uuid, compact);
    if (!slot) continue;
    auto it = state.announced.find(*slot);
    if (it != state.announced.end() && it->second != pad.uuid) flagged.insert(*slot);
  }
  for (auto slot : flagged) {  // ascending
    state.events.emplace_back(wire::GamepadDisconnect{slot});
    // The set yields one disconnect per slot even if both loops flagged it. Erasing the
    // announcement also keeps the next loop from sending a resting state to a slot just
    // disconnected.
    state.announced.erase(slot);
  }
  // A pad that left this session comes to rest on the host first.
  for (const auto& pad : pads) {
    if (pad.present) continue;
    auto it = state.last_sent.find(pad.uuid);
    if (it == state.last_sent.end()) continue;
    auto& entry = it->second;
    if (announced_to(state, entry.slot, pad.uuid) && entry.state != wire::GamepadState{}) {
      state.events.emplace_back(wire::GamepadSlot{entry.slot, entry.kind, entry.target, wire::GamepadState{}});
    }
    entry.state = wire::GamepadState{};
    // With the entry marked invalid, the pad's state is sent when it returns, even if nothing
    // differs from the resting state.
    entry.valid = false;
  }
  std::erase_if(state.slot_holders, [&](const auto& holder) {
    const auto* pad = last_with(pads, holder.second, true);
    return pad == nullptr || slot_of(pads, holder.second, compact) != holder.first;
  });
  for (const auto& pad : pads) {
    if (!pad.present) continue;
    // slot_of cannot come back empty here, since this row is itself present with that uuid.
    const auto slot = *slot_of(pads, pad.uuid, compact);
    auto& entry = state.last_sent[pad.uuid];
    const bool unchanged = entry.valid && entry.slot == slot && entry.kind == pad.kind &&
                           entry.target == pad.target && entry.state == pad.state;
    // A flagged slot was disconnected above, so the host needs the pad's state again even when it
    // is unchanged.
    if (!unchanged || refresh || flagged.count(slot) != 0) {
      state.events.emplace_back(wire::GamepadSlot{slot, pad.kind, pad.target, pad.state});
    }
    entry = LastSent{pad.state, slot, pad.kind, pad.target, true};
    state.announced[slot] = pad.uuid;
    state.slot_holders[slot] = pad.uuid;
  }
  // Pads that vanished are forgotten last, because the first loop needed their entries to find the
  // slots to disconnect.
  std::erase_if(state.last_sent,
                [&](const auto& entry) { return last_with(pads, entry.first, false) == nullptr; });
}

}  // namespace kestrune::app::play::controller_forwarding
