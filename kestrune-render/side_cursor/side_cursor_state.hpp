#pragma once
// The host pointer beside the video: where it is (fractions of the
// picture's width and height; absent while hidden) and what it looks like,
// in two halves under their own locks, and a generation that counts the
// image's replacements. The command reader writes both halves; the main
// thread reads them. Each lock is held only to copy or swap a value; the
// image is shared immutably, so its upload happens outside the lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kestrune-render/side_cursor/cursor_image.hpp"

namespace kestrune::render::side_cursor {

struct CursorPosition {
  float x = 0;
  float y = 0;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

class SideCursorState {
 public:
  void set_position(float x, float y);
  void hide();
  // Where the pointer is; nothing while it is hidden.
  std::optional<CursorPosition> read() const;
  // A payload that decodes replaces the image and then raises the
  // generation; any other leaves everything as it was, silently.
  void set_image(std::string_view payload);
  std::shared_ptr<const CursorImage> image() const;
  // A reader that sees a generation finds its image, or a newer one.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  // Guards position_ only.
  mutable std::mutex position_mu_;
  std::optional<CursorPosition> position_;
  // Guards image_ only.
  mutable std::mutex image_mu_;
  std::shared_ptr<const CursorImage> image_;
  std::atomic<std::uint64_t> generation_{0};
};

// The process-wide state.
SideCursorState& state();

void set_position(float x, float y);
void hide();
void set_image(std::string_view payload);
std::optional<CursorPosition> read();

}  // namespace kestrune::render::side_cursor
