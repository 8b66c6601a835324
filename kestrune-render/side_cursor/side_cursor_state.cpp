/*
 * Keeps the pointer's position and its image as two separate values that can be replaced and
 * copied out from different threads. A payload is decoded before the image lock is taken, swapped
 * in under it and only then counted, so a reader comparing generations knows when to fetch the
 * image again. The free functions forward to one shared instance.
 */
#include "kestrune-render/side_cursor/side_cursor_state.hpp"

#include <utility>

namespace kestrune::render::side_cursor {

void SideCursorState::set_position(float x, float y) {
  std::scoped_lock lock(position_mu_);
  position_ = CursorPosition{x, y};
}

void SideCursorState::hide() {
  std::scoped_lock lock(position_mu_);
  position_.reset();
}

std::optional<CursorPosition> SideCursorState::read() const {
  std::scoped_lock lock(position_mu_);
  return position_;
}

void SideCursorState::set_image(std::string_view payload) {
  auto parsed = parse_cursor_payload(payload);
  if (!parsed) return;
  std::shared_ptr<const CursorImage> old;
  {
    std::scoped_lock lock(image_mu_);
    // The former image leaves through `old`, so if this was its last owner it is freed after the
    // lock.
    old = std::exchange(image_, std::move(*parsed));
  }
  // After the lock is released: whoever sees the new count finds the new image.
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const CursorImage> SideCursorState::image() const {
  std::scoped_lock lock(image_mu_);
  return image_;
}

SideCursorState& state() {
  static SideCursorState s;
  return s;
}

void set_position(float x, float y) { state().set_position(x, y); }
void hide() { state().hide(); }
void set_image(std::string_view payload) { state().set_image(payload); }
std::optional<CursorPosition> read() { return state().read(); }

}  // namespace kestrune::render::side_cursor
