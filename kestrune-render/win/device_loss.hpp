#pragma once
// Keeping a working renderer: when the device is lost (or an earlier
// rebuild failed), the renderer is dropped and built again on the same
// child window, pausing 200 ms before each attempt and after each failure,
// with its diagnostic lines every time. Window messages and access units
// wait meanwhile.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-render/win/present_step.hpp"
#include "kestrune-render/win/renderer.hpp"
#include "platform/thread.hpp"

namespace kestrune::render::win {

inline constexpr std::string_view kDeviceRemoved = "D3D device removed — rebuilding renderer";
inline constexpr std::string_view kRebuildFailed = "renderer rebuild failed: ";
inline constexpr std::string_view kRebuildRetrying = " — retrying";
inline constexpr std::chrono::milliseconds kRebuildPause{200};

struct RebuildEnv {
  const RendererEnv& renderer;
  platform::Sleeper& sleeper;
  // The child window's parent; the error is the failing call's text.
  std::function<Result<NativeWindow, std::string>(NativeWindow child)> parent_of;
};

struct RebuildTarget {
  NativeWindow child = 0;
  PixelSize start_size;  // used when there is no old renderer to take the size from
  VideoCodec codec = VideoCodec::H264;
};

// Returns at once while the renderer works; otherwise once a new one is in
// place (the arrival time renewed). An error only when the parent cannot be
// found, which ends the program: asked first, so a display that has gone
// is said by the fatal line alone, not as a device to rebuild.
Result<void, std::string> keep_renderer(std::unique_ptr<Renderer>& renderer, const RebuildEnv& env,
                                        const RebuildTarget& target, PresentTiming& timing);

}  // namespace kestrune::render::win
