#pragma once
// Reading and writing the data channel establishment messages (internal). The
// OPEN comes from the browser: every length is checked against the message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrune::rtc {

// The data channel establishment messages.
namespace dcep {

inline constexpr std::uint8_t kOpen = 0x03, kAck = 0x02;

enum class Reliability : std::uint8_t { reliable = 0x00, retransmits = 0x01, timed = 0x02 };

struct Open {
  bool ordered = true;
  Reliability reliability = Reliability::reliable;
  std::uint32_t reliability_value = 0;  // retransmissions, or milliseconds
  std::uint16_t priority = 0;
  std::string label, protocol;
};

// None when the message is not a well-formed OPEN (lengths past its end, an unknown channel type).
std::optional<Open> parse_open(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> write_open(const Open& open);

}  // namespace dcep

}  // namespace kestrune::rtc
