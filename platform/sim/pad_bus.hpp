#pragma once
// A virtual-pad bus in memory. It answers requests as the bus driver does
// (sizes checked, serial numbers unique on the bus, reports only for a pad
// plugged in through the same handle, notifications waiting for output),
// records each request's code and input bytes, and scripts the refusals:
// listing and opening failures, the version check, serial numbers,
// readiness, reports, notifications. Several threads may use it at once.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "platform/pad_bus.hpp"

namespace kestrune::platform::sim {

// What a refused plug-in answers.
inline constexpr std::uint32_t kSimSerialTaken = 183;

struct SimBusRequest {
  std::uint64_t handle = 0;  // 1, 2, … in the order handles were opened
  std::uint32_t code = 0;
  Bytes input;
  friend bool operator==(const SimBusRequest&, const SimBusRequest&) = default;
};

struct SimPluggedPad {
  std::uint64_t handle = 0;
  std::uint32_t serial = 0;
  std::uint32_t target_type = 0;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};

// The output report a game sends to a DualShock 4 pad.
struct SimPadOutput {
  std::uint8_t small_motor = 0;
  std::uint8_t large_motor = 0;
  std::array<std::uint8_t, 3> light_bar{};
};

class SimPadBus final : public pad_bus::PadBus {
 public:
  SimPadBus();

  Result<std::vector<pad_bus::BusInterface>, std::uint32_t> interfaces() override;
  Result<std::shared_ptr<pad_bus::BusHandle>, std::uint32_t> open(const std::string& path) override;

  // The listed interfaces (one, kSimBusPath, until set); none is "no bus".
  void set_interfaces(std::vector<pad_bus::BusInterface> interfaces);
  void fail_listing(std::optional<std::uint32_t> code);
  void fail_open(const std::string& path, std::uint32_t code);
  void refuse_version(bool refuse);
  // Plug-ins with serial numbers 1 … `last` are refused.
  void refuse_serials_through(std::uint32_t last);
  void refuse_readiness(std::optional<std::uint32_t> code);
  void refuse_xbox360_reports(std::optional<std::uint32_t> code);
  void refuse_extended_reports(std::optional<std::uint32_t> code);
  // Waiting and later notifications fail with `code`.
  void fail_notifications(std::optional<std::uint32_t> code);
  // The game's next output: completes a waiting notification, or the next one.
  void deliver_output(SimPadOutput output);
  // Waits until `count` notification requests are waiting, at most `limit`.
  bool wait_for_waiting_notifications(std::size_t count, std::chrono::milliseconds limit);

  std::vector<SimBusRequest> requests() const;
  std::vector<SimPluggedPad> plugged() const;
  std::size_t handles_opened() const;
  std::size_t handles_closed() const;

  static constexpr const char* kSimBusPath = "\\\\?\\sim#pad-bus";

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::platform::sim
