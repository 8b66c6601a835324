#pragma once
// Windows for the presentation tests on their own X server: a top-level
// parent at the root's origin and children in it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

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
  // With its children; the server has done so when this returns.
  void destroy(std::uint64_t window);

  struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };
  // In the parent's coordinates; nothing for a window that is gone.
  std::optional<Geometry> geometry(std::uint64_t window);
  std::vector<std::uint64_t> children(std::uint64_t window);
  // The class half of WM_CLASS; empty when it has none.
  std::string window_class(std::uint64_t window);

  // Through XTest: the pointer to (x, y) of the root, then a press and a
  // release of the first button.
  void click(int x, int y);
  void move_pointer(int x, int y);
  // The pointer's shape as the server shows it has no visible pixel.
  bool pointer_invisible();

 private:
  struct State;
  explicit TestWindows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::testing
