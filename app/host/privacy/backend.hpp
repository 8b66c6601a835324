#pragma once
// The privacy backend: one run at a time on its own thread "privacy-win",
// from a start until its stop flag is set. A run covers every monitor with a
// black window the capture leaves out, holds the local keyboard and mouse,
// and hands every local event to the blocker's procedures, which decide
// whether it is swallowed; the person at the host takes the screen back
// with Ctrl+Alt+Windows+P.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/privacy/blocker.hpp"
#include "common/result.hpp"
#include "platform/privacy.hpp"

namespace kestrune::app::host::privacy {

inline constexpr std::string_view kBackendLogTarget = "kestrune_app::host::privacy::backend";
inline constexpr std::string_view kNoThreadText = "the privacy thread did not start";
inline constexpr std::string_view kMonitorUncoveredLog = "privacy mode: a monitor has no black window";
inline constexpr std::string_view kHooksAgainLog = "privacy mode: cannot install the hooks again";

// Set true once to end a run; a run never sees it reset.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

using ScreenOpener = std::function<Result<std::unique_ptr<platform::privacy::Screen>, std::string>()>;

struct BackendOptions {
  // The display DISPLAY names unless set.
  ScreenOpener open;
  std::chrono::milliseconds start_limit{5000};
  // What the key combination runs; the policy's turn-off unless set.
  LocalOff off = nullptr;
};

// Starts a run; nothing on success, else the error text.
std::optional<std::string> backend_start(const StopFlag& stop, const BackendOptions& options = {});

// A run's black windows: one per monitor rectangle.
struct BlackWindow {
  platform::privacy::Rect rect;
  std::uint64_t window = 0;
};
// Brings the list in line with the monitors: windows of monitors that went,
// moved or changed size are closed, new monitors get one, and all are put on
// top again. On failure the windows made so far stay in the list.
Result<void, std::string> create_black_windows(platform::privacy::Screen& screen, std::vector<BlackWindow>& list);

}  // namespace kestrune::app::host::privacy
