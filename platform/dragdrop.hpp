#pragma once
// Drag and drop of files on the desktop of this computer: the probe that
// reads which files some other program is dragging right now, the drop of
// given files on whatever lies under the pointer, and the pointer helpers
// both of them use.
//
// On X11 both speak the drag protocol of the desktop (version 5, the data
// as text/uri-list in the XdndSelection) with windows of their own, and move
// the pointer and press its button through XTest, so the other program sees
// what a local user's hand would do.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::dragdrop {

using namespace std::chrono_literals;

inline constexpr std::string_view kNoPointer = "cannot read the pointer position";
inline constexpr std::string_view kProbeDidNotOpen = "the probe window did not open";
inline constexpr std::string_view kProbeWindowPrefix = "probe window: ";
inline constexpr std::string_view kDropWindowPrefix = "drop window: ";
inline constexpr std::string_view kDragDidNotStart = "the drag on this computer did not start";
inline constexpr std::string_view kDragFailedPrefix = "the drag on this computer failed: ";
inline constexpr std::string_view kDropDidNotEnd = "the drop on this computer did not end";

// The desktop these calls work on; the display name is DISPLAY's when none.
struct Desktop {
  std::optional<std::string> display;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// The pointer helpers.
Result<Point, std::string> pointer_position(const Desktop& desktop);
// Moves the pointer there as input, so drag loops and hit-testing see it.
void restore_pointer(const Desktop& desktop, Point at);
// Presses or releases the logical primary button (the physical button the
// pointer mapping turns into button 1). False when it could not be sent.
bool send_primary_button(const Desktop& desktop, bool down);
// Whether the primary button is down now (false when that cannot be read).
bool primary_button_down(const Desktop& desktop);
// Whether the top-level window under the pointer is one of this process's;
// an error when the pointer cannot be read.
Result<bool, std::string> pointer_over_own_window(const Desktop& desktop);

// The probe.
struct ProbeOptions {
  Desktop desktop;
  std::chrono::milliseconds ready_limit = 2s;
  std::chrono::milliseconds nudge_limit = 600ms;
  std::chrono::milliseconds nudge_step = 50ms;
  // The window closes itself after this at the latest.
  std::chrono::milliseconds self_close = 60s;
  // Holds the probe thread back before it reports ready (tests of a late report).
  std::chrono::milliseconds ready_delay = 0ms;
};

// The files of the drag under the pointer, in the drag's order; empty when
// no file drag is under way. Blocks for up to about 2.6 s; closes an earlier
// probe first. When files were found the probe window stays under the
// pointer refusing the drop until `stop` or its own self-close.
Result<std::vector<std::filesystem::path>, std::string> read_drag(const ProbeOptions& options);
// Ends the live probe window, if any; any thread, any time.
void stop();
// Whether the probe slot holds a live probe (tests).
bool probe_live();

// The drop.
struct DropOptions {
  Desktop desktop;
  // The caller's wait for the outcome.
  std::chrono::milliseconds result_limit = 10s;
  // Longer drags are cancelled.
  std::chrono::milliseconds drag_limit = 5s;
  // After the drop, the outcome goes without the target's finish after this.
  std::chrono::milliseconds finish_limit = 5s;
  // The selection is served for a slow target for at most this.
  std::chrono::milliseconds serve_limit = 600s;
  // Tests: the pointer-nudging thread is not started.
  bool fail_nudge_start = false;
};

// How one drop on this computer ended, for its log line.
struct DropReport {
  // "drop", "cancel", or the X error's text.
  std::string outcome;
  // The final action's name ("copy", "move", "link", "ask", "private" or "none").
  std::string effect;
  std::uint32_t feedback = 0;
  // The last action a target's status named.
  std::string last;
  bool dropped = false;
  // An X protocol error during the drag ("the drag on this computer failed: ...").
  std::optional<std::string> error;
};

// Drops the files on the window under the pointer as a local user's drag
// would. At most one drop runs at a time; blocks for up to `result_limit`.
// A report, or an error text when the drag did not run.
Result<DropReport, std::string> drop_paths(const std::vector<std::filesystem::path>& paths,
                                           const DropOptions& options = {});

// A stand-in for the desktop in the tests of the callers
// (platform/sim/dragdrop.hpp): while one is set, the calls above that it
// covers answer from it.
class DragDesktop {
 public:
  virtual ~DragDesktop() = default;
  virtual Result<std::vector<std::filesystem::path>, std::string> read_drag(const ProbeOptions& options) = 0;
  virtual void stop() = 0;
  virtual Result<DropReport, std::string> drop_paths(const std::vector<std::filesystem::path>& paths,
                                                     const DropOptions& options) = 0;
  virtual bool primary_button_down() = 0;
  virtual Result<bool, std::string> pointer_over_own_window() = 0;
};
// None: the real desktop again.
void set_drag_desktop(std::shared_ptr<DragDesktop> stand_in);

}  // namespace kestrune::platform::dragdrop
