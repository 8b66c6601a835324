#pragma once
// Data messages of the host's cursor and of gamepad rumble, host to viewer.

#include <cstdint>

#include "common/bytes.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// Fractions of the streamed picture; a non-finite value is written as null,
// which no reader takes.
struct CursorPos {
  float x = 0;
  float y = 0;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};
KR_JSON_RECORD(CursorPos, "struct variant DataMsgWire::CursorPos", json::field("x", &CursorPos::x),
               json::field("y", &CursorPos::y))

struct CursorShape {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  Bytes rgba_png;  // a PNG file with alpha, carried undecoded
  float scale = 0;
  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};
KR_JSON_RECORD(CursorShape, "struct variant DataMsgWire::CursorShape", json::field("w", &CursorShape::w),
               json::field("h", &CursorShape::h), json::field("hot_x", &CursorShape::hot_x),
               json::field("hot_y", &CursorShape::hot_y), json::field("rgba_png", &CursorShape::rgba_png),
               json::field("scale", &CursorShape::scale, json::kDefault))

// Unit variant: the host cursor is hidden until the next CursorPos.
struct CursorHidden {
  friend bool operator==(const CursorHidden&, const CursorHidden&) = default;
};

struct Rumble {
  std::uint8_t slot = 0;   // gamepad slot 0 to 3
  std::uint8_t large = 0;  // low-frequency motor, 0 off to 255 full
  std::uint8_t small = 0;  // high-frequency motor
  friend bool operator==(const Rumble&, const Rumble&) = default;
};
KR_JSON_RECORD(Rumble, "struct variant DataMsgWire::Rumble", json::field("slot", &Rumble::slot),
               json::field("large", &Rumble::large), json::field("small", &Rumble::small))

}  // namespace kestrune::core::service::wire
