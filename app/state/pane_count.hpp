#pragma once
// How many session panes are on screen: never 0, a 0 written is kept as 1.

#include <atomic>
#include <cstdint>

namespace kestrune::app::state {

class PaneCount {
 public:
  void set(std::uint32_t count) { value_.store(count == 0 ? 1 : count); }
  std::uint32_t get() const { return value_.load(); }

 private:
  std::atomic<std::uint32_t> value_{1};
};

}  // namespace kestrune::app::state
