#pragma once
// Windows for the presentation tests on their own X server: a top-level
// parent, children in it, and what a window shows read back with XGetImage.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

// What a window shows: 0xRRGGBB per pixel, rows top to bottom.
struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

inline int red_of(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xFF); }
inline int green_of(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xFF); }
inline int blue_of(std::uint32_t p) { return static_cast<int>(p & 0xFF); }

class TestWindows {
 public:
  static std::unique_ptr<TestWindows> connect(const std::string& display);
  ~TestWindows();
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

  // Mapped at once; the server has done so when these return.
  std::uint64_t create_parent(int width, int height);
  std::uint64_t create_child(std::uint64_t parent, int x, int y, int width, int height);
  void move_resize(std::uint64_t window, int x, int y, int width, int height);
  std::optional<WindowImage> read(std::uint64_t window);

 private:
  struct State;
  explicit TestWindows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::testing
