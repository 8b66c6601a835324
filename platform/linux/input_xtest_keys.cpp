/*
 * Turns key records into values for X key events: scan codes into Linux key codes, characters into
 * keysyms, and a batch of UTF-16 units into one plan entry per record. Nothing is kept between
 * calls, so a surrogate pair is joined only when both halves are in the same batch.
 */
#include "platform/linux/input_xtest_keys.hpp"

#include <array>
#include <utility>

namespace kestrune::platform::input {
namespace {

// Set-1 codes with the E0 prefix and the keys they belong to.
constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, 17> kExtendedScanCodes = {{
    {0x1C, 96},   // keypad Enter
    {0x1D, 97},   // right Ctrl
    {0x35, 98},   // keypad divide
    {0x38, 100},  // right Alt
    {0x47, 102},  // Home
    {0x48, 103},  // Up
    {0x49, 104},  // Page Up
    {0x4B, 105},  // Left
    {0x4D, 106},  // Right
    {0x4F, 107},  // End
    {0x50, 108},  // Down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5B, 125},  // left Windows
    {0x5C, 126},  // right Windows
    {0x5D, 127},  // Menu
}};

constexpr std::uint16_t kLastPlainScanCode = 83;  // keypad decimal point; codes 1 … 83 are their own key codes
constexpr std::uint16_t kScanF11 = 0x57;
constexpr std::uint16_t kScanF12 = 0x58;
constexpr std::uint32_t kKeyF11 = 87;
constexpr std::uint32_t kKeyF12 = 88;

constexpr std::uint32_t kUnicodeKeysymBase = 0x01000000;

bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// The prefix picks the table: scan 0x1D gives 29 plain and 97 when extended. An extended code that
// is not listed yields nothing and does not fall back to its plain meaning.
std::optional<std::uint32_t> linux_key_from_scan(std::uint16_t scan, bool extended) {
  if (extended) {
    for (const auto& [s, key] : kExtendedScanCodes) {
      if (s == scan) return key;
    }
    return std::nullopt;
  }
  if (scan >= 1 && scan <= kLastPlainScanCode) return scan;
  if (scan == kScanF11) return kKeyF11;
  if (scan == kScanF12) return kKeyF12;
  return std::nullopt;
}

std::uint32_t keysym_for_char(char32_t c) {
  switch (c) {
    case 0x08:  // BackSpace
    case 0x09:  // Tab
    case 0x0A:  // Linefeed
    case 0x0B:  // Clear
    case 0x0D:  // Return
    case 0x1B:  // Escape
      // The control code becomes the low byte, so 0x0D gives 0xFF0D.
      return 0xFF00 | static_cast<std::uint32_t>(c);
    case 0x7F:  // Delete
      return 0xFFFF;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::uint32_t>(c);
  // Also reached by 0x80 to 0x9F and the controls not listed above; 0x20AC gives 0x010020AC.
  return kUnicodeKeysymBase + static_cast<std::uint32_t>(c);
}

std::vector<CharPlay> plan_characters(std::span<const InputRecord> records) {
  std::vector<CharPlay> plan(records.size());
  // The unmatched high half per direction (0 press, 1 release).
  std::array<std::optional<std::size_t>, 2> pending_high;
  auto drop_pending = [&](std::size_t dir) {
    if (pending_high[dir]) plan[*pending_high[dir]].kind = CharPlay::Kind::Lone;
    pending_high[dir].reset();
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto* key = std::get_if<KeyboardInput>(&records[i]);
    // Skipped records leave a pending half alone, so a mouse move or ordinary key between two
    // halves does not split the pair.
    if (key == nullptr || (key->flags & kKeyUnicode) == 0) continue;
    const std::size_t dir = (key->flags & kKeyUp) != 0 ? 1 : 0;
    const std::uint16_t unit = key->scan_code;
    if (is_high_surrogate(unit)) {
      drop_pending(dir);
      pending_high[dir] = i;
      // Provisional: drop_pending turns it into Lone if no low half follows in this direction.
      plan[i].kind = CharPlay::Kind::Partner;
    } else if (is_low_surrogate(unit)) {
      if (!pending_high[dir]) {
        plan[i].kind = CharPlay::Kind::Lone;
        continue;
      }
      const std::size_t h = *pending_high[dir];
      const auto high = std::get<KeyboardInput>(records[h]).scan_code;
      pending_high[dir].reset();
      // 0xD83D with 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The entry sits at the low
      // half's index, so the character is played there.
      plan[i] = CharPlay{CharPlay::Kind::Character,
                         static_cast<char32_t>(0x10000 + ((high - 0xD800u) << 10) + (unit - 0xDC00u)), true};
    } else {
      drop_pending(dir);
      plan[i] = CharPlay{CharPlay::Kind::Character, unit};
    }
  }
  // High halves still waiting at the end of the batch become Lone.
  drop_pending(0);
  drop_pending(1);
  return plan;
}

}  // namespace kestrune::platform::input
