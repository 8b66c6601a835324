#pragma once
// The host's answers to a viewer's capability query and window-list query.
// Both may take time (ffmpeg runs, window walks): they run on the caller's
// task or thread and never fail.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/caps/host_displays.hpp"
#include "app/caps/local_caps.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"
#include "platform/capture_window.hpp"

namespace kestrune::app::caps {

using core::service::wire::StreamCaps;
using core::service::wire::WindowInfo;

inline constexpr std::string_view kHostTarget = "kestrune_app::host";
inline constexpr std::string_view kCapsReplyLog = "stream caps reply";

// "mos", "nack", "fec", "fec_rs", "webrtc", "clip", then the file words.
std::vector<std::string> base_features();
// "drop", "drag-out".
std::vector<std::string> file_features();

// What decides the session's words beyond the fixed ones.
struct FeatureSources {
  // Whether a remote terminal is allowed to this viewer.
  std::function<bool()> terminal_allowed;
  // Whether the account is a guest; the tunnels are not asked for a guest.
  std::function<bool()> is_guest;
  // Whether an account tunnel applies to the signed-in user.
  std::function<bool()> tunnels_load;
};

// Nothing beyond the fixed words (no terminal, no forward); the
// application's reply asks the terminal settings.
FeatureSources default_feature_sources();
// The application's: "terminal" when its terminal settings allow one.
FeatureSources app_feature_sources(const shell::AppHandle& app);

void push_terminal_feature(const FeatureSources& sources, std::vector<std::string>& features);
void push_forward_feature(const FeatureSources& sources, std::vector<std::string>& features);

// The session's words; `no_files` takes out "drop", "terminal", "drag-out".
std::vector<std::string> host_features(const FeatureSources& sources, bool no_files);

struct CapsInputs {
  std::optional<LocalCaps> record;  // the startup probe's, when it has run
  process::ProbeContext probe;      // ffmpeg and the default hardware device
  std::string host_encoder;         // the host's default `encoder` text
  FeatureSources features = default_feature_sources();
  bool no_files = false;
  std::function<std::vector<DisplayInfo>()> displays;
};

StreamCaps stream_caps_reply(const CapsInputs& inputs);
// With the application's state, settings, tools and displays.
StreamCaps stream_caps_reply(const shell::AppHandle& app, bool no_files);

// The top-level windows offered for capture, top of the stacking order
// first; a window whose size cannot be read is left out.
std::vector<WindowInfo> list_top_windows(
    platform::capture::WindowSystem& windows = platform::capture::os_window_system());

}  // namespace kestrune::app::caps
