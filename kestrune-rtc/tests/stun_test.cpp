// STUN reading and writing against the published sample vectors, and the
// cases a reader must refuse.

#include <gtest/gtest.h>

#include <cstring>

#include "kestrune-rtc/stun.hpp"

namespace kestrune::rtc {
namespace {

// The sample request of the STUN test vectors (password "VOgYmcXo6WrTqBz/QlBxDz").
const std::vector<std::uint8_t> kStunSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf,
    0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65,
    0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51,
    0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20,
    0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2,
    0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// The message is 108 bytes long: a 20-byte header and 88 (0x58) bytes of attributes. Parsing, the
// integrity check and the fingerprint check are separate calls, so each is asserted on its own.
TEST(RtcStun, SampleRequestIntegrityAndFingerprintCheck) {
  auto m = stun::parse(kStunSampleRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, stun::kBindingRequest);
  auto* user = m->find(stun::kUsername);
  ASSERT_TRUE(user);
  // The attribute's length is 9; the three 0x20 bytes after it only pad to a multiple of four and
  // must not show up in the value.
  EXPECT_EQ(std::string(user->value.begin(), user->value.end()), "evtj:h6vY");
  EXPECT_TRUE(stun::check_integrity(*m, "VOgYmcXo6WrTqBz/QlBxDz"));
  // Differs from the right password in its last character only.
  EXPECT_FALSE(stun::check_integrity(*m, "VOkJxbRl1RmTxUk/WvJxBu"));
  EXPECT_TRUE(stun::check_fingerprint(*m));
}

// Each flip leaves the framing intact, so the parse must still succeed and leave the verdict to
// the two checks. Integrity covers what precedes its attribute at byte 76, the fingerprint what
// precedes byte 100. A flip at 84 therefore fails both, one at 104 only the fingerprint.
TEST(RtcStun, FlippedBitsFailTheirCheck) {
  struct Case {
    std::size_t byte;
    bool integrity_ok, fingerprint_ok;
  };
  // A byte covered by both, one inside the integrity value, one inside the fingerprint.
  for (Case c : {Case{30, false, false}, Case{84, false, false}, Case{104, true, false}}) {
    auto bytes = kStunSampleRequest;
    bytes[c.byte] ^= 0x01;
    auto m = stun::parse(bytes);
    ASSERT_TRUE(m) << c.byte;
    EXPECT_EQ(stun::check_integrity(*m, "VOgYmcXo6WrTqBz/QlBxDz"), c.integrity_ok) << c.byte;
    EXPECT_EQ(stun::check_fingerprint(*m), c.fingerprint_ok) << c.byte;
  }
}

TEST(RtcStun, BrokenFramingIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  auto cut = kStunSampleRequest;
  cut.resize(cut.size() - 2);
  auto bad_cookie = kStunSampleRequest;
  bad_cookie[4] = 0;
  auto long_attr = kStunSampleRequest;
  // The value starts at byte 64 and the message ends at 108, so the claimed length would run to
  // 128.
  long_attr[62] = 0x00, long_attr[63] = 0x40;  // USERNAME claims 64 bytes
  auto odd_length = kStunSampleRequest;
  odd_length[3] = 0x57;
  // The length 532 (0x0214) matches the buffer and is a multiple of 4, and zero bytes read as
  // empty attributes, which leaves the total size as the reason to refuse.
  std::vector<std::uint8_t> oversized(20 + 532, 0);
  std::memcpy(oversized.data(), kStunSampleRequest.data(), 20);
  oversized[2] = 0x02, oversized[3] = 0x14;
  auto high_bits = kStunSampleRequest;
  high_bits[0] = 0x40;
  for (auto& c : std::vector<Case>{{"cut attribute", cut},
                                   {"bad magic cookie", bad_cookie},
                                   {"attribute past the end", long_attr},
                                   {"length not a multiple of 4", odd_length},
                                   {"above 548 bytes", oversized},
                                   {"top bits set", high_bits},
                                   {"header only half", {0x00, 0x01, 0x00, 0x00}}})
    EXPECT_FALSE(stun::parse(c.bytes)) << c.what;
}

TEST(RtcStun, WrittenResponseReadsBackWithItsAddress) {
  std::array<std::uint8_t, 12> tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  stun::Writer w(stun::kBindingSuccess, tx);
  w.add_xor_mapped(endpoint(192, 0, 2, 1, 32853));
  // Integrity goes in before the fingerprint, because the fingerprint also covers the integrity
  // attribute.
  w.add_integrity("secret");
  auto bytes = w.finish_with_fingerprint();
  auto m = stun::parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_TRUE(stun::check_integrity(*m, "secret"));
  EXPECT_TRUE(stun::check_fingerprint(*m));
  // The value is a zero byte, the family, then port and address XORed with the magic cookie:
  // 0x8055 ^ 0x2112 = 0xa147 and 0xc0000201 ^ 0x2112a442 = 0xe112a643.
  auto* x = m->find(stun::kXorMappedAddress);
  ASSERT_TRUE(x);
  ASSERT_EQ(x->value.size(), 8u);
  // The published vector's XOR-MAPPED-ADDRESS for 192.0.2.1:32853.
  const std::uint8_t want[] = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  EXPECT_EQ(std::memcmp(x->value.data(), want, 8), 0);
}

}  // namespace
}  // namespace kestrune::rtc
