/*
 * Applies one viewer's input events to the host machine. Each event first passes the control
 * check, then goes to a virtual gamepad, to the captured window's target or to the session's
 * backend. A local injector serves as the backend from the start, and an opened backend waits in
 * arrived_backend until that injector holds nothing down. The functions that take a HostInputState
 * do no locking of their own, so HostInput's methods take the lock around them. Losing control
 * releases what is held once, and regaining it arms that release again.
 */
#include "app/host/host_input.hpp"

#include <thread>
#include <type_traits>

#include "kestrune-capture/dxgi/outputs.hpp"
#include "kestrune-core/input/vigem.hpp"
#include "app/host/privacy/privacy.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::host {

namespace {

using core::input::VirtualPad;

// Sent to a pad to put it at rest without unplugging it.
constexpr wire::GamepadState kNeutral{};

std::uint8_t byte_of(auto e) { return static_cast<std::uint8_t>(e); }

// The pads, the window target and the backend stay in place, so input can go on at once if control
// comes back. arrived_backend is left alone: it has had no events yet, so it holds nothing.
void release_everything(HostInputState& s) {
  if (s.deps.drop_privacy) {
    s.deps.drop_privacy(s.sid);
  } else {
    privacy::release_session(s.sid);
  }
  if (s.backend) s.backend->flush_held();
  if (s.window_target) s.window_target->release_held();
  for (PadSlot& slot : s.pads) {
    if (slot.pad) slot.pad->update(kNeutral);
  }
}

std::unique_ptr<VirtualPad> open_pad(HostInputState& s, std::uint8_t kind, std::uint8_t target) {
  if (s.deps.open_pad) return s.deps.open_pad(kind, target);
  return core::input::open_virtual_pad(kind, target);
}

void on_gamepad(HostInputState& s, const wire::Gamepad& e) {
  PadSlot& slot = s.pads[0];
  // Slot 0 is shared with the GamepadSlot events, and a pad already there is used whatever its
  // kind. When opening fails the slot stays empty and the next event tries again.
  if (!slot.pad) {
    slot.pad = open_pad(s, byte_of(wire::GamepadFamily::Xbox), byte_of(wire::GamepadTarget::Auto));
    slot.kind = PadKind::Xbox360;
  }
  if (slot.pad) slot.pad->update(e.state);
}

void on_gamepad_slot(HostInputState& s, const wire::GamepadSlot& e) {
  if (e.slot >= kPadSlots) return;
  const PadKind wanted = wanted_pad_kind(e.kind, e.target);
  PadSlot& slot = s.pads[e.slot];
  // A slot that holds an Xbox360 pad and is asked for a Ds4 gets a new pad; further events of the
  // same kind reuse it.
  if (!slot.pad || slot.kind != wanted) {
    auto pad = open_pad(s, byte_of(e.kind), byte_of(e.target));
    // An earlier pad of the other kind stays in the slot when the new one cannot be opened, and
    // this event is dropped.
    if (!pad) return;
    // Must come before install_pad, which takes the pad away from this function.
    start_rumble_forwarding(*pad, e.slot, s.outgoing);
    install_pad(s, e.slot, std::move(pad), wanted);
  }
  // slot refers to the array element, so after install_pad it shows the new pad.
  slot.pad->update(e.state);
}

void on_gamepad_disconnect(HostInputState& s, const wire::GamepadDisconnect& e) {
  if (e.slot >= kPadSlots) return;
  // The pad stays plugged in, so a later event for this slot with the same kind finds it ready.
  if (PadSlot& slot = s.pads[e.slot]; slot.pad) slot.pad->update(kNeutral);
}

// Follows the stream between one window and a display.
void follow_window(HostInputState& s) {
  // Having no cell at all counts as a display being streamed.
  const std::optional<std::int64_t> captured = s.window_cell ? s.window_cell->get() : std::nullopt;
  const bool active = captured.has_value();
  const auto handle = static_cast<std::uint64_t>(captured.value_or(0));
  // With handle 5 active, reading 5 again is no change, while reading 7 or nothing is one. With no
  // window active, only a captured window is a change.
  const bool changed = active ? (!s.window_active || handle != s.window_handle) : s.window_active;
  if (!changed) return;
  // The releases of keys pressed so far would go to the new target, so the backend lets go of them
  // before the switch.
  if (s.backend) s.backend->flush_held();
  s.window_active = active;
  s.window_handle = active ? handle : 0;
  std::unique_ptr<WindowTarget> next;
  if (active) {
    // If this gives no target, events go to the backend. The handle is already recorded, so the
    // open is not repeated until the cell changes.
    next = WindowTarget::open(s.deps.windows ? *s.deps.windows : platform::window_input::os_window_system(), handle);
  }
  // The old target releases what it holds as it goes, while its window exists.
  s.window_target = std::move(next);
}

// True when the window took the event.
bool deliver_to_window(HostInputState& s, const wire::InputEvent& event) {
  if (!s.window_target) return false;
  // The target of a closed window is dropped, and returning false sends this same event to the
  // backend. Later ones follow it there until follow_window sees the cell change.
  if (!s.window_target->is_alive()) {
    s.window_target.reset();
    return false;
  }
  WindowTarget& t = *s.window_target;
  return std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wire::PointerMotion>) {
          t.move_to(e.x, e.y);
        } else if constexpr (std::is_same_v<T, wire::PointerRelative>) {
          t.move_by(e.dx, e.dy);
        } else if constexpr (std::is_same_v<T, wire::PointerButton>) {
          t.button(e.button, e.down);
        } else if constexpr (std::is_same_v<T, wire::Scroll>) {
          t.scroll(e.dx, e.dy);
        } else if constexpr (std::is_same_v<T, wire::Key>) {
          t.key(e.code, e.down);
        } else if constexpr (std::is_same_v<T, wire::Char>) {
          t.character(e.c);
        } else {
          return false;
        }
        return true;
      },
      static_cast<const wire::InputEventVariant&>(event));
}

