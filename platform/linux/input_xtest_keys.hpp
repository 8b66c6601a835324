#pragma once
// What the XTest backend reads out of key records, kept apart from the X
// calls so it can be checked on its own: the Linux key code behind a set-1
// scan code, the keysym that types a character, and which Unicode records
// make one character together.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/input.hpp"

namespace kestrune::platform::input {

// X keycodes of Xorg's and Xvfb's evdev keymap are the Linux key code + 8.
inline constexpr int kEvdevKeycodeOffset = 8;

// The Linux key code of a PC keyboard set-1 make code (with the E0 prefix
// when `extended`); nothing for a code no key sends.
std::optional<std::uint32_t> linux_key_from_scan(std::uint16_t scan, bool extended);

// The keysym that types `c`: Latin-1 as itself, the ASCII controls that have
// one as their function keysym, anything else as 0x01000000 + the code point.
std::uint32_t keysym_for_char(char32_t c);

// How one record of a batch is played.
struct CharPlay {
  enum class Kind : std::uint8_t {
    NotUnicode,  // not a Unicode record
    Character,   // press or release `c`
    Partner,     // the high half of a pair: played and counted with its low half
    Lone,        // a surrogate without its partner: not delivered
  };
  Kind kind = Kind::NotUnicode;
  char32_t c = 0;
  bool with_partner = false;  // a Character made of a pair
  friend bool operator==(const CharPlay&, const CharPlay&) = default;
};

// A high surrogate pairs with the next Unicode record of the same direction
// (press or release) when that is a low surrogate.
std::vector<CharPlay> plan_characters(std::span<const InputRecord> records);

}  // namespace kestrune::platform::input
