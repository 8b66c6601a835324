// The window source and its frame loop: the newest image of each tick
// copied into the composition buffer, the last one sent again while the
// window gives none (minimized, unchanged), a rebuild on a new size, the end
// of the run when the window goes.

#include "kestrune-capture/window/window_capture.hpp"

#include <algorithm>
#include <cstring>

#include "kestrune-capture/dxgi/cursor_image.hpp"
#include "kestrune-capture/dxgi/cursor_overlay.hpp"
#include "kestrune-capture/frame/frame_emission.hpp"
#include "kestrune-capture/frame/frame_schedule.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::capture::window {
namespace {

namespace pc = platform::capture;
using frame::FrameSchedule;

std::int32_t stored_size(std::uint32_t v) {
  return v < 2 ? 1 : static_cast<std::int32_t>(std::min<std::uint32_t>(v, INT32_MAX));
}
std::uint32_t buffer_size(std::int32_t v) { return v < 3 ? 2 : static_cast<std::uint32_t>(v); }

// The frame's rows into the top left of the composition buffer.
void copy_into(Bytes& buffer, std::uint32_t bw, std::uint32_t bh, const pc::WindowFrame& f) {
  const std::uint32_t w = std::min(f.width, bw);
  const std::uint32_t h = std::min(f.height, bh);
  if (f.pixels.size() < std::size_t{f.width} * f.height * 4) return;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(buffer.data() + std::size_t{y} * bw * 4, f.pixels.data() + std::size_t{y} * f.width * 4,
                std::size_t{w} * 4);
  }
}

}  // namespace

bool compose_window_pointer(const Bytes& image, std::uint32_t w, std::uint32_t h, std::int32_t window_width,
                            std::int32_t window_height, const pc::CursorInfo& cursor, const pc::PointerShape& shape,
                            Bytes& out) {
  if (!cursor.showing || cursor.x < 0 || cursor.y < 0 || cursor.x >= window_width || cursor.y >= window_height) {
    return false;
  }
  auto converted = dxgi::cursor_image::convert(shape.data, shape.type, shape.width, shape.height, shape.pitch);
  if (!converted) return false;
  out = image;
  const dxgi::Bitmap colour{std::move(converted->colour), converted->width, converted->height};
  dxgi::draw_pointer(out, w, h, colour, std::int64_t{cursor.x} - shape.hot_x, std::int64_t{cursor.y} - shape.hot_y);
  return true;
}

std::uint32_t WindowCapture::buffer_width() const { return buffer_size(width); }
std::uint32_t WindowCapture::buffer_height() const { return buffer_size(height); }

Result<std::unique_ptr<WindowCapture>, Error> WindowCapture::create(WindowHandle window, std::uint32_t output_index,
                                                                    SharedCell<bool> stop, WindowDeps deps) {
  if (!deps.windows->is_window(window)) {
    return err(Error{"IsWindow", std::string(kNotAWindowText), pc::kErrorInvalidArg});
  }
  auto session = deps.windows->start_capture(window);
  if (!session) return err(std::move(session).error());
  auto source = std::make_unique<WindowCapture>();
  source->session = std::move(session).value();
  source->stop = std::move(stop);
  source->window = window;
  source->width = stored_size(source->session->width());
  source->height = stored_size(source->session->height());
  source->output_index = output_index;
  source->deps = deps;
  try {
    source->composition.assign(std::size_t{source->buffer_width()} * source->buffer_height() * 4, 0);
  } catch (const std::bad_alloc&) {
    return err(Error{"composition buffer", "out of memory", pc::kErrorOutOfMemory});
  }
  source->have_composition = true;
  return source;
}

dxgi::LoopEnd WindowCapture::run(std::uint32_t fps, const Cell<bool>& stop_cell, RunContext& context) {
  if (!deps.sleeper->open_timer()) return {};
  const platform::Clock& clock = *deps.clock;
  FrameSchedule schedule = FrameSchedule::start(fps, clock.now());
  bool have_frame = false;
  Bytes sent;  // the composition with the pointer drawn on it
  platform::encoder::ImageTexture texture;
  const std::uint32_t bw = buffer_width();
  const std::uint32_t bh = buffer_height();

  for (;;) {
    if (stop_cell.load()) return {};
    if (!session->window_exists()) return {};
    const std::int64_t t = schedule.next_tick(clock.now());

    // Only the newest image of the tick counts; older ones go unread.
    std::optional<pc::WindowFrame> kept;
    bool size_changed = false;
    bool unreadable = false;
    while (auto f = session->try_get_next_frame()) {
      if (stored_size(f->width) != width || stored_size(f->height) != height) size_changed = true;
      if (f->surface_error) {
        // Neither this frame nor the one kept is used; the last image goes out again.
        kept.reset();
        unreadable = true;
        break;
      }
      kept = std::move(f);
    }
    if (size_changed && !unreadable) return {true, output_index};
    bool new_image = false;
    if (kept && have_composition) {
      copy_into(composition, bw, bh, *kept);
      new_image = true;
    }

    if (t - FrameSchedule::nanos(clock.now()) > 0) deps.sleeper->sleep_until(FrameSchedule::time_at(t));
    if (new_image) have_frame = true;
    if (!have_frame || !have_composition) continue;

    // The system's window images carry no pointer; it is drawn in where it lies over the window.
    platform::encoder::Texture* frame = &texture;
    texture.set(composition, bw, bh);
    if (auto cursor = session->cursor_info(); cursor && cursor->showing) {
      auto shape = session->pointer_shape();
      if (shape && compose_window_pointer(composition, bw, bh, width, height, *cursor, *shape, sent)) {
        texture.set(sent, bw, bh);
      }
    }
    frame::emit_frame(context, *frame, false, clock);
  }
}

}  // namespace kestrune::capture::window
