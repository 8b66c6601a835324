#pragma once
// A plain evdev client for tests of virtual input devices: finds the device
// a test created by its ids (through sysfs, making a private device node
// where /dev/input has none), reads its events and state, and plays rumble
// on it as a game would. Linux headers stay in the .cpp file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrune::testing {

// Why /dev/uinput cannot be used here, or nothing when it can.
std::optional<std::string> uinput_unavailable();

struct EvdevEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  friend bool operator==(const EvdevEvent&, const EvdevEvent&) = default;
};

class EvdevDevice {
 public:
  // The input device with these ids. The error says why it was not found;
  // `skip` is set when the machine, not the device, is the reason.
  struct NotFound {
    std::string why;
    bool skip = false;
  };
  static Result<std::unique_ptr<EvdevDevice>, NotFound> find(std::uint16_t vendor, std::uint16_t product);
  ~EvdevDevice();
  EvdevDevice(const EvdevDevice&) = delete;
  EvdevDevice& operator=(const EvdevDevice&) = delete;

  std::string name() const;
  std::uint16_t bus_type() const;
  // The events up to and including the next SYN_REPORT, waiting at most `limit`.
  std::optional<std::vector<EvdevEvent>> next_report(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  std::optional<std::int32_t> abs_value(std::uint16_t code) const;
  bool key_held(std::uint16_t code) const;
  bool has_rumble() const;

  // Uploads a rumble effect (this waits until the device's owner answers)
  // and answers its id.
  Result<int, std::string> upload_rumble(std::uint16_t strong, std::uint16_t weak);
  bool play(int effect, bool on);

 private:
  EvdevDevice(int fd, std::string node, bool own_node) : fd_(fd), node_(std::move(node)), own_node_(own_node) {}
  int fd_ = -1;
  std::string node_;
  bool own_node_ = false;
};

}  // namespace kestrune::testing
