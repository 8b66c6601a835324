#pragma once
// The capture source of one display output: the output found by its
// number, a device for it, its duplication (retried while the desktop
// cannot be duplicated for the moment), the desktop image and the buffer the
// pointer is composed into. Owned by the run's thread for one build.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-capture/capture/cell.hpp"
#include "kestrune-capture/capture/run_context.hpp"
#include "kestrune-capture/dxgi/cursor_overlay.hpp"
#include "kestrune-capture/dxgi/cursor_state.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/capture.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace kestrune::capture::dxgi {

using platform::capture::Error;

inline constexpr std::string_view kDeviceTarget = "kestrune_capture::dxgi::device";
inline constexpr std::string_view kGpuPriorityEnv = "KESTRUNE_GPU_PRIO";
inline constexpr int kGpuThreadPriority = 7;
inline constexpr auto kRetryPause = std::chrono::milliseconds(200);
// Attempts while the desktop is not accessible, on a first build.
inline constexpr int kBusyAttempts = 25;
// Attempts otherwise, and on a rebuild (so a failed switch returns quickly).
inline constexpr int kAttempts = 3;
inline constexpr std::string_view kDesktopWaitLog = "dxgi: no access to the desktop (secure desktop?), waiting for it";
inline constexpr std::string_view kDesktopBackLog = "dxgi: the desktop is back, capture continues";

// How a frame loop ended: `rebuild` false ends the run; true asks for a
// new pipeline on `output`.
struct LoopEnd {
  bool rebuild = false;
  std::uint32_t output = 0;
  friend bool operator==(const LoopEnd&, const LoopEnd&) = default;
};

// What a source takes from the system; tests swap any of it.
struct CaptureDeps {
  platform::capture::DisplaySystem* displays = &platform::capture::os_display_system();
  platform::capture::Desktops* desktops = &platform::capture::os_desktops();
  platform::Sleeper* sleeper = &platform::system_sleeper();
  const platform::Clock* clock = &platform::system_clock();
  core::fs::EnvLookup env = core::fs::process_env;
};

struct DxgiCapture {
  CursorState cursor;
  std::unique_ptr<platform::capture::Duplication> duplication;  // absent after a loss until made again
  Bytes composition;                                            // the desktop image with the pointer on it
  std::optional<CursorOverlay> cursor_renderer;
  std::shared_ptr<platform::capture::Display> factory;
  std::unique_ptr<platform::capture::Device> device;
  platform::capture::OutputDesc output;
  SharedCell<bool> stop;
  platform::capture::ModeDesc mode;
  std::uint32_t output_index = 0;  // the index actually duplicated (may differ from the one asked for)
  std::optional<platform::capture::Rect> output_rect;  // read on first need
  bool renderer_attempted = false;
  CaptureDeps deps;

  // Selects output `index`, makes the device and duplicates the output.
  static Result<std::unique_ptr<DxgiCapture>, Error> create(std::uint32_t index, SharedCell<bool> stop, bool rebuild,
                                                            CaptureDeps deps = {});

  // (Re)makes the duplication and the composition buffer, retrying as the
  // failure allows; `stop` ends the retries after the current attempt.
  Result<void, Error> duplicate(bool rebuild);
  // After a loss: waits, selects the output again and duplicates it.
  Result<void, Error> recreate();

  // The frame loop: one frame per tick until the run ends or the pipeline
  // must be rebuilt (another output asked for, the duplication came back
  // with another output, size or rotation).
  LoopEnd run(std::uint32_t fps, bool draw_mouse, Cell<std::int32_t>& switch_to, const Cell<bool>& stop,
              RunContext& context);

  // The last desktop image; empty without a duplication.
  std::span<const std::uint8_t> desktop_image() const;
};

// Moves the calling thread to the desktop that receives input. True when
// the thread is on it (X11 has one desktop: always).
bool attach_input_desktop(platform::capture::Desktops& desktops = platform::capture::os_desktops());

}  // namespace kestrune::capture::dxgi
