/*
 * Checks the key code lookups against a separately written list of keys. expected_keys builds that
 * list as a map, and the first test walks codes 0 to 255 through both lookups, demanding a match
 * where the map has an entry and no value where it has none. The second test tries codes too large
 * for a byte and compares the two Enter keys.
 */
#include "kestrune-core/input/key_tables.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kestrune::core::input {
namespace {

// The keys as a PC keyboard knows them: code → (virtual key, scan code, extended).
std::map<std::uint32_t, ScanCode> expected_keys() {
  std::map<std::uint32_t, ScanCode> m;
  auto plain = [&](std::uint32_t first, std::initializer_list<std::uint16_t> vks) {
    std::uint32_t code = first;
    for (std::uint16_t vk : vks) {
      // In these runs the scan code is the key code itself, so only the virtual keys are listed:
      // plain(55, …) covers 55 to 58, and 57 gets virtual key 0x20 with scan code 0x39.
      m[code] = ScanCode{vk, static_cast<std::uint16_t>(code), false};
      ++code;
    }
  };
  plain(1, {0x1B});
  plain(2, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39});
  plain(11, {0x30, 0xBD, 0xBB, 0x08, 0x09});
  plain(16, {0x51, 0x57, 0x45, 0x52, 0x54, 0x59, 0x55, 0x49, 0x4F, 0x50});
  plain(26, {0xDB, 0xDD, 0x0D, 0xA2});
  plain(30, {0x41, 0x53, 0x44, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C});
  plain(39, {0xBA, 0xDE, 0xC0, 0xA0, 0xDC});
  plain(44, {0x5A, 0x58, 0x43, 0x56, 0x42, 0x4E, 0x4D});
  plain(51, {0xBC, 0xBE, 0xBF, 0xA1});
  plain(55, {0x6A, 0xA4, 0x20, 0x14});
  plain(59, {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79});
  plain(69, {0x90, 0x91});
  plain(71, {0x67, 0x68, 0x69, 0x6D, 0x64, 0x65, 0x66, 0x6B, 0x61, 0x62, 0x63, 0x60, 0x6E});
  m[87] = {0x7A, 0x57, false};
  m[88] = {0x7B, 0x58, false};
  m[96] = {0x0D, 0x1C, true};
  // Scan code 0x1D is also that of plain code 29, so the extended flag has to tell the two apart.
  m[97] = {0xA3, 0x1D, true};
  m[98] = {0x6F, 0x35, true};
  m[100] = {0xA5, 0x38, true};
  m[102] = {0x24, 0x47, true};
  m[103] = {0x26, 0x48, true};
  m[104] = {0x21, 0x49, true};
  m[105] = {0x25, 0x4B, true};
  m[106] = {0x27, 0x4D, true};
  m[107] = {0x23, 0x4F, true};
  m[108] = {0x28, 0x50, true};
  m[109] = {0x22, 0x51, true};
  m[110] = {0x2D, 0x52, true};
  m[111] = {0x2E, 0x53, true};
  m[125] = {0x5B, 0x5B, true};
  m[126] = {0x5C, 0x5C, true};
  m[127] = {0x5D, 0x5D, true};
  return m;
}

TEST(KeyTables, EveryCodeFrom0To255) {
  const auto want = expected_keys();
  // 83 keys come from the runs, 2 are codes 87 and 88, and 17 are extended. A code entered twice
  // would overwrite its first entry and leave the sum short.
  ASSERT_EQ(want.size(), 83u + 2 + 17);
  for (std::uint32_t code = 0; code <= 255; ++code) {
    const auto it = want.find(code);
    const auto vk = key_to_virtual_key(code);
    const auto scan = key_to_scan_code(code);
    if (it == want.end()) {
      EXPECT_FALSE(vk.has_value()) << "code " << code;
      EXPECT_FALSE(scan.has_value()) << "code " << code;
      continue;
    }
    ASSERT_TRUE(vk.has_value()) << "code " << code;
    ASSERT_TRUE(scan.has_value()) << "code " << code;
    EXPECT_EQ(*vk, it->second.virtual_key) << "code " << code;
    EXPECT_EQ(*scan, it->second) << "code " << code;
  }
}

TEST(KeyTables, CodesBeyondAByteAndEnterTwins) {
  for (std::uint32_t code : {256u, 511u, 767u, 0x10000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(key_to_scan_code(code).has_value()) << code;
  }
  // Enter and keypad Enter differ only in the extended flag.
  EXPECT_EQ(*key_to_scan_code(28), (ScanCode{0x0D, 0x1C, false}));
  EXPECT_EQ(*key_to_scan_code(96), (ScanCode{0x0D, 0x1C, true}));
}

}  // namespace
}  // namespace kestrune::core::input
