#pragma once
// What the receive thread says when a stream does not play: over each 3 s
// window, whether datagrams came but no access unit was made of them, and
// how many datagrams the source filter dropped. A pure step over counts,
// told each event and asked at every pass of the receive loop.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/udp.hpp"

namespace kestrune::render::stream {

inline constexpr std::string_view kNoUnitFrom = "no access unit from {} datagrams in 3 s";
inline constexpr std::string_view kFilteredFrom = "{} datagrams from {} dropped by the source filter";
inline constexpr std::chrono::seconds kPlayWatchWindow{3};

struct WatchWord {
  std::vector<std::string> lines;  // texts after the prefix, in the order to say them
  std::string reason;              // the one that explains most, for the stopped panel
};

class PlayWatch {
 public:
  explicit PlayWatch(platform::MonoTime start) : window_start_(start) {}

  void on_datagram() { ++datagrams_; }
  void on_unit() { ++units_; }
  void on_filtered(const platform::IpAddress& from) {
    ++filtered_;
    last_filtered_ = from;
  }

  // Empty until a window has ended. A window without a unit is said; one
  // without even a datagram only once until units flow again, so a stream
  // that stopped is not repeated every 3 s.
  WatchWord tick(platform::MonoTime now);

 private:
  platform::MonoTime window_start_;
  std::uint64_t datagrams_ = 0;
  std::uint64_t units_ = 0;
  std::uint64_t filtered_ = 0;
  platform::IpAddress last_filtered_;
  bool quiet_said_ = false;
};

}  // namespace kestrune::render::stream
