#pragma once
// The host's ink on the real screen: one transparent, click-through window
// per captured display ("annot-overlay-" and the display's index) over the
// monitor that shows it. One task keeps them in step with the annotation
// store, a pass every 33 ms, and ends when no session is left in the store.
// Window work is posted to the main thread and never waited for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/annot/annot_state.hpp"
#include "app/caps/host_displays.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::annot {

inline constexpr std::string_view kAnnotTarget = "kestrune_app::annot";
inline constexpr std::string_view kOverlayPrefix = "annot-overlay-";
inline constexpr std::string_view kOverlayScript = "window.__ANNOT_OVERLAY__=true;";
inline constexpr std::string_view kOverlayTitleKey = "title.annotOverlay";
inline constexpr std::string_view kInkEvent = "annot-ink";
inline constexpr std::string_view kSessionsEvent = "annot-sessions";
inline constexpr std::string_view kOverlayOpenFailedLog = "annotation overlay window failed to open";
inline constexpr std::string_view kNoCompositorLog =
    "annotation overlay: no compositing manager; the ink shows only on the viewers";
inline constexpr std::chrono::milliseconds kOverlayPass{33};
// A monitor rectangle is looked up again after this long.
inline constexpr std::chrono::seconds kGeometryKeep{3};
inline constexpr int kOverlayFirstWidth = 400;
inline constexpr int kOverlayFirstHeight = 300;

using Rect = caps::MonitorRect;  // physical pixels
// The monitor rectangle of a display index, or none; may block (the task runs it on the blocking pool).
using MonitorLookup = std::function<std::optional<Rect>(std::uint32_t display)>;

struct OverlayDeps {
  AnnotState* store = nullptr;           // null: the process's
  core::runtime::Clock* clock = nullptr;  // null: the system clock
  MonitorLookup monitor;                  // empty: the window system's monitors
  // Whether a transparent window is blended (a compositing manager runs); empty: asks X.
  std::function<bool()> compositing;
  // Runs a monitor lookup; empty: on the runtime's blocking pool.
  std::function<core::runtime::Task<std::optional<Rect>>(MonitorLookup, std::uint32_t)> run_lookup;
};

std::string overlay_label(std::uint32_t display);
std::set<std::string> overlay_labels(const Snapshot& snapshot);

// Each posts one closure to the main thread and returns at once.
void open_overlay(const shell::AppHandle& app, std::string label, Rect rect);
void place_overlay(const shell::AppHandle& app, std::string label, Rect rect);
void close_stale_overlays(const shell::AppHandle& app, std::set<std::string> keep);
// Position, then size (main thread).
void set_overlay_rect(platform::webview::Window& window, const Rect& rect);

// The task's state from pass to pass.
class OverlayPasses {
 public:
  OverlayPasses(shell::AppHandle app, OverlayDeps deps);
  // One pass; false when the store is empty and the task ends.
  core::runtime::Task<bool> pass();
  core::runtime::Clock& clock() { return *deps_.clock; }

 private:
  shell::AppHandle app_;
  OverlayDeps deps_;
  platform::MonoTime last_emission_;
  std::vector<std::uint64_t> last_sent_;
  std::map<std::uint32_t, std::pair<Rect, platform::MonoTime>> geometry_;
  std::optional<bool> compositing_;  // asked once per task
  json::Writer ink_writer_;          // its buffer serves every refresh
};

// Runs passes every 33 ms until the store is empty.
core::runtime::Task<> overlay_task(shell::AppHandle app, OverlayDeps deps = {});

// The data-message entry of a host session for the four annotation messages:
// into the store, and a new overlay task when it says so.
void handle_host_message(const shell::AppHandle& app, const wire::AnnotMsg& msg, std::uint64_t sid,
                         std::string_view peer, host::PeerProfileTable* names);

}  // namespace kestrune::app::annot
