/*
 * Defines the typed form of one viewer input and binds it to JSON. Each kind of input is a small
 * struct; InputEventVariant joins them, and InputEvent wraps that variant as a named type with its
 * own read and write functions. The field lists and the variant list hold the wire names, so
 * struct, list and variant have to change together. For pads, gamepad_family() and
 * resolve_target() lead from USB ids to a concrete virtual pad.
 */
#pragma once
// Remote input from a viewer: keyboard, pointer, wheel, gestures, characters
// and gamepads, one event per message.

#include <cstdint>
#include <variant>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// The family of a viewer's physical pad; the byte value is the internal id.
enum class GamepadFamily : std::uint8_t { Ds3, Ds4, Ds5, Xbox, Standard, Unknown };
// The quoted strings are the JSON spelling: an enumerator can be renamed freely, but a changed
// string no longer matches what the other side sends.
KR_JSON_ENUM(GamepadFamily, json::name(GamepadFamily::Ds3, "Ds3"), json::name(GamepadFamily::Ds4, "Ds4"),
             json::name(GamepadFamily::Ds5, "Ds5"), json::name(GamepadFamily::Xbox, "Xbox"),
             json::name(GamepadFamily::Standard, "Standard"), json::name(GamepadFamily::Unknown, "Unknown"))

// The virtual pad asked of the host; the byte value is the internal id.
enum class GamepadTarget : std::uint8_t { Auto, Xbox360, Ds4 };
// These names are lower case, unlike those of GamepadFamily.
KR_JSON_ENUM(GamepadTarget, json::name(GamepadTarget::Auto, "auto"), json::name(GamepadTarget::Xbox360, "xbox360"),
             json::name(GamepadTarget::Ds4, "ds4"))

// By USB vendor and product number.
GamepadFamily gamepad_family(std::uint16_t vendor, std::uint16_t product);
// `Auto` made concrete: a DualShock 4 pad for the PlayStation families, else Xbox 360.
GamepadTarget resolve_target(GamepadFamily kind, GamepadTarget target);

// Button bits of GamepadState::buttons.
inline constexpr std::uint32_t kButtonSouth = 0x0001;
// Each constant is a single bit, so held buttons combine with OR: South and Start together give
// 0x0081.
inline constexpr std::uint32_t kButtonEast = 0x0002;
inline constexpr std::uint32_t kButtonWest = 0x0004;
inline constexpr std::uint32_t kButtonNorth = 0x0008;
inline constexpr std::uint32_t kButtonLeftShoulder = 0x0010;
inline constexpr std::uint32_t kButtonRightShoulder = 0x0020;
inline constexpr std::uint32_t kButtonBack = 0x0040;
inline constexpr std::uint32_t kButtonStart = 0x0080;
inline constexpr std::uint32_t kButtonGuide = 0x0100;
inline constexpr std::uint32_t kButtonLeftStick = 0x0200;
inline constexpr std::uint32_t kButtonRightStick = 0x0400;
// Every direction has its own bit, so a diagonal is two of them: up and right give 0x4800.
inline constexpr std::uint32_t kButtonDpadUp = 0x0800;
inline constexpr std::uint32_t kButtonDpadDown = 0x1000;
inline constexpr std::uint32_t kButtonDpadLeft = 0x2000;
inline constexpr std::uint32_t kButtonDpadRight = 0x4000;

// A snapshot of the whole pad, not a change to it; the defaults describe a pad at rest.
struct GamepadState {
  std::uint32_t buttons = 0;
  std::int16_t left_x = 0;
  // Take care when flipping the sign for an interface that counts down as positive: -32768 negated
  // is 32768, which does not fit in 16 bits.
  std::int16_t left_y = 0;  // positive up
  std::int16_t right_x = 0;
  std::int16_t right_y = 0;  // positive up
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  friend bool operator==(const GamepadState&, const GamepadState&) = default;
  static void write_json(json::Writer& w, const GamepadState& s);
  static bool read_json(json::Reader& r, GamepadState& out);
};
// A member added to the struct also needs a field here. Without one it stays out of the JSON while
// the defaulted comparison still looks at it, so a state would no longer equal itself after a
// round trip.
KR_JSON_RECORD(GamepadState, "struct GamepadState", json::field("buttons", &GamepadState::buttons),
               json::field("left_x", &GamepadState::left_x), json::field("left_y", &GamepadState::left_y),
               json::field("right_x", &GamepadState::right_x), json::field("right_y", &GamepadState::right_y),
               json::field("left_trigger", &GamepadState::left_trigger),
               json::field("right_trigger", &GamepadState::right_trigger))

// Slot 0, an Xbox 360 pad when the slot has none yet.
struct Gamepad {
  // Bound below as a newtype, so the state itself is the value of the "Gamepad" key, with no
  // "state" key in between.
  GamepadState state;
  friend bool operator==(const Gamepad&, const Gamepad&) = default;
};
struct GamepadSlot {
  std::uint8_t slot = 0;
  GamepadFamily kind = GamepadFamily::Unknown;
  // `Auto` leaves the choice to resolve_target(), which decides by `kind`: Ds5 leads to a Ds4 pad,
  // and Unknown to Xbox360.
  GamepadTarget target = GamepadTarget::Auto;
  GamepadState state;
  friend bool operator==(const GamepadSlot&, const GamepadSlot&) = default;
};
KR_JSON_RECORD(GamepadSlot, "struct variant InputEvent::GamepadSlot", json::field("slot", &GamepadSlot::slot),
               json::field("kind", &GamepadSlot::kind),
               json::field("target", &GamepadSlot::target, json::kDefault),
               json::field("state", &GamepadSlot::state))
