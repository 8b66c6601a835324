#pragma once
// The forwarding rules of the local game controllers to one play session:
// which pads a pass carries, on which host slot each plays and as which
// virtual pad, and the events of one pass (slot releases first, then the
// rest states of pads that left this session, then the states of the pads
// it drives). Pure functions over their inputs: the caller takes every lock
// and reads every clock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controllers/controllers.hpp"
#include "kestrune-core/service/wire/input_event.hpp"

namespace kestrune::app::play::controller_forwarding {

namespace wire = core::service::wire;

inline constexpr std::string_view kModule = "controller_forwarding";
// Slots the host has; the fifth pad on shares the last.
inline constexpr std::uint8_t kLastSlot = 3;
// The emulation map's texts that choose a target; anything else is auto.
inline constexpr std::string_view kEmulationXbox = "xbox";
inline constexpr std::string_view kEmulationDs4 = "ds4";

// The virtual pad asked of the host: auto, xbox360, ds4 (its JSON texts).
using EmulationTarget = wire::GamepadTarget;

struct PadInput {
  std::string uuid;
  wire::GamepadState state;  // all zero for a disabled pad
  bool present = false;      // the pad goes to this play session in this pass
  EmulationTarget target = EmulationTarget::Auto;
  wire::GamepadFamily kind = wire::GamepadFamily::Unknown;
  std::uint8_t order = 0;  // the slot before compaction, 0 to 3
  friend bool operator==(const PadInput&, const PadInput&) = default;
};

struct LastSent {
  wire::GamepadState state;
  std::uint8_t slot = 0;
  wire::GamepadFamily kind = wire::GamepadFamily::Unknown;
  EmulationTarget target = EmulationTarget::Auto;
  bool valid = false;
  friend bool operator==(const LastSent&, const LastSent&) = default;
};

// One session's memory across passes; empty at its start.
struct ForwardState {
  std::vector<wire::InputEvent> events;             // of the last pass
  std::map<std::uint8_t, std::string> slot_holders;  // slot -> uuid of the present pad on it
  std::map<std::string, LastSent> last_sent;         // by uuid
  std::map<std::uint8_t, std::string> announced;     // slot -> uuid told to the host, not given up since
};

// Pad uuid -> slot, for pads not in the controller order.
using StickySlots = std::map<std::string, std::uint8_t>;

// What one pass reads besides the snapshot: copies taken under their own
// locks, and the answers of the lock and disabled tables.
struct PadListInputs {
  const std::vector<std::string>& controller_order;
  const std::map<std::string, std::string>& emulation;
  std::uint32_t pane_count = 1;
  std::uint64_t active_session = 0;
  std::uint64_t session_id = 0;
  std::function<std::optional<std::uint64_t>(const std::string& uuid)> lock_owner;
  std::function<bool(const std::string& uuid)> is_disabled;
};

EmulationTarget target_of(const std::map<std::string, std::string>& emulation, const std::string& uuid);

// The pad's order byte. A pad neither listed nor sticky takes the lowest
// free slot and is stored in `sticky` when `store`; without `store` it
// counts as the last slot.
std::uint8_t order_of(const std::vector<controllers::GamepadSnapshot>& pads, std::size_t index,
                      const std::vector<std::string>& controller_order, StickySlots& sticky, bool store);

// One row per snapshot row, in snapshot order; new sticky slots are stored.
std::vector<PadInput> build_pad_list(const std::vector<controllers::GamepadSnapshot>& pads,
                                     const PadListInputs& inputs, StickySlots& sticky);

// Sticky entries of pads no longer connected go.
void forget_absent(StickySlots& sticky, const std::vector<controllers::GamepadSnapshot>& pads);

// Slot -> uuid by the order bytes alone (later pads replace earlier ones),
// storing nothing: the rumble stop at a session's end.
std::map<std::uint8_t, std::string> slots_at_end(const std::vector<controllers::GamepadSnapshot>& pads,
                                                 const std::vector<std::string>& controller_order,
                                                 const StickySlots& sticky);

std::optional<std::uint8_t> slot_of(const std::vector<PadInput>& pads, const std::string& uuid, bool compact);

// One pass: `state.events` then holds what goes to the host, in order.
// `compact` when two or more panes show; `refresh` at least once a second.
void forward_pads(ForwardState& state, const std::vector<PadInput>& pads, bool compact, bool refresh);

}  // namespace kestrune::app::play::controller_forwarding
