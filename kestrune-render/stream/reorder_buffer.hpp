#pragma once
// Restores the sender's packet order, holding a packet that arrived early at
// most the maximum delay while its predecessors may still come.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "platform/clock.hpp"

namespace kestrune::render::stream {

using ReadyList = std::vector<Bytes>;

struct PendingPacket {
  Bytes data;
  platform::MonoTime arrival;
  std::uint16_t seq = 0;
};

class ReorderBuffer {
 public:
  static constexpr std::size_t kReleaseLimit = 512;

  void push(Bytes datagram, platform::MonoTime now, std::chrono::microseconds max_delay, ReadyList& ready);
  void expire(platform::MonoTime now, std::chrono::microseconds max_delay, ReadyList& ready);
  void release_run(ReadyList& ready);

  std::size_t pending() const { return pending_.size(); }
  std::optional<std::uint16_t> expected() const { return expected_; }

 private:
  std::uint16_t distance(std::uint16_t seq) const { return static_cast<std::uint16_t>(seq - *expected_); }

  std::deque<PendingPacket> pending_;
  std::optional<std::uint16_t> expected_;
  std::optional<std::uint32_t> current_ssrc_;
  std::optional<std::uint32_t> previous_ssrc_;
};

}  // namespace kestrune::render::stream