// The backend's open: the machine's desktop helper client unless replaced.
Result<desktop_helper::InputBackend, std::string> open_backend_with(const HostInputDeps& deps) {
  return deps.open_backend ? deps.open_backend()
                           : Result<desktop_helper::InputBackend, std::string>(
                                 desktop_helper::DesktopHelperClient::connect_for_input());
}

// True when the local injector is the backend and holds a key or button down.
bool local_holds_down(const HostInputState& s) {
  // Having no backend, or one that is not the local injector, counts as holding nothing, so
  // neither delays a switch.
  if (!s.backend) return false;
  const auto* local = std::get_if<desktop_helper::InputBackend::Local>(&s.backend->value);
  return local && (!local->injector.held_keys().empty() || local->injector.held_buttons() != 0);
}

// The arrived backend takes over only between presses, so no press and its
// release are split between two backends.
void switch_when_free(HostInputState& s) {
  if (!s.arrived_backend || local_holds_down(s)) return;
  // Not assignable (the injector refers to its input system): rebuilt in place.
  s.backend.reset();
  s.backend.emplace(std::move(*s.arrived_backend));
  // Moving out of an optional leaves it engaged, so without this reset the next call would install
  // the moved-from backend.
  s.arrived_backend.reset();
  // The new backend has not been told the monitor yet.
  s.monitor_sent.reset();
}

void deliver_to_backend(HostInputState& s, const wire::InputEvent& event) {
  if (!s.backend) return;
  desktop_helper::InputBackend& b = *s.backend;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wire::PointerMotion>) {
          // Only the two pointer moves do this, so the backend knows the current monitor before it
          // places the pointer.
          sync_monitor(s);
          b.pointer(e.x, e.y);
        } else if constexpr (std::is_same_v<T, wire::PointerRelative>) {
          sync_monitor(s);
          b.pointer_relative(e.dx, e.dy);
        } else if constexpr (std::is_same_v<T, wire::PointerButton>) {
          b.button(e.button, e.down);
        } else if constexpr (std::is_same_v<T, wire::Scroll>) {
          b.scroll(e.dx, e.dy);
        } else if constexpr (std::is_same_v<T, wire::Key>) {
          b.key(e.code, e.down);
        } else if constexpr (std::is_same_v<T, wire::Char>) {
          b.character(e.c);
        }
      },
      static_cast<const wire::InputEventVariant&>(event));
}

