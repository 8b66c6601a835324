#pragma once
// Windows for the presentation tests on their own X server: a top-level
// parent at the root's origin and children in it.

#include <cstdint>
#include <memory>
#include <string>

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

 private:
  struct State;
  explicit TestWindows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::testing
