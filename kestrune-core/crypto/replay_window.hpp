#pragma once
// Which sequence numbers of a session have been received: the highest one and
// a 1024-bit ring of the numbers just below it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kestrune::core::crypto {

inline constexpr std::size_t kReplayWindowBits = 1024;

class ReplayWindow {
 public:
  // True when seq is new and no more than 1023 below the highest seen; records it.
  bool accept(std::uint64_t seq);

 private:
  static constexpr std::size_t kWords = kReplayWindowBits / 64;

  void clear_position(std::uint64_t seq);

  std::mutex mu_;
  bool has_highest_ = false;
  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace kestrune::core::crypto
