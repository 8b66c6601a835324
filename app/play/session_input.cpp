/*
 * Carries the local gamepads to the host, and the host's rumble back, for one play session.
 * `start_session_input` puts the worker on the blocking pool, where `session_input_task` loops:
 * take one pad snapshot, check the leave chord, build and forward the pad list, then drain the
 * rumble requests. The sticky slots and the forward state live across passes, and the loop ends
 * when `running` goes false or the hub's subscription closes.
 */
#include "app/play/session_input.hpp"

#include <optional>
#include <utility>

#include "app/play/controller_forwarding.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::play {

namespace fwd = controller_forwarding;

namespace {

// The primary pad: the controller order's first entry when connected, else the first pad.
const controllers::GamepadSnapshot* primary_pad(const std::vector<controllers::GamepadSnapshot>& pads,
                                                const std::vector<std::string>& order) {
  if (pads.empty()) return nullptr;
  // If the pad named first in the order is not connected, its later entries are not tried: the
  // snapshot's first pad is taken.
  if (!order.empty()) {
    for (const auto& p : pads) {
      if (p.uuid == order.front()) return &p;
    }
  }
  return &pads.front();
}

// Sends zero strength to each slot from 0 through `kLastSlot`; a slot with no pad goes out with an
// empty uuid.
void stop_rumble(const SessionInputContext& ctx, const fwd::StickySlots& sticky) {
  const auto order = ctx.controller_order->get();
  const auto pads = controllers::snapshot(*ctx.hub);
  const auto slots = fwd::slots_at_end(pads, order, sticky);
  for (std::uint8_t slot = 0; slot <= fwd::kLastSlot; ++slot) {
    std::optional<std::string> uuid;
    if (auto it = slots.find(slot); it != slots.end()) uuid = it->second;
    controllers::send_rumble(*ctx.hub, std::move(uuid), slot, 0, 0);
  }
}

}  // namespace

void session_input_task(SessionInputContext ctx) {
  if (ctx.hub == nullptr) return;
  const platform::Clock& clock = ctx.clock ? *ctx.clock : platform::system_clock();
  auto subscription = controllers::subscribe(*ctx.hub);
  // One full period in the past, so the first pass already counts as a refresh.
  auto last_refresh = clock.now() - kPadRefresh;
  bool leave_latch = false;
  fwd::StickySlots sticky;
  fwd::ForwardState forward;
  bool subscription_closed = false;

  while (ctx.running->load()) {
    const auto pads = controllers::snapshot(*ctx.hub);
    const auto now = clock.now();
    const bool refresh = now - last_refresh >= kPadRefresh;
    if (refresh) last_refresh = now;
    const auto order = ctx.controller_order->get();

    // Read from the snapshot, before a disabled or foreign pad is zeroed.
    const auto* primary = primary_pad(pads, order);
    // Equality with the mask asks for all four bits: buttons 0x1F0 give 0xF0 and match, 0x70 stays
    // 0x70 and does not.
    const bool chord = primary != nullptr && (primary->state.buttons & kLeaveChordMask) == kLeaveChordMask;
    if (chord && !leave_latch) {
      if (ctx.emit) ctx.emit(kLeaveEvent, core::json::Value());
    }
    // Holding the chord emits once; one pass without it arms the event again.
    leave_latch = chord;

    const auto emulation = ctx.emulation->get();
    const auto panes = ctx.pane_count->get();
    const fwd::PadListInputs inputs{order,
                                    emulation,
                                    panes,
                                    ctx.active_session->load(),
                                    ctx.session_id,
                                    [](const std::string& uuid) { return controllers::controller_lock_owner(uuid); },
                                    [](const std::string& uuid) { return controllers::is_disabled(uuid); }};
    const auto list = fwd::build_pad_list(pads, inputs, sticky);
    fwd::forward_pads(forward, list, panes >= 2, refresh);
    // A closed queue drops the event; the next one is still tried.
    for (auto& event : forward.events) (void)ctx.input_queue.send_blocking(std::move(event));
    fwd::forget_absent(sticky, pads);

    // Runs after `forward_pads`, so a slot resolves to the pad that holds it in this pass.
    while (auto request = ctx.rumble_queue.try_receive()) {
      const auto [slot, large, small] = *request;
      std::optional<std::string> uuid;
      if (auto it = forward.slot_holders.find(slot); it != forward.slot_holders.end()) uuid = it->second;
      controllers::send_rumble(*ctx.hub, std::move(uuid), slot, large, small);
    }

    // The wait is bounded, so `running` is read again even when no pad changes.
    if (subscription.wait_for(kPadPassWait) == controllers::Wake::Closed) {
      subscription_closed = true;
      break;
    }
  }
  if (!subscription_closed) stop_rumble(ctx, sticky);
}

void start_session_input(SessionInputContext ctx) {
  // The first call of the process's hub may wait for the pad thread: on the pool, not the caller.
  core::runtime::spawn_blocking([ctx = std::move(ctx)]() mutable {
    ctx.hub = controllers::hub();
    session_input_task(std::move(ctx));
  });
}

}  // namespace kestrune::app::play
