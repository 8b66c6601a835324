// What the XTest backend reads out of records, without a server.

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include "platform/linux/input_xtest_keys.hpp"

namespace kestrune::platform::input {
namespace {

TEST(XTestKeys, ScanCodesBackToLinuxKeyCodes) {
  struct Case {
    std::uint16_t scan;
    bool extended;
    std::optional<std::uint32_t> key;
  };
  // The extended flag picks between keys that share a scan code: 0x47 is keypad 7 without it and
  // Home with it. Rows with nullopt are codes that must give no key at all, including 0x1E, which
  // is a key only without the flag.
  const Case cases[] = {
      {0x01, false, KEY_ESC},       {0x1C, false, KEY_ENTER},     {0x1C, true, KEY_KPENTER},
      {0x1D, false, KEY_LEFTCTRL},  {0x1D, true, KEY_RIGHTCTRL},  {0x35, true, KEY_KPSLASH},
      {0x38, true, KEY_RIGHTALT},   {0x47, false, KEY_KP7},       {0x47, true, KEY_HOME},
      {0x48, true, KEY_UP},         {0x49, true, KEY_PAGEUP},     {0x4B, true, KEY_LEFT},
      {0x4D, true, KEY_RIGHT},      {0x4F, true, KEY_END},        {0x50, true, KEY_DOWN},
      {0x51, true, KEY_PAGEDOWN},   {0x52, true, KEY_INSERT},     {0x53, true, KEY_DELETE},
      {0x53, false, KEY_KPDOT},     {0x57, false, KEY_F11},       {0x58, false, KEY_F12},
      {0x5B, true, KEY_LEFTMETA},   {0x5C, true, KEY_RIGHTMETA},  {0x5D, true, KEY_COMPOSE},
      {0x00, false, std::nullopt},  {0x54, false, std::nullopt},  {0x56, false, std::nullopt},
      {0x59, false, std::nullopt},  {0x1E, true, std::nullopt},   {0xFFFF, false, std::nullopt},
      {0x00, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_key_from_scan(c.scan, c.extended), c.key) << std::hex << c.scan << " extended " << c.extended;
  }
  // 1 … 83 are their own key codes.
  for (std::uint16_t s = 1; s <= 83; ++s) EXPECT_EQ(linux_key_from_scan(s, false), s);
}

TEST(XTestKeys, KeysymsOfCharacters) {
  // Printable Latin-1 characters are their own keysyms. Backspace, tab, line feed, return and
  // escape add 0xFF00, so 0x08 becomes 0xFF08, and 0x7F has the separate value 0xFFFF. The others
  // add 0x01000000 to the code point: U+20AC becomes 0x010020AC.
  const std::pair<char32_t, std::uint32_t> cases[] = {
      {U'a', 0x61},        {U' ', 0x20},          {U'~', 0x7E},         {0xA0, 0xA0},
      {U'é', 0xE9},        {U'ÿ', 0xFF},          {0x7F, 0xFFFF},       {0x08, 0xFF08},
      {0x09, 0xFF09},      {0x0A, 0xFF0A},        {0x0D, 0xFF0D},       {0x1B, 0xFF1B},
      {0x01, 0x01000001},  {0x80, 0x01000080},    {U'€', 0x010020AC},   {0x1F600, 0x0101F600},
      {0x10FFFF, 0x0110FFFF},
  };
  // The cast makes the failure message show the code as a number; streams do not print a char32_t
  // as a character.
  for (const auto& [c, keysym] : cases) EXPECT_EQ(keysym_for_char(c), keysym) << std::hex << std::uint32_t(c);
}

// The UTF-16 unit goes in the second field with zero in the first, and kKeyUnicode marks the
// record. A release differs from a press only by kKeyUp.
InputRecord unicode(std::uint16_t unit, bool up) {
  return KeyboardInput{0, unit, kKeyUnicode | (up ? kKeyUp : 0u)};
}

// The plan has one entry for each record, in the same order. A high half that finds its low half
// becomes Partner, and the low half's entry carries the joined character with the pair flag set.
TEST(XTestKeys, SurrogatePairsMakeOneCharacter) {
  using K = CharPlay::Kind;
  const CharPlay partner{K::Partner, 0, false};
  const CharPlay lone{K::Lone, 0, false};
  const CharPlay plain{K::NotUnicode, 0, false};
  auto ch = [](char32_t c, bool pair = false) { return CharPlay{K::Character, c, pair}; };
  struct Case {
    const char* what;
    std::vector<InputRecord> records;
    std::vector<CharPlay> plan;
  };
  // 0xD83D and 0xDE00 join as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. Presses pair with presses
  // and releases with releases, so either interleaving works. A second high half or an ordinary
  // letter leaves the waiting high half Lone, but key records without the Unicode flag and mouse
  // records in between do not.
  const Case cases[] = {
      {"press and release of each half",
       {unicode(0xD83D, false), unicode(0xD83D, true), unicode(0xDE00, false), unicode(0xDE00, true)},
       {partner, partner, ch(0x1F600, true), ch(0x1F600, true)}},
      {"both presses first",
       {unicode(0xD83D, false), unicode(0xDE00, false), unicode(0xD83D, true), unicode(0xDE00, true)},
       {partner, ch(0x1F600, true), partner, ch(0x1F600, true)}},
      {"a lone high half", {unicode(0xD83D, false), unicode(0xD83D, true)}, {lone, lone}},
      {"a lone low half", {unicode(0xDE00, false), unicode(0xDE00, true)}, {lone, lone}},
      {"a high half followed by a letter",
       {unicode(0xD83D, false), unicode(0x61, false), unicode(0x61, true)},
       {lone, ch(0x61), ch(0x61)}},
      {"two high halves, then the low one",
       {unicode(0xD800, false), unicode(0xDBFF, false), unicode(0xDFFF, false)},
       {lone, partner, ch(0x10FFFF, true)}},
      {"other records stand between the halves",
       {unicode(0xD83D, false), KeyboardInput{0x41, 0x1E, 0}, MouseInput{}, unicode(0xDE00, false)},
       {partner, plain, plain, ch(0x1F600, true)}},
      {"one unit", {unicode(0xE9, false), unicode(0xE9, true)}, {ch(0xE9), ch(0xE9)}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_characters(c.records), c.plan) << c.what;
}

}  // namespace
}  // namespace kestrune::platform::input