struct GamepadDisconnect {
  std::uint8_t slot = 0;
  friend bool operator==(const GamepadDisconnect&, const GamepadDisconnect&) = default;
};
KR_JSON_RECORD(GamepadDisconnect, "struct variant InputEvent::GamepadDisconnect",
               json::field("slot", &GamepadDisconnect::slot))
// Fractions of the streamed picture, 0..1.
struct PointerMotion {
  // Being fractions, they do not depend on the resolution: 0.5, 0.5 is the centre at any stream
  // size.
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerMotion&, const PointerMotion&) = default;
};
KR_JSON_RECORD(PointerMotion, "struct variant InputEvent::PointerMotion", json::field("x", &PointerMotion::x),
               json::field("y", &PointerMotion::y))
// Pixels, positive right and down.
struct PointerRelative {
  // A distance, not a position: applying the same event twice moves the pointer twice, unlike
  // PointerMotion.
  double dx = 0;
  double dy = 0;
  friend bool operator==(const PointerRelative&, const PointerRelative&) = default;
};
KR_JSON_RECORD(PointerRelative, "struct variant InputEvent::PointerRelative",
               json::field("dx", &PointerRelative::dx), json::field("dy", &PointerRelative::dy))
// 0 left, 1 right, 2 middle.
struct PointerButton {
  // Browsers number these differently in MouseEvent.button, where 1 is middle and 2 is right, so a
  // web viewer has to swap them.
  std::uint8_t button = 0;
  bool down = false;
  friend bool operator==(const PointerButton&, const PointerButton&) = default;
};
KR_JSON_RECORD(PointerButton, "struct variant InputEvent::PointerButton",
               json::field("button", &PointerButton::button), json::field("down", &PointerButton::down))
// Wheel pixels, 100 a notch, positive right and down.
struct Scroll {
  // Half a notch down is a dy of 50, and two notches up are -200.
  double dx = 0;
  double dy = 0;
  std::uint8_t phase = 0;
  std::uint8_t momentum = 0;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
KR_JSON_RECORD(Scroll, "struct variant InputEvent::Scroll", json::field("dx", &Scroll::dx),
               json::field("dy", &Scroll::dy), json::field("phase", &Scroll::phase, json::kDefault),
               json::field("momentum", &Scroll::momentum, json::kDefault))
struct Gesture {
  std::uint8_t kind = 0;
  std::uint8_t phase = 0;
  std::uint8_t motion = 0;
  // `kind` and `phase` are the two fields bound without json::kDefault; this one and the others
  // start at zero and carry it.
  double value = 0;
  double vx = 0;
  double vy = 0;
  std::int64_t flags = 0;
  friend bool operator==(const Gesture&, const Gesture&) = default;
};
KR_JSON_RECORD(Gesture, "struct variant InputEvent::Gesture", json::field("kind", &Gesture::kind),
               json::field("phase", &Gesture::phase), json::field("motion", &Gesture::motion, json::kDefault),
               json::field("value", &Gesture::value, json::kDefault),
               json::field("vx", &Gesture::vx, json::kDefault), json::field("vy", &Gesture::vy, json::kDefault),
               json::field("flags", &Gesture::flags, json::kDefault))
// A Linux input event key code.
struct Key {
  // Names the key's place, not its letter: 30 is KEY_A whatever the layout makes of it.
  std::uint32_t code = 0;
  bool down = false;
  friend bool operator==(const Key&, const Key&) = default;
};
KR_JSON_RECORD(Key, "struct variant InputEvent::Key", json::field("code", &Key::code),
               json::field("down", &Key::down))
// One Unicode scalar value, typed independently of the keyboard layout.
struct Char {
  // 32 bits hold any scalar value whole, so U+1F600 is one event and not a surrogate pair. There
  // is no `down` flag, because one event is one typed character.
  char32_t c = 0;
  friend bool operator==(const Char&, const Char&) = default;
};

using InputEventVariant = std::variant<Gamepad, GamepadSlot, GamepadDisconnect, PointerMotion, PointerRelative,
                                       PointerButton, Scroll, Gesture, Key, Char>;
// `newtype` puts the named member directly under the tag, while `payload` puts the struct's own
// record there. The list needs an entry for each alternative of the variant.
KR_JSON_VARIANT(InputEventVariant, json::newtype<Gamepad>("Gamepad", &Gamepad::state),
                json::payload<GamepadSlot>("GamepadSlot"), json::payload<GamepadDisconnect>("GamepadDisconnect"),
                json::payload<PointerMotion>("PointerMotion"), json::payload<PointerRelative>("PointerRelative"),
                json::payload<PointerButton>("PointerButton"), json::payload<Scroll>("Scroll"),
                json::payload<Gesture>("Gesture"), json::payload<Key>("Key"),
                json::newtype<Char>("Char", &Char::c))

struct InputEvent : InputEventVariant {
  using InputEventVariant::InputEventVariant;
  // A default event holds the variant's first alternative, a Gamepad at rest, so reordering the
  // alternatives changes what an empty event means.
  InputEvent() = default;

  static void write_json(json::Writer& w, const InputEvent& ev);
  static bool read_json(json::Reader& r, InputEvent& out);
};

}  // namespace kestrune::core::service::wire

namespace kestrune::core::json {
// Specialisations match the exact type, so a codec for the base variant is not picked up for
// InputEvent; this one passes the work on to it.
template <>
struct Codec<service::wire::InputEvent> : VariantCodec<service::wire::InputEventVariant> {};
}  // namespace kestrune::core::json
