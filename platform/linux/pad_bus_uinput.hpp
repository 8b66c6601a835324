#pragma once
// The pad bus on /dev/uinput, shared by its file and its tests: what a
// report becomes as input events of the virtual device.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/pad_bus.hpp"

namespace kestrune::platform::pad_bus {

struct PadEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  friend bool operator==(const PadEvent&, const PadEvent&) = default;
};

// The events of a 12-byte Xbox 360 report, ending with a SYN_REPORT.
std::vector<PadEvent> xbox360_events(std::span<const std::uint8_t> report);
// The events of a DualShock 4 report (its first 9 bytes), ending with a SYN_REPORT.
std::vector<PadEvent> ds4_events(std::span<const std::uint8_t> report);

// A bus on the uinput device at `path` (listed when it exists).
std::unique_ptr<PadBus> uinput_pad_bus(std::string path);

}  // namespace kestrune::platform::pad_bus
