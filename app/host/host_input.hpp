#pragma once
// The session's input routine: the right to control checked on every event,
// up to four virtual gamepads, pointer and keys delivered to the captured
// window when the stream shows one window and otherwise to the desktop
// through the session's input backend, and everything held released once
// when control is lost.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/host/capture_control.hpp"
#include "app/host/serve.hpp"
#include "app/host/stream_reports.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/host/window_input.hpp"
#include "common/result.hpp"
#include "kestrune-core/input/injector.hpp"
#include "kestrune-core/input/types.hpp"
#include "kestrune-desktop-helper/client/input_backend.hpp"
#include "platform/window_input.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kHostInputTarget = "kestrune_app::host";
inline constexpr std::string_view kDesktopInputUnavailable = "desktop input unavailable: ";
inline constexpr std::string_view kRumbleNoReader = "rumble: pad has NO rumble_reader (not DS4 backend?)";
inline constexpr std::string_view kRumbleStarted = "rumble: DS4 notifier thread started (host)";
inline constexpr std::string_view kRumbleForwarding = "rumble: host got from game → forwarding";
inline constexpr std::string_view kRumbleEnded = "rumble: DS4 notifier thread ended (host)";

inline constexpr std::size_t kPadSlots = 4;

// The stream start's cells (its CaptureControl): the captured window, none
// while a display is streamed.
using WindowCell = LockedCell<std::optional<std::int64_t>>;
using CaptureRecordCell = LockedCell<std::optional<CellReader>>;

// Which display the stream shows: the capture's output number when a capture
// runs, else `display_index`; a change of the capture's build number makes
// the next pointer move look the display up again.
struct DisplayCells {
  std::shared_ptr<std::atomic<std::uint32_t>> display_index = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<CaptureRecordCell> capture_a = std::make_shared<CaptureRecordCell>();
  std::shared_ptr<CaptureRecordCell> capture_b = std::make_shared<CaptureRecordCell>();
};
// The cells of a stream start's control.
DisplayCells display_cells_of(const CaptureControl& control);

enum class PadKind : std::uint8_t { Xbox360, Ds4 };

struct PadSlot {
  std::unique_ptr<core::input::VirtualPad> pad;
  PadKind kind = PadKind::Xbox360;
};

// What the routine reaches outside itself; an empty member is the machine's.
struct HostInputDeps {
  // Ends the session's privacy request.
  std::function<void(std::uint64_t sid)> drop_privacy;
  // kind and target as their byte values.
  std::function<std::unique_ptr<core::input::VirtualPad>(std::uint8_t kind, std::uint8_t target)> open_pad;
  // The session's backend; an error text when none can be had.
  std::function<Result<desktop_helper::InputBackend, std::string>()> open_backend;
  // Runs a job off the caller's thread. Set, the backend is opened there
  // (reaching the desktop helper may take seconds) while events go to the
  // local injector; empty, it is opened inside HostInput::start.
  std::function<void(std::function<void()>)> run_blocking;
  // The input system of the local injector that serves until the backend is
  // open; null: the machine's.
  platform::input::InputSystem* local_input = nullptr;
  // The monitor of a display index; nothing when it is not there.
  std::function<std::optional<core::input::MonitorTarget>(std::uint32_t index)> display_target;
  platform::window_input::WindowSystem* windows = nullptr;
};

struct HostInputState {
  std::shared_ptr<SessionRegistry> registry;
  std::uint64_t sid = 0;
  std::array<PadSlot, kPadSlots> pads;
  OutboundSender outgoing;
  std::shared_ptr<WindowCell> window_cell;
  bool window_active = false;
  std::uint64_t window_handle = 0;
  std::unique_ptr<WindowTarget> window_target;
  // The local injector from admission, the opened backend once it is taken.
  std::optional<desktop_helper::InputBackend> backend;
  // The opened backend, waiting for the local injector to hold nothing down.
  std::optional<desktop_helper::InputBackend> arrived_backend;
  // The open has answered (with a backend or an error).
  bool backend_tried = false;
  DisplayCells display_cells;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> monitor_sent;
  bool revoked = false;
  HostInputDeps deps;
};

// The monitor key of the stream now, and the backend told of it when it changed.
void sync_monitor(HostInputState& state);
// Puts a pad into a slot, releasing the one that was there.
void install_pad(HostInputState& state, std::uint8_t slot, std::unique_ptr<core::input::VirtualPad> pad, PadKind kind);
// Forwards the pad's force feedback to the viewer as Rumble messages on a
// thread of its own; returns at once.
void start_rumble_forwarding(core::input::VirtualPad& pad, std::uint8_t slot, OutboundSender outgoing);
// The thread's body.
void rumble_notifier(core::input::RumbleReader reader, std::uint8_t slot, OutboundSender outgoing);

// The kind a GamepadSlot asks for.
PadKind wanted_pad_kind(wire::GamepadFamily family, wire::GamepadTarget target);

// The state behind its lock, shared by the serve loop and the clipboard host.
class HostInput final : public HostInputPort, public std::enable_shared_from_this<HostInput> {
 public:
  // Events go to the local injector from here on.
  explicit HostInput(HostInputState state);
  // At the session's admission, once: opens the backend (off the thread with
  // deps.run_blocking); input switches to it when nothing is held down.
  void start();
  void handle(const wire::InputEvent& event) override;
  void check_control() override;

  // Runs `f` on the state under the lock (tests, the session's end).
  template <class F>
  auto with(F&& f) {
    std::scoped_lock lock(mu_);
    return std::forward<F>(f)(state_);
  }

 private:
  // The switch to the opened backend waits for the local injector's releases.
  void take_opened(Result<desktop_helper::InputBackend, std::string> opened);

  std::mutex mu_;  // guards state_; held for a whole call of the routine
  HostInputState state_;
  bool started_ = false;
};

// The routine itself, on a state whose lock the caller holds.
void host_input(HostInputState& state, const wire::InputEvent& event);
// Only the control step; true when the session may control.
bool control_step(HostInputState& state);
// Takes the opened backend (or logs why there is none); it replaces the local
// injector now when that holds no key or button down, else after their releases.
void take_backend(HostInputState& state, Result<desktop_helper::InputBackend, std::string> opened);

}  // namespace kestrune::app::host