// Pairs the output's rectangle with that of the whole desktop, in that order. An output without
// width or height gives nothing, which sync_monitor treats as an unknown display.
std::optional<core::input::MonitorTarget> machine_display_target(std::uint32_t index) {
  auto g = capture::dxgi::output_geometry(index);
  if (!g || g->output.width <= 0 || g->output.height <= 0) return std::nullopt;
  return core::input::MonitorTarget{g->output.x,  g->output.y,     g->output.width,  g->output.height,
                                    g->desktop.x, g->desktop.y, g->desktop.width, g->desktop.height};
}

}  // namespace

// Filled by position: the output number's cell becomes capture_a and the build number's capture_b.
// Those two have the same type, so swapping them would still compile.
DisplayCells display_cells_of(const CaptureControl& control) {
  return DisplayCells{control.current_display, control.output_cell, control.build_cell};
}

PadKind wanted_pad_kind(wire::GamepadFamily family, wire::GamepadTarget target) {
  return core::input::pad_type_for(byte_of(family), byte_of(target)) == core::input::PadType::Ds4 ? PadKind::Ds4
                                                                                                  : PadKind::Xbox360;
}

void install_pad(HostInputState& state, std::uint8_t slot, std::unique_ptr<VirtualPad> pad, PadKind kind) {
  // For a slot of 4 or more the pad passed in is destroyed on return.
  if (slot >= kPadSlots) return;
  // The earlier pad is unplugged as it is dropped.
  state.pads[slot] = PadSlot{std::move(pad), kind};
}

void start_rumble_forwarding(VirtualPad& pad, std::uint8_t slot, OutboundSender outgoing) {
  std::optional<core::input::RumbleReader> reader = pad.rumble_reader();
  if (!reader) {
    core::log::info(kHostInputTarget, kRumbleNoReader);
    return;
  }
  core::log::info(kHostInputTarget, kRumbleStarted, {{"slot", slot}});
  // Nothing joins this thread. It owns its reader and its sender and refers to neither the pad
  // object nor the session state.
  std::thread(rumble_notifier, std::move(*reader), slot, std::move(outgoing)).detach();
}

void rumble_notifier(core::input::RumbleReader reader, std::uint8_t slot, OutboundSender outgoing) {
  // Ends when the reader yields nothing more or when the outbound channel refuses a message.
  while (auto r = reader.await_notification()) {
    core::log::info(kHostInputTarget, kRumbleForwarding, {{"slot", slot}, {"large", r->large}, {"small", r->small}});
    if (!outgoing.send_blocking(wire::DataMsg{wire::Rumble{slot, r->large, r->small}})) break;
  }
  core::log::info(kHostInputTarget, kRumbleEnded, {{"slot", slot}});
}

void sync_monitor(HostInputState& s) {
  std::uint32_t index = s.display_cells.display_index ? s.display_cells.display_index->load() : 0;
  // One cell at a time, each released before the next and before the lookup.
  if (auto& a = s.display_cells.capture_a) {
    // The cell may hold no reader, and the reader itself may be empty; in both cases the value
    // from display_index stands.
    if (auto read = a->get(); read && *read) index = (*read)();
  }
  std::uint32_t second = 0;
  if (auto& b = s.display_cells.capture_b) {
    if (auto read = b->get(); read && *read) second = (*read)();
  }
  // Display 1 with build 7 gives {1, 7}. When the build becomes 8 the key differs although the
  // display is the same, so the geometry is looked up again; moves in between stop at the
  // comparison.
  const std::pair key{index, second};
  if (s.monitor_sent == key) return;
  // Tested before the key is stored, so a backend that comes later is still told its monitor.
  if (!s.backend) return;
  auto target = s.deps.display_target ? s.deps.display_target(index) : machine_display_target(index);
  // An unknown display keeps the old monitor; the next move asks again.
  if (!target) return;
  s.monitor_sent = key;
  s.backend->set_monitor(*target);
}

