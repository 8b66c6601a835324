/*
 * Speaks the protocol of the virtual-pad bus: each request is a fixed-size little-endian block
 * that starts with its size and a serial number, sent as a control call on the bus handle. A
 * client is opened, given a type, plugged in, which assigns its serial, and waited for. Reports
 * and output waits carry that serial, and a serial of 0 stops them before the bus is reached.
 * VigemPad keeps one such client, turns viewer states into reports and unplugs on destruction.
 */
#include "kestrune-core/input/vigem.hpp"

#include <atomic>
#include <vector>

#include "common/byte_order.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/once.hpp"

namespace kestrune::core::input {
namespace {

namespace pb = platform::pad_bus;

using Done = Result<void, VigemError>;

Err<VigemError> win_error(std::uint32_t code) { return err(VigemError{VigemErrorKind::Win, code}); }
Err<VigemError> failure(VigemErrorKind kind) { return err(VigemError{kind, 0}); }

// Size and SerialNo, then room for the request's own fields.
template <std::size_t N>
std::array<std::uint8_t, N> request(std::uint32_t serial) {
  // Zeroed first, so a field that the caller does not set goes out as 0.
  std::array<std::uint8_t, N> b{};
  store_le(b, 0, static_cast<std::uint32_t>(N));
  store_le(b, 4, serial);
  return b;
}

Result<void, std::uint32_t> call(pb::BusHandle& bus, std::uint32_t code, std::span<const std::uint8_t> input) {
  return bus.control(code, input, {});
}

// A request of a plugged-in target; a failure is a system error.
Done target_call(const VigemClient& t, std::uint32_t code, std::span<const std::uint8_t> input) {
  // Serial 0 marks a client that is not plugged in, so its request is refused here without a bus
  // call.
  if (t.serial == 0) return failure(VigemErrorKind::NotPluggedIn);
  auto r = call(*t.bus, code, input);
  if (!r) return win_error(r.error());
  return {};
}

}  // namespace

std::string VigemError::to_string() const {
  switch (kind) {
    case VigemErrorKind::Win: return std::string(kWinErrorPrefix) + std::to_string(code);
    case VigemErrorKind::BusNotFound: return std::string(kBusNotFound);
    case VigemErrorKind::BusAccessFailed: return std::string(kBusAccessFailedPrefix) + std::to_string(code);
    case VigemErrorKind::BusVersionMismatch: return std::string(kBusVersionMismatch);
    case VigemErrorKind::NoFreeSlot: return std::string(kNoFreeSlot);
    case VigemErrorKind::AlreadyConnected: return std::string(kAlreadyConnected);
    case VigemErrorKind::NotPluggedIn: return std::string(kNotPluggedIn);
    case VigemErrorKind::TargetNotReady: return std::string(kTargetNotReady);
    case VigemErrorKind::UserIndexOutOfRange: return std::string(kUserIndexOutOfRange);
    case VigemErrorKind::OperationAborted: return std::string(kOperationAborted);
  }
  return std::string(kWinErrorPrefix) + std::to_string(code);
}

PadType pad_type_for(std::uint8_t kind, std::uint8_t target) {
  namespace w = service::wire;
  const auto chosen = w::resolve_target(static_cast<w::GamepadFamily>(kind), static_cast<w::GamepadTarget>(target));
  return chosen == w::GamepadTarget::Xbox360 ? PadType::Xbox360 : PadType::Ds4;
}

Result<std::shared_ptr<pb::BusHandle>, VigemError> open_bus(pb::PadBus& bus) {
  auto listed = bus.interfaces();
  if (!listed) return win_error(listed.error());
  // Holds the latest failure while the remaining interfaces are tried. If the first refuses to
  // open and the second rejects the version, the result is BusVersionMismatch; BusNotFound comes
  // back when no interface was listed at all.
  std::optional<VigemError> remembered;
  for (const pb::BusInterface& path : *listed) {
    if (!path) {
      remembered = VigemError{VigemErrorKind::Win, path.error()};
      continue;
    }
    auto handle = bus.open(*path);
    if (!handle) {
      remembered = VigemError{VigemErrorKind::BusAccessFailed, handle.error()};
      continue;
    }
    // The version check has the header's layout, with the bus version in the serial's place.
    const auto check = request<pb::kHeaderSize>(pb::kBusVersion);
    if (call(**handle, pb::kCheckVersion, check)) return std::move(handle).value();
    (*handle)->close();
    remembered = VigemError{VigemErrorKind::BusVersionMismatch, 0};
  }
  return err(remembered.value_or(VigemError{VigemErrorKind::BusNotFound, 0}));
}

VigemClient make_target(std::shared_ptr<pb::BusHandle> bus, PadType type) {
  VigemClient t;
  t.bus = std::move(bus);
  t.type = type;
  t.vendor_id = type == PadType::Xbox360 ? kXbox360Vendor : kDs4Vendor;
  t.product_id = type == PadType::Xbox360 ? kXbox360Product : kDs4Product;
  return t;
}

Done plug_in(VigemClient& t) {
  if (t.serial != 0) return failure(VigemErrorKind::AlreadyConnected);
  // The first serial the bus accepts becomes the target's, and a refusal moves on to the next:
  // with 1 and 2 refused, the target gets 3.
  for (std::uint32_t serial = kFirstSerial; serial <= kLastSerial; ++serial) {
    auto in = request<pb::kPlugInSize>(serial);
    store_le(in, 8, t.type == PadType::Xbox360 ? pb::kTargetXbox360 : pb::kTargetDs4);
    store_le(in, 12, t.vendor_id);
    store_le(in, 14, t.product_id);
    if (call(*t.bus, pb::kPlugIn, in)) {
      t.serial = serial;
      return {};
    }
  }
  return failure(VigemErrorKind::NoFreeSlot);
}

Done wait_ready(const VigemClient& t) {
  if (t.serial == 0) return failure(VigemErrorKind::NotPluggedIn);
  auto r = call(*t.bus, pb::kWaitReady, request<pb::kHeaderSize>(t.serial));
  // A bus that does not know the request answers "invalid parameter": the pad is ready.
  if (!r && r.error() != pb::kErrorInvalidParameter) return win_error(r.error());
  return {};
}

Done unplug(VigemClient& t) {
  Done r = target_call(t, pb::kUnplug, request<pb::kHeaderSize>(t.serial));
  // Cleared on success alone: a second unplug then gets NotPluggedIn without a bus call, while a
  // failed one can be tried again.
  if (r) t.serial = 0;
  return r;
}

Done send_xbox360_report(const VigemClient& t, const Xbox360Report& report) {
  auto in = request<pb::kXbox360RequestSize>(t.serial);
  const auto bytes = report.bytes();
  std::copy(bytes.begin(), bytes.end(), in.begin() + pb::kHeaderSize);
  Done r = target_call(t, pb::kXbox360Report, in);
  // A device that is not ready gets a kind of its own, so a caller can tell it from other system
  // errors.
  if (!r && r.error().kind == VigemErrorKind::Win && r.error().code == pb::kErrorDeviceNotReady) {
    return failure(VigemErrorKind::TargetNotReady);
  }
  return r;
}

Done send_ds4_report(const VigemClient& t, const Ds4Report& report) {
  auto in = request<pb::kDs4RequestSize>(t.serial);
  const auto bytes = report.bytes();
  std::copy(bytes.begin(), bytes.end(), in.begin() + pb::kHeaderSize);
  return target_call(t, pb::kDs4Report, in);
}

// Shares its control code with the short report; the size in the header differs.
Done send_ds4_report_ex(const VigemClient& t, const std::array<std::uint8_t, 63>& report) {
  auto in = request<pb::kDs4ExtendedRequestSize>(t.serial);
  std::copy(report.begin(), report.end(), in.begin() + pb::kHeaderSize);
  return target_call(t, pb::kDs4Report, in);
}

Result<Rumble, VigemError> await_ds4_notification(pb::BusHandle& bus, std::uint32_t serial) {
  if (serial == 0) return failure(VigemErrorKind::NotPluggedIn);
  // The request carries the serial in, and a reply of the same size brings the motor strengths
  // back at fixed offsets.
  const auto in = request<pb::kDs4NotificationSize>(serial);
  std::array<std::uint8_t, pb::kDs4NotificationSize> out{};
  auto r = bus.control(pb::kDs4Notification, in, out);
  if (!r) return win_error(r.error());
  return Rumble{out[pb::kNotificationLargeMotor], out[pb::kNotificationSmallMotor]};
}

std::optional<Rumble> RumbleReader::await_notification() {
  auto r = await_ds4_notification(*bus_, serial_);
  if (r) return *r;
  log::warn(kVigemTarget, kRumbleFailed, {{"err", r.error().to_string()}});
  return std::nullopt;
}

// Unplugging needs the handle still open, so it comes first. The close is explicit because a
// RumbleReader may share the handle, and dropping this reference would not end it.
VigemPad::~VigemPad() {
  (void)unplug(target_);
  target_.bus->close();
}

void VigemPad::update(const GamepadState& state) {
  if (target_.type == PadType::Xbox360) {
    (void)send_xbox360_report(target_, xbox360_report(state));
    return;
  }
  const platform::MonoTime now = clock_.now();
  // The first report goes out with timestamp 0; later ones add the time since the previous update,
  // so 16 ms adds about 3000 units of 5.333 µs.
  if (previous_report_) ds4_timestamp_ = ds4_advance_timestamp(ds4_timestamp_, now - *previous_report_);
  previous_report_ = now;
  const Ds4Report report = ds4_report(state);
  const Done extended = send_ds4_report_ex(target_, report.extended_bytes(ds4_timestamp_));
  // Keeps the outcome from being logged at every update.
  if (KESTRUNE_FIRST_TIME_HERE()) {
    if (extended) {
      log::info(kVigemTarget, kDs4ExtendedOk);
    } else {
      log::warn(kVigemTarget, kDs4ExtendedFailed, {{"err", extended.error().to_string()}});
    }
  }
  // The short report carries the same state without the extended fields. The extended one is still
  // tried first at the next update.
  if (!extended) (void)send_ds4_report(target_, report);
}

std::optional<RumbleReader> VigemPad::rumble_reader() {
  if (target_.type != PadType::Ds4) return std::nullopt;
  return RumbleReader(target_.bus, target_.serial);
}

}  // namespace kestrune::core::input
