#pragma once
// The capture source of one top-level window: the system's capture of the
// window, polled once per tick by a frame loop with the display loop's
// pacing and frame emission; a new size asks for a rebuild, a closed window
// ends the run. The pointer is composed in where it lies over the window.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-capture/capture/cell.hpp"
#include "kestrune-capture/capture/run_context.hpp"
#include "kestrune-capture/dxgi/dxgi_capture.hpp"
#include "platform/capture_window.hpp"

namespace kestrune::capture::window {

using platform::capture::Error;
using platform::capture::WindowHandle;

inline constexpr std::string_view kNotAWindowText = "WGC: target HWND is not a window";

struct WindowDeps {
  platform::capture::WindowSystem* windows = &platform::capture::os_window_system();
  platform::Sleeper* sleeper = &platform::system_sleeper();
  const platform::Clock* clock = &platform::system_clock();
};

struct WindowCapture {
  std::unique_ptr<platform::capture::WindowCaptureSession> session;
  SharedCell<bool> stop;
  WindowHandle window = 0;
  Bytes composition;             // the last image, max(2, w) × max(2, h)
  bool have_composition = false;
  std::int32_t width = 1;        // the window's size at the build, at least 1
  std::int32_t height = 1;
  std::uint32_t output_index = 0;  // given back unchanged when a rebuild is asked for
  WindowDeps deps;

  static Result<std::unique_ptr<WindowCapture>, Error> create(WindowHandle window, std::uint32_t output_index,
                                                              SharedCell<bool> stop, WindowDeps deps = {});

  // The composition buffer's width and height.
  std::uint32_t buffer_width() const;
  std::uint32_t buffer_height() const;

  // The frame loop: ends (false) on stop or when the window is gone; asks
  // for a rebuild (true, output index) when the window changed size.
  dxgi::LoopEnd run(std::uint32_t fps, const Cell<bool>& stop, RunContext& context);
};

// Draws the pointer into a copy of a window image of w × h when it lies
// over the window (cursor relative to the window's top left); false leaves
// `out` alone and the image is sent as it is.
bool compose_window_pointer(const Bytes& image, std::uint32_t w, std::uint32_t h, std::int32_t window_width,
                            std::int32_t window_height, const platform::capture::CursorInfo& cursor,
                            const platform::capture::PointerShape& shape, Bytes& out);

struct WindowEntry {
  WindowHandle window = 0;
  std::string title;
  friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

// The windows offered for window capture, top of the stacking order first.
std::vector<WindowEntry> list_windows(platform::capture::WindowSystem& windows = platform::capture::os_window_system());

}  // namespace kestrune::capture::window