void take_backend(HostInputState& s, Result<desktop_helper::InputBackend, std::string> opened) {
  s.backend_tried = true;
  if (!opened) {
    // The local injector stays.
    core::log::warn(kHostInputTarget, std::string(kDesktopInputUnavailable) + opened.error());
    return;
  }
  // Parked first even when the injector is idle, so there is one path for the switch;
  // switch_when_free then takes it at once.
  s.arrived_backend.emplace(std::move(opened).value());
  switch_when_free(s);
}

bool control_step(HostInputState& s) {
  if (!s.registry || !session_may_control(*s.registry, s.sid)) {
    // The first refused call releases everything and later ones only answer false. Without the
    // flag, each refused event would repeat the release and end the privacy request again.
    if (s.revoked) return false;
    s.revoked = true;
    release_everything(s);
    return false;
  }
  s.revoked = false;
  return true;
}

void host_input(HostInputState& s, const wire::InputEvent& event) {
  if (!control_step(s)) {
    // The refused event is dropped, but the release in control_step may just have freed the local
    // injector for the switch.
    switch_when_free(s);
    return;
  }
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wire::Gamepad>) {
          on_gamepad(s, e);
        } else if constexpr (std::is_same_v<T, wire::GamepadSlot>) {
          on_gamepad_slot(s, e);
        } else if constexpr (std::is_same_v<T, wire::GamepadDisconnect>) {
          on_gamepad_disconnect(s, e);
        } else {
          // Runs before delivery, so that the event goes to the window the stream shows now and
          // not to the previous one.
          follow_window(s);
          if (std::is_same_v<T, wire::Gesture> || !deliver_to_window(s, event)) deliver_to_backend(s, event);
        }
      },
      static_cast<const wire::InputEventVariant&>(event));
  // Right after the last release the arrived backend takes over.
  switch_when_free(s);
}

// A backend already in the state is kept. The injector refers to its input system, so one given in
// deps.local_input must outlive this object.
HostInput::HostInput(HostInputState state) : state_(std::move(state)) {
  if (!state_.backend) {
    platform::input::InputSystem& local = state_.deps.local_input ? *state_.deps.local_input : platform::input::os_input();
    state_.backend.emplace(desktop_helper::InputBackend{desktop_helper::InputBackend::Local{core::input::InputInjector(local)}});
  }
}

void HostInput::handle(const wire::InputEvent& event) {
  std::scoped_lock lock(mu_);
  host_input(state_, event);
}

void HostInput::start() {
  HostInputDeps deps;
  {
    // Covers only the flag and the copy of deps. take_opened locks the same non-recursive mutex,
    // so holding it during an open in this call would deadlock.
    std::scoped_lock lock(mu_);
    if (started_) return;
    started_ = true;
    deps = state_.deps;
  }
  if (!deps.run_blocking) {
    take_opened(open_backend_with(deps));
    return;
  }
  // Reaching the desktop helper may take seconds: never on the serve loop,
  // and a session that ends meanwhile is not kept alive by the open.
  auto run = deps.run_blocking;
  // run is a copy of its own because deps is moved into the job here. The object must be owned by
  // a shared_ptr: otherwise the weak pointer is empty and the opened backend is thrown away.
  run([weak = weak_from_this(), deps = std::move(deps)] {
    auto opened = open_backend_with(deps);
    if (auto self = weak.lock()) self->take_opened(std::move(opened));
  });
}

void HostInput::take_opened(Result<desktop_helper::InputBackend, std::string> opened) {
  std::scoped_lock lock(mu_);
  take_backend(state_, std::move(opened));
}

// Works without an event, so held keys are released after a loss of control even if the viewer
// sends nothing more.
void HostInput::check_control() {
  std::scoped_lock lock(mu_);
  control_step(state_);
  switch_when_free(state_);
}

}  // namespace kestrune::app::host
