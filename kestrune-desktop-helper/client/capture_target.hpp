#pragma once
// The capture of a running stream as the host's stream settings see it: an
// in-process capture run steered through its cells, or a capture run in a
// desktop-helper worker steered through a capture client. Steering never
// waits: the local form swaps a cell that the run takes at its next tick, the
// helper form queues the request of the same name (dropped once the client
// is not alive). Dropping a target ends its run: the local one returns only
// after the capture thread has ended.
//
// Holders keep one as std::optional<CaptureTarget> (absent: nothing is
// streaming) and serialise their calls on it; a typical settings change
// looks at is_alive first, then sets what changed and reads current_output.

#include <cstdint>
#include <variant>

#include "kestrune-capture/capture/capture_handle.hpp"
#include "kestrune-desktop-helper/client/desktop_helper_client.hpp"

namespace kestrune::desktop_helper {

namespace capture_target {
struct Local {
  // The run's cells and its thread.
  capture::CaptureHandle handle;
};
struct DesktopHelper {
  DesktopHelperClient client;
};
}  // namespace capture_target

struct CaptureTarget {
  using Local = capture_target::Local;
  using DesktopHelper = capture_target::DesktopHelper;

  explicit CaptureTarget(Local local) : value(std::move(local)) {}
  explicit CaptureTarget(DesktopHelper helper) : value(std::move(helper)) {}
  CaptureTarget(CaptureTarget&&) noexcept = default;
  // The run held before is stopped first.
  CaptureTarget& operator=(CaptureTarget&&) noexcept = default;
  ~CaptureTarget() { stop(); }

  // A key picture as soon as the run can make one.
  void request_idr();
  // Locally 0 is stored as 1; the helper gets the value as given.
  void set_bitrate(std::uint32_t kbps);
  // The output (display) to capture from now on.
  void switch_output(std::uint32_t idx);
  // The output of the run's latest successful build.
  std::uint32_t current_output() const;
  bool is_alive() const;

  // Ends the run: sets stop and joins the capture thread, or stops the
  // client (which waits for its request thread). Also on destruction.
  void stop();

  std::variant<Local, DesktopHelper> value;
};

}  // namespace kestrune::desktop_helper
