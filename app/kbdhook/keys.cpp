#include "app/kbdhook/keys.hpp"

#include <utility>

namespace kestrune::app::kbdhook {

namespace {

constexpr std::array<std::uint16_t, 256> make_vk_key_codes() {
  std::array<std::uint16_t, 256> t{};
  t[8] = 14;
  t[9] = 15;
  t[13] = 28;
  t[20] = 58;
  t[27] = 1;
  t[32] = 57;
  t[33] = 104;
  t[34] = 109;
  t[35] = 107;
  t[36] = 102;
  t[37] = 105;
  t[38] = 103;
  t[39] = 106;
  t[40] = 108;
  t[45] = 110;
  t[46] = 111;
  constexpr std::uint16_t digits[10] = {11, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int i = 0; i < 10; ++i) t[48 + i] = digits[i];
  constexpr std::uint16_t letters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                         49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  for (int i = 0; i < 26; ++i) t[65 + i] = letters[i];
  t[91] = 125;
  t[92] = 126;
  t[93] = 127;
  constexpr std::uint16_t keypad[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
  for (int i = 0; i < 10; ++i) t[96 + i] = keypad[i];
  t[106] = 55;
  t[107] = 78;
  t[109] = 74;
  t[110] = 83;
  t[111] = 98;
  for (int i = 0; i < 10; ++i) t[112 + i] = static_cast<std::uint16_t>(59 + i);
  t[122] = 87;
  t[123] = 88;
  t[144] = 69;
  t[145] = 70;
  t[160] = 42;
  t[161] = 54;
  t[162] = 29;
  t[163] = 97;
  t[164] = 56;
  t[165] = 100;
  t[186] = 39;
  t[187] = 13;
  t[188] = 51;
  t[189] = 12;
  t[190] = 52;
  t[191] = 53;
  t[192] = 41;
  t[219] = 26;
  t[220] = 43;
  t[221] = 27;
  t[222] = 40;
  return t;
}

constexpr std::array<std::uint16_t, 256> make_e0_key_codes() {
  std::array<std::uint16_t, 256> t{};
  t[0x1C] = 96;
  t[0x1D] = 97;
  t[0x35] = 98;
  t[0x38] = 100;
  t[0x47] = 102;
  t[0x48] = 103;
  t[0x49] = 104;
  t[0x4B] = 105;
  t[0x4D] = 106;
  t[0x4F] = 107;
  t[0x50] = 108;
  t[0x51] = 109;
  t[0x52] = 110;
  t[0x53] = 111;
  t[0x5B] = 125;
  t[0x5C] = 126;
  t[0x5D] = 127;
  return t;
}

// evdev code → virtual key for the keys the capture table leaves at 0 or
// maps twice (keypad Enter shares Return).
constexpr std::pair<std::uint16_t, std::uint16_t> kExtraVks[] = {
    {96, 13},    // keypad Enter
    {99, 44},    // Print Screen
    {119, 19},   // Pause
    {86, 226},   // the extra key of ISO keyboards
    {113, 173},  // mute
    {114, 174},  // volume down
    {115, 175},  // volume up
    {163, 176},  // next track
    {165, 177},  // previous track
    {166, 178},  // stop
    {164, 179},  // play/pause
    {155, 180},  // mail
    {226, 181},  // media select
    {157, 182},  // launch application 1 (my computer)
    {140, 183},  // launch application 2 (calculator)
    {158, 166},  // browser back
    {159, 167},  // browser forward
    {173, 168},  // browser refresh
    {128, 169},  // browser stop
    {217, 170},  // browser search
    {156, 171},  // browser favourites
    {172, 172},  // browser home
    {142, 95},   // sleep
};

struct EvdevToVk {
  std::array<std::uint16_t, 768> vk{};  // 0: none
};

EvdevToVk make_evdev_to_vk() {
  EvdevToVk m;
  for (std::size_t v = 0; v < 256; ++v) {
    if (auto code = vk_key_codes[v]; code != 0) m.vk[code] = static_cast<std::uint16_t>(v);
  }
  for (auto [code, v] : kExtraVks) m.vk[code] = v;
  for (std::uint16_t i = 0; i < 12; ++i) m.vk[183 + i] = static_cast<std::uint16_t>(124 + i);  // F13..F24
  return m;
}

}  // namespace

const std::array<std::uint16_t, 256> vk_key_codes = make_vk_key_codes();
const std::array<std::uint16_t, 256> e0_key_codes = make_e0_key_codes();

std::optional<std::uint32_t> scan_to_key_code(std::uint16_t scan, bool e0) {
  if (scan >= 91 && scan <= 93) return scan + 34u;
  if (!e0) {
    if (scan >= 1 && scan <= 88) return scan;
    return std::nullopt;
  }
  if (scan > 255 || e0_key_codes[scan] == 0) return std::nullopt;
  return e0_key_codes[scan];
}

std::uint32_t vk_from_evdev(std::uint32_t evdev) {
  static const EvdevToVk table = make_evdev_to_vk();
  if (evdev < table.vk.size() && table.vk[evdev] != 0) return table.vk[evdev];
  return 256 + evdev;
}

}  // namespace kestrune::app::kbdhook
