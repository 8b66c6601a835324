/*
 * Maps a pad's USB ids to a family and that family to a virtual pad. Also gives the pad state and
 * input events their JSON entry points, which hand straight on to the bindings in the header.
 */
#include "kestrune-core/service/wire/input_event.hpp"

namespace kestrune::core::service::wire {

namespace {
constexpr std::uint16_t kVendorSony = 0x054C;
constexpr std::uint16_t kVendorMicrosoft = 0x045E;
}  // namespace

GamepadFamily gamepad_family(std::uint16_t vendor, std::uint16_t product) {
  // Unknown needs both ids to be zero; with just one zero the vendor checks below still decide.
  if (vendor == 0 && product == 0) return GamepadFamily::Unknown;
  if (vendor == kVendorSony) {
    switch (product) {
      case 0x0268: return GamepadFamily::Ds3;
      case 0x05C4:
      case 0x09CC:
      case 0x0BA0: return GamepadFamily::Ds4;
      case 0x0CE6:
      case 0x0DF2: return GamepadFamily::Ds5;
      // A Sony product not listed above counts as Standard, so with `Auto` it gets the Xbox 360
      // pad, not the DualShock 4.
      default: return GamepadFamily::Standard;
    }
  }
  if (vendor == kVendorMicrosoft) return GamepadFamily::Xbox;
  return GamepadFamily::Standard;
}

GamepadTarget resolve_target(GamepadFamily kind, GamepadTarget target) {
  if (target != GamepadTarget::Auto) return target;
  switch (kind) {
    case GamepadFamily::Ds3:
    case GamepadFamily::Ds4:
    case GamepadFamily::Ds5: return GamepadTarget::Ds4;
    default: return GamepadTarget::Xbox360;
  }
}

void GamepadState::write_json(json::Writer& w, const GamepadState& s) { json::write(w, s); }
bool GamepadState::read_json(json::Reader& r, GamepadState& out) { return json::read(r, out); }
void InputEvent::write_json(json::Writer& w, const InputEvent& ev) { json::write(w, ev); }
bool InputEvent::read_json(json::Reader& r, InputEvent& out) { return json::read(r, out); }

}  // namespace kestrune::core::service::wire
