#pragma once
// Our client of the virtual-pad bus: opening the bus, plugging a target in
// and out, sending its reports and waiting for its output, and the pad that
// does this for one viewer pad.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-core/input/pad_reports.hpp"
#include "kestrune-core/input/types.hpp"
#include "platform/clock.hpp"
#include "platform/pad_bus.hpp"

namespace kestrune::core::input {

inline constexpr std::string_view kVigemTarget = "kestrune_core::input::vigem";
inline constexpr std::string_view kDs4ExtendedOk = "DS4 update_ex OK — extended report path active";
inline constexpr std::string_view kDs4ExtendedFailed = "DS4 update_ex FAILED — falling back to legacy report (no PS button)";
inline constexpr std::string_view kRumbleFailed = "rumble: DS4 await_notification failed (IOCTL/struct issue?)";

inline constexpr std::string_view kWinErrorPrefix = "win error: ";
inline constexpr std::string_view kBusNotFound = "bus not found";
inline constexpr std::string_view kBusAccessFailedPrefix = "bus access failed: ";
inline constexpr std::string_view kBusVersionMismatch = "bus version mismatch";
inline constexpr std::string_view kNoFreeSlot = "no free slot";
inline constexpr std::string_view kAlreadyConnected = "already connected";
inline constexpr std::string_view kNotPluggedIn = "not plugged in";
inline constexpr std::string_view kTargetNotReady = "target not ready";
inline constexpr std::string_view kUserIndexOutOfRange = "user index out of range";
inline constexpr std::string_view kOperationAborted = "operation aborted";

enum class VigemErrorKind : std::uint8_t {
  Win = 0,
  BusNotFound = 1,
  BusAccessFailed = 2,
  BusVersionMismatch = 3,
  NoFreeSlot = 4,
  AlreadyConnected = 5,
  NotPluggedIn = 6,
  TargetNotReady = 7,
  UserIndexOutOfRange = 8,
  OperationAborted = 9,
};

struct VigemError {
  VigemErrorKind kind = VigemErrorKind::Win;
  std::uint32_t code = 0;  // the system's error, for Win and BusAccessFailed
  std::string to_string() const;
  friend bool operator==(const VigemError&, const VigemError&) = default;
};

enum class PadType : std::uint8_t { Xbox360, Ds4 };

// Target 1 is an Xbox 360 pad; auto is a DualShock 4 pad for the PlayStation
// kinds (0, 1, 2), else Xbox 360; any other target a DualShock 4 pad.
PadType pad_type_for(std::uint8_t kind, std::uint8_t target);

inline constexpr std::uint16_t kXbox360Vendor = 0x045E;
inline constexpr std::uint16_t kXbox360Product = 0x028E;
inline constexpr std::uint16_t kDs4Vendor = 0x054C;
inline constexpr std::uint16_t kDs4Product = 0x05C4;
// Serial numbers tried, in order; 65535 never is.
inline constexpr std::uint32_t kFirstSerial = 1;
inline constexpr std::uint32_t kLastSerial = 0xFFFE;

// One target on the bus: its handle (every pad opens its own) and, once
// plugged in, its serial number.
struct VigemClient {
  std::shared_ptr<platform::pad_bus::BusHandle> bus;
  PadType type = PadType::Xbox360;
  std::uint32_t serial = 0;  // 0: not plugged in
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// The first listed bus interface that opens and speaks our version.
Result<std::shared_ptr<platform::pad_bus::BusHandle>, VigemError> open_bus(platform::pad_bus::PadBus& bus);
// A target of `type` with its vendor and product ids, not plugged in.
VigemClient make_target(std::shared_ptr<platform::pad_bus::BusHandle> bus, PadType type);

Result<void, VigemError> plug_in(VigemClient& target);
Result<void, VigemError> wait_ready(const VigemClient& target);
Result<void, VigemError> unplug(VigemClient& target);
Result<void, VigemError> send_xbox360_report(const VigemClient& target, const Xbox360Report& report);
Result<void, VigemError> send_ds4_report(const VigemClient& target, const Ds4Report& report);
Result<void, VigemError> send_ds4_report_ex(const VigemClient& target, const std::array<std::uint8_t, 63>& report);
// Waits for the output a game sends to a DualShock 4 pad.
Result<Rumble, VigemError> await_ds4_notification(platform::pad_bus::BusHandle& bus, std::uint32_t serial);

// A plugged-in target as a pad; dropping it unplugs it and closes its handle.
class VigemPad final : public VirtualPad {
 public:
  VigemPad(VigemClient target, std::uint8_t kind, const platform::Clock& clock)
      : target_(std::move(target)), kind_(kind), clock_(clock) {}
  ~VigemPad() override;
  VigemPad(const VigemPad&) = delete;
  VigemPad& operator=(const VigemPad&) = delete;

  std::uint8_t kind() const override { return kind_; }
  void update(const GamepadState& state) override;
  std::optional<RumbleReader> rumble_reader() override;

  bool is_ds4() const { return target_.type == PadType::Ds4; }
  std::uint16_t ds4_timestamp() const { return ds4_timestamp_; }

 private:
  VigemClient target_;
  std::optional<platform::MonoTime> previous_report_;
  std::uint16_t ds4_timestamp_ = 0;
  std::uint8_t kind_ = 0;
  const platform::Clock& clock_;
};

}  // namespace kestrune::core::input
