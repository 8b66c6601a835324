#pragma once
// The virtual-pad bus as the pad client expects it: the bus interfaces the
// system lists, a handle on one of them, and control requests on a handle
// (a code, input bytes, an output buffer) each waited for until it answers
// success or an error code.
//
// The requests speak the bus's own protocol: every input buffer starts with
// the little-endian 32-bit Size (the buffer's length) and SerialNo, then the
// request's own fields; the codes and layouts are below, beside the bus.
//
// Linux serves it through /dev/uinput (platform/linux/pad_bus_uinput.cpp): a
// handle is one descriptor and plugging in creates its virtual device. The
// simulation (platform/sim/pad_bus.hpp) records every request and scripts the
// refusals a real bus can give.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::pad_bus {

// Control codes.
inline constexpr std::uint32_t kCheckVersion = 0x2AA00C;
inline constexpr std::uint32_t kPlugIn = 0x2AA004;
inline constexpr std::uint32_t kUnplug = 0x2AA008;
inline constexpr std::uint32_t kWaitReady = 0x2AA010;
inline constexpr std::uint32_t kXbox360Report = 0x2AA808;
inline constexpr std::uint32_t kDs4Report = 0x2AA80C;
inline constexpr std::uint32_t kDs4Notification = 0x2AA810;

// Buffer sizes and fields.
inline constexpr std::size_t kHeaderSize = 8;           // Size, SerialNo
inline constexpr std::uint32_t kBusVersion = 1;         // in place of SerialNo in the version check
inline constexpr std::size_t kPlugInSize = 16;          // + TargetType u32, vendor u16, product u16
inline constexpr std::size_t kXbox360ReportSize = 12;
inline constexpr std::size_t kXbox360RequestSize = 20;  // header + report
inline constexpr std::size_t kDs4ReportSize = 9;
inline constexpr std::size_t kDs4RequestSize = 20;      // header + report + 3 bytes of padding
inline constexpr std::size_t kDs4ExtendedReportSize = 63;
inline constexpr std::size_t kDs4ExtendedRequestSize = 71;
inline constexpr std::size_t kDs4NotificationSize = 16;  // header + output report
// Offsets of the output report in a completed notification.
inline constexpr std::size_t kNotificationSmallMotor = 8;
inline constexpr std::size_t kNotificationLargeMotor = 9;
inline constexpr std::size_t kNotificationLightBar = 10;  // red, green, blue

// TargetType of a plug-in.
inline constexpr std::uint32_t kTargetXbox360 = 0;
inline constexpr std::uint32_t kTargetDs4 = 2;

// Error codes the pad client tells apart; others are the system's own.
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorDeviceNotReady = 55;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorOperationAborted = 995;

// An open bus. Requests may come from several threads at once (a pad's
// reports while its rumble reader waits).
class BusHandle {
 public:
  virtual ~BusHandle() = default;
  // Sends one request and waits for its answer; a completed request may have
  // filled `output`.
  virtual Result<void, std::uint32_t> control(std::uint32_t code, std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> output) = 0;
  // Ends the handle: waiting requests complete with an error, later ones fail.
  virtual void close() = 0;
};

// One listed interface: its device path, or the error of reading it.
using BusInterface = Result<std::string, std::uint32_t>;

class PadBus {
 public:
  virtual ~PadBus() = default;
  // The present bus interfaces in the system's order.
  virtual Result<std::vector<BusInterface>, std::uint32_t> interfaces() = 0;
  virtual Result<std::shared_ptr<BusHandle>, std::uint32_t> open(const std::string& path) = 0;
};

// The machine's bus (/dev/uinput).
PadBus& os_pad_bus();

}  // namespace kestrune::platform::pad_bus
