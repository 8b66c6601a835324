/*
 * Draws frames into the child window through one GPU device and swap chain. present_decoded fits
 * the presenter to the picture, blits it and keeps it as current_frame, which redraw can then draw
 * again. A window resize changes the presenter's output size and a new picture size its input
 * size, so both paths hand over video_size and window_size together. Once creation has succeeded,
 * GPU errors are not passed to the caller: a step reports false, falls back to the clear colour or
 * simply carries on.
 */
#include "kestrune-render/win/renderer.hpp"

#include <algorithm>

namespace kestrune::render::win {

Result<std::unique_ptr<Renderer>, platform::GpuError> Renderer::create(const RendererEnv& env, NativeWindow child,
                                                                       NativeWindow parent, std::uint32_t width,
                                                                       std::uint32_t height, VideoCodec codec) {
  std::unique_ptr<Renderer> r(new Renderer(env.hooks, env.clock));
  KR_TRY(r->device, env.gpu.create_device(child));
  KR_TRY(r->swap_chain, r->device->create_swap_chain(child, width, height));
  r->overlay = make_overlay_context();
  if (auto painter = OverlayPainter::create(*r->device)) r->painter.emplace(std::move(*painter));
  r->child_window = child;
  r->parent_window = parent;
  r->window_size = {width, height};
  r->codec = codec;
  r->stats_start = env.clock.now();
  KR_TRY_VOID(r->make_back_buffer_view());
  return r;
}

Result<void, platform::GpuError> Renderer::make_back_buffer_view() {
  KR_TRY(auto buffer, swap_chain->back_buffer());
  KR_TRY(back_buffer_view, device->create_render_target_view(*buffer));
  return {};
}

bool Renderer::is_device_lost() { return device->removed_reason().has_value(); }

void Renderer::resize(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  window_pos = {x, y};
  // The view belongs to the old back buffer, so it goes before the resize and is rebuilt whether
  // or not the new size is accepted. If the rebuild fails it stays empty, and the drawing methods
  // then skip their clear.
  back_buffer_view.reset();
  if (!swap_chain->resize_buffers(width, height)) {
    refused_size = PixelSize{width, height};
    (void)make_back_buffer_view();
    return;
  }
  refused_size.reset();
  window_size = {width, height};
  (void)make_back_buffer_view();
  if (presenter) {
    (void)presenter->resize(*device, video_size.width, video_size.height, window_size.width, window_size.height);
  }
}

bool Renderer::present_decoded(const platform::DecodedPicture& picture) {
  // Negative sizes become 0 before the cast; -1 would otherwise turn into 4294967295.
  const PixelSize size{static_cast<std::uint32_t>(std::max(picture.width, 0)),
                       static_cast<std::uint32_t>(std::max(picture.height, 0))};
  if (size != video_size || !presenter) {
    // The presenter is about to change its input size and would refuse the old picture, so redraw
    // must not find it.
    if (size != video_size) current_frame.reset();
    video_size = size;
    if (size.width != 0 && size.height != 0 && hooks_.status) {
      hooks_.status(vidsink_dims_line(size.width, size.height));
    }
    // A refused resize leaves the old input size in place, and the blit below then rejects the
    // picture as a mismatch.
    if (presenter) {
      (void)presenter->resize(*device, size.width, size.height, window_size.width, window_size.height);
    } else {
      auto made = VideoPresenter::create(*device, size.width, size.height, window_size.width, window_size.height);
      if (!made) {
        limited_.say(kPresentInitFailed, std::string(kPresentInitFailed) + made.error().to_string());
        return false;
      }
      presenter.emplace(std::move(*made));
    }
  }
  auto back = swap_chain->back_buffer();
  if (!back || !presenter) return false;
  if (!presenter->blit(*device, picture, **back, scale_mode())) return false;
  // Kept only after a successful blit, so a picture that failed to draw never replaces the one
  // redraw uses.
  current_frame = picture;
  paint_overlay();
  (void)swap_chain->present();
  return true;
}

void Renderer::redraw() {
  auto back = swap_chain->back_buffer();
  if (!back) return;
  bool drawn = false;
  if (current_frame && presenter) drawn = presenter->blit(*device, *current_frame, **back, scale_mode()).ok();
  if (!drawn && back_buffer_view) device->clear(*back_buffer_view, kClearColour);
  paint_overlay();
  (void)swap_chain->present();
}

void Renderer::present_without_decoder() {
  if (back_buffer_view) device->clear(*back_buffer_view, kClearColour);
  paint_overlay();
  (void)swap_chain->present();
}

void Renderer::paint_overlay() {
  if (hooks_.paint_overlay) hooks_.paint_overlay(*this);
}

}  // namespace kestrune::render::win
