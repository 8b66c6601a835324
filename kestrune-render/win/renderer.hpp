#pragma once
// The viewer's drawing state for its child window: the GPU device with its
// swap chain, the back-buffer view, the video presenter, the last presented
// picture, the overlay painter and context, and the main loop's decoder slot
// and statistics, which start afresh with every renderer. After a lost
// device the whole renderer is dropped and built again.
//
// The three ways a frame reaches the window: a decoded picture at once
// (`present_decoded`), the current picture again with a fresh overlay
// (`redraw`), and the clear colour while no decoder exists
// (`present_without_decoder`). Each paints the overlay between the video
// and the present. Main thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-render/decode/mf_decoder.hpp"
#include "kestrune-render/stream/diagnostics.hpp"
#include "kestrune-render/stream/video_codec.hpp"
#include "kestrune-render/win/overlay_context.hpp"
#include "kestrune-render/win/overlay_mesh.hpp"
#include "kestrune-render/win/overlay_painter.hpp"
#include "kestrune-render/win/status_lines.hpp"
#include "kestrune-render/win/video_presenter.hpp"
#include "platform/clock.hpp"
#include "platform/picture.hpp"
#include "platform/present.hpp"

namespace kestrune::render::win {

using platform::NativeWindow;
using stream::VideoCodec;

inline constexpr std::string_view kPresentInitFailed = "present init failed: ";
inline constexpr std::array<float, 4> kClearColour = {0.02f, 0.02f, 0.03f, 1.0f};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct WindowPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const WindowPos&, const WindowPos&) = default;
};

// The side cursor's texture as this renderer knows it.
struct SideCursorSlot {
  std::optional<TextureId> texture;
  std::uint64_t seen_generation = 0;
  float hotspot_x = 0;
  float hotspot_y = 0;
  float width = 0;
  float height = 0;
};

class Renderer;

struct RendererHooks {
  StatusSink status;           // status lines ("vidsink-dims ...")
  stream::DiagnosticSink diag;  // whole diagnostic lines
  // The overlay step; nothing when empty.
  std::function<void(Renderer&)> paint_overlay;
};

struct RendererEnv {
  platform::GpuSystem& gpu;
  platform::Clock& clock;
  RendererHooks hooks;
};

class Renderer {
 public:
  // Device, swap chain, overlay context, painter (dropped silently when it
  // cannot be built), back-buffer view; any other failure is the error.
  static Result<std::unique_ptr<Renderer>, platform::GpuError> create(const RendererEnv& env, NativeWindow child,
                                                                      NativeWindow parent, std::uint32_t width,
                                                                      std::uint32_t height, VideoCodec codec);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  bool is_device_lost();
  // A size the swap chain refuses keeps the old one and is remembered as
  // refused.
  void resize(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
  // True when the picture reached the window.
  bool present_decoded(const platform::DecodedPicture& picture);
  void redraw();
  void present_without_decoder();

  // The main loop's state for this renderer.
  std::optional<decode::MfDecoder> decoder;
  std::uint64_t frames_out = 0;
  std::uint32_t units_fed = 0;
  bool sync_only_tried = false;
  platform::MonoTime stats_start{};
  std::uint32_t frames_presented = 0;
  std::uint64_t bytes_fed = 0;
  float decode_ms_sum = 0;
  std::uint32_t decode_count = 0;
  SideCursorSlot side_cursor;

  // Drawing state. The device is declared first so that it goes last.
  std::unique_ptr<platform::GpuDevice> device;
  std::unique_ptr<platform::GpuSwapChain> swap_chain;
  std::shared_ptr<OverlayContext> overlay;
  NativeWindow child_window = 0;
  NativeWindow parent_window = 0;
  std::unique_ptr<platform::GpuRenderTargetView> back_buffer_view;
  std::optional<VideoPresenter> presenter;
  std::optional<platform::DecodedPicture> current_frame;
  std::optional<OverlayPainter> painter;
  PixelSize window_size;
  WindowPos window_pos;
  // The last size the swap chain refused; not asked for again until the
  // wanted size changes.
  std::optional<PixelSize> refused_size;
  PixelSize video_size;
  VideoCodec codec = VideoCodec::H264;

 private:
  Renderer(RendererHooks hooks, const platform::Clock& clock)
      : hooks_(std::move(hooks)), limited_(hooks_.diag, clock) {}
  void paint_overlay();
  Result<void, platform::GpuError> make_back_buffer_view();

  RendererHooks hooks_;
  stream::LimitedDiagnostics limited_;  // the per-picture presenter line
};

}  // namespace kestrune::render::win
