// The key tables against the kernel's own key names, never against a copy of ours.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/kbdhook/keys.hpp"

namespace kestrune::app::kbdhook {
namespace {

// Checks three lookups against each other and the kernel header: virtual key to kernel key, scan
// code to kernel key, and kernel key back to virtual key. One list of pairs, built once by
// keys_named_vks(), drives the forward test, the test that the remaining slots are empty, and the
// way back. Pairs that are not one to one, such as keypad Enter, stand in the tables of the tests
// that need them.
struct KeysVkName {
  std::uint32_t vk;
  std::uint32_t key;
};

// Windows virtual keys by name, beside the kernel's key of the same name.
const std::vector<KeysVkName>& keys_named_vks() {
  static const std::vector<KeysVkName> table = [] {
    // Each virtual key and each kernel key may stand here only once, because
    // EvdevBackToVirtualKeys reads the same rows backwards. Keypad Enter is left out for that
    // reason: it shares 0x0D with Enter.
    std::vector<KeysVkName> t = {
        {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB},       {0x0D, KEY_ENTER},      {0x14, KEY_CAPSLOCK},
        {0x1B, KEY_ESC},       {0x20, KEY_SPACE},     {0x21, KEY_PAGEUP},     {0x22, KEY_PAGEDOWN},
        {0x23, KEY_END},       {0x24, KEY_HOME},      {0x25, KEY_LEFT},       {0x26, KEY_UP},
        {0x27, KEY_RIGHT},     {0x28, KEY_DOWN},      {0x2D, KEY_INSERT},     {0x2E, KEY_DELETE},
        {0x5B, KEY_LEFTMETA},  {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE},    {0x6A, KEY_KPASTERISK},
        {0x6B, KEY_KPPLUS},    {0x6D, KEY_KPMINUS},   {0x6E, KEY_KPDOT},      {0x6F, KEY_KPSLASH},
        {0x7A, KEY_F11},       {0x7B, KEY_F12},       {0x90, KEY_NUMLOCK},    {0x91, KEY_SCROLLLOCK},
        {0xA0, KEY_LEFTSHIFT}, {0xA1, KEY_RIGHTSHIFT}, {0xA2, KEY_LEFTCTRL},  {0xA3, KEY_RIGHTCTRL},
        {0xA4, KEY_LEFTALT},   {0xA5, KEY_RIGHTALT},  {0xBA, KEY_SEMICOLON},  {0xBB, KEY_EQUAL},
        {0xBC, KEY_COMMA},     {0xBD, KEY_MINUS},     {0xBE, KEY_DOT},        {0xBF, KEY_SLASH},
        {0xC0, KEY_GRAVE},     {0xDB, KEY_LEFTBRACE}, {0xDC, KEY_BACKSLASH},  {0xDD, KEY_RIGHTBRACE},
        {0xDE, KEY_APOSTROPHE},
    };
    // Written out because the kernel counts the digit row from 1 and puts 0 last: KEY_1 is 2,
    // KEY_9 is 10 and KEY_0 is 11, so KEY_0 + i would be wrong.
    const std::uint32_t digits[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    const std::uint32_t pad[] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                 KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
    // For i = 7 this adds 0x37 with KEY_7 and 0x67 with KEY_KP7.
    for (std::uint32_t i = 0; i < 10; ++i) {
      t.push_back({'0' + i, digits[i]});
      t.push_back({0x60 + i, pad[i]});
    }
    // The kernel numbers letters by their place on the keyboard, not by the alphabet: A is 30, B
    // is 48, C is 46. So 'B', 0x42, must give 48.
    const std::uint32_t letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                     KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                     KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (std::uint32_t i = 0; i < 26; ++i) t.push_back({'A' + i, letters[i]});
    const std::uint32_t fkeys[] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10};
    for (std::uint32_t i = 0; i < 10; ++i) t.push_back({0x70 + i, fkeys[i]});
    return t;
  }();
  return table;
}

TEST(KbdKeys, EveryNamedVirtualKeyGivesTheKernelKeyOfItsName) {
  for (const auto& [vk, key] : keys_named_vks()) EXPECT_EQ(vk_key_codes[vk], key) << "vk " << vk;
}

TEST(KbdKeys, EveryOtherVirtualKeyIsNotCaptured) {
  std::set<std::uint32_t> named;
  for (const auto& row : keys_named_vks()) named.insert(row.vk);
  // Together with the test above this covers all 256 slots: a slot is either named and holds its
  // key, or holds 0. No real key has the code 0, so it can mean "not captured".
  for (std::uint32_t vk = 0; vk < 256; ++vk) {
    if (!named.contains(vk)) {
      EXPECT_EQ(vk_key_codes[vk], 0) << "vk " << vk;
    }
  }
  // Among them, by name: Print Screen, Pause, the ISO key, F13, F24, media and browser keys, and the sideless modifiers.
  for (std::uint32_t vk : {0x2Cu, 0x13u, 0xE2u, 0x7Cu, 0x87u, 0xADu, 0xB3u, 0xA6u, 0x10u, 0x11u, 0x12u}) {
    // Still checked if someone adds one of these to the named table: the loop above would then
    // skip it, but this one would fail.
    EXPECT_EQ(vk_key_codes[vk], 0) << "vk " << vk;
  }
}

TEST(KbdKeys, ScanCodesWithAndWithoutE0) {
  struct Row {
    std::uint16_t scan;
    bool e0;
    std::optional<std::uint32_t> key;
  };
  // The prefix can change the key (0x1C is Enter, or keypad Enter with E0), make it unknown (0x1E
  // is A, but nothing with E0), or not matter (91 to 93). The last rows go past one byte and must
  // give no key rather than wrap: 256 is not 0.
  const Row rows[] = {
      {0x1C, false, KEY_ENTER},      {0x1C, true, KEY_KPENTER},     {0x1D, false, KEY_LEFTCTRL},
      {0x1D, true, KEY_RIGHTCTRL},   {0x38, true, KEY_RIGHTALT},    {0x35, true, KEY_KPSLASH},
      {0x47, true, KEY_HOME},        {0x48, true, KEY_UP},          {0x49, true, KEY_PAGEUP},
      {0x4B, true, KEY_LEFT},        {0x4D, true, KEY_RIGHT},       {0x4F, true, KEY_END},
      {0x50, true, KEY_DOWN},        {0x51, true, KEY_PAGEDOWN},    {0x52, true, KEY_INSERT},
      {0x53, true, KEY_DELETE},      {0x01, false, KEY_ESC},        {0x58, false, KEY_F12},
      {0x1E, false, KEY_A},          {91, false, KEY_LEFTMETA},     {91, true, KEY_LEFTMETA},
      {92, false, KEY_RIGHTMETA},    {92, true, KEY_RIGHTMETA},     {93, false, KEY_COMPOSE},
      {93, true, KEY_COMPOSE},       {89, false, std::nullopt},     {0, false, std::nullopt},
      {0x1E, true, std::nullopt},    {255, true, std::nullopt},     {256, true, std::nullopt},
      {0xFFFF, false, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(scan_to_key_code(r.scan, r.e0), r.key) << r.scan << " e0 " << r.e0;
}

TEST(KbdKeys, EvdevBackToVirtualKeys) {
  // Every captured key comes back to its virtual key.
  for (const auto& [vk, key] : keys_named_vks()) EXPECT_EQ(vk_from_evdev(key), vk) << "key " << key;
  struct Row {
    std::uint32_t key;
    std::uint32_t vk;
  };
  // Keys outside the one-to-one list. Some have a virtual key although it is not captured, such as
  // KEY_SYSRQ with 0x2C. For the rest the offset keeps the result unique: KEY_MACRO is 112 and
  // gives 368, which cannot be mistaken for a virtual key below 256.
  const Row extra[] = {
      {KEY_KPENTER, 0x0D},      {KEY_SYSRQ, 0x2C},         {KEY_PAUSE, 0x13},       {KEY_102ND, 0xE2},
      {KEY_F13, 0x7C},          {KEY_F24, 0x87},           {KEY_MUTE, 0xAD},        {KEY_VOLUMEDOWN, 0xAE},
      {KEY_VOLUMEUP, 0xAF},     {KEY_NEXTSONG, 0xB0},      {KEY_PREVIOUSSONG, 0xB1}, {KEY_STOPCD, 0xB2},
      {KEY_PLAYPAUSE, 0xB3},    {KEY_BACK, 0xA6},          {KEY_FORWARD, 0xA7},     {KEY_HOMEPAGE, 0xAC},
      // No virtual key: 256 + the code, out of every virtual key's range.
      {KEY_RESERVED, 256},      {KEY_MACRO, 256 + KEY_MACRO}, {KEY_BRIGHTNESSUP, 256 + KEY_BRIGHTNESSUP},
      {767, 256 + 767},         {100000, 256 + 100000},
  };
  for (const auto& r : extra) EXPECT_EQ(vk_from_evdev(r.key), r.vk) << "key " << r.key;
}

}  // namespace
}  // namespace kestrune::app::kbdhook
