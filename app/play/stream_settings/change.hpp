#pragma once
// The stream request in force during play, and one change of a running
// stream as the session commands send it to the hold task.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kestrune-core/service/wire/stream_req.hpp"

namespace kestrune::app::play::stream_settings {

struct ActiveStreamRequest {
  core::service::wire::StreamReq req;
  std::uint32_t auto_kbps = 0;  // the bitrate a cleared manual bitrate goes back to
  std::uint32_t kbps_cap = 0;   // 0: no bound on a manual bitrate
  bool resolution_pinned = false;
  bool fps_pinned = false;
  bool bitrate_manual = false;
};

namespace change {
struct Resolution {
  std::uint32_t width = 0;  // automatic when either is 0
  std::uint32_t height = 0;
};
struct Encoder {
  std::string name;
};
struct Codec {
  std::string name;
};
struct Fps {
  std::uint32_t fps = 0;  // 0: automatic
};
struct Bitrate {
  std::uint32_t kbps = 0;  // 0: automatic
};
struct Quality {
  std::uint8_t value = 0;
};
struct Audio {
  bool transmit = false;
  bool mute = false;
};
struct Monitor {
  std::uint32_t display_idx = 0;
};
struct Window {
  std::optional<std::int64_t> hwnd;
};
struct Adapt {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};
}  // namespace change

using StreamSettingsChange = std::variant<change::Resolution, change::Encoder, change::Codec, change::Fps, change::Bitrate,
                                          change::Quality, change::Audio, change::Monitor, change::Window, change::Adapt>;

}  // namespace kestrune::app::play::stream_settings
