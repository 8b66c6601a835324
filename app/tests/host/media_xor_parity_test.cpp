/*
 * Tests the XOR parity sender from both ends: byte for byte against datagrams XORed by hand, and
 * with the receiver that has to repair a loss from it. Datagrams are pushed one at a time with
 * their sequence numbers, and the push that completes a group of consecutive numbers returns the
 * parity packet. The group size has to be set before the first push. The open group is state
 * carried from push to push, so several tests check what restarts it and what leaves it alone.
 */
#include "app/host/media_xor_parity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/byte_order.hpp"
#include "kestrune-core/service/media/frames.hpp"
#include "kestrune-core/service/media/receiver.hpp"

namespace kestrune::app::host {
namespace {

namespace media = core::service::media;

// A datagram of `length` bytes whose RTP sequence number is `seq` and whose
// other bytes depend on both, so XORs of different datagrams stay distinct.
Bytes datagram(std::uint16_t seq, std::size_t length) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seq * 13 + 1);
  // Anything shorter has no room for the sequence number and keeps the plain pattern, so nothing
  // is written past the end.
  if (length >= 4) {
    out[0] = 0x80;
    out[1] = 96;
    store_be<std::uint16_t>(out.data() + 2, seq);
  }
  return out;
}

struct Header {
  std::uint8_t kind;
  std::uint16_t first;
  std::uint8_t count;
  std::uint16_t length_xor;
};

// The numbers are big-endian: the first sequence number in bytes 1 and 2, the length XOR in 4 and
// 5, with the one-byte count between them.
Header header_of(ByteView packet) {
  EXPECT_GE(packet.size(), kXorParityHeaderBytes);
  return Header{packet[0], load_be<std::uint16_t>(packet.data() + 1), packet[3],
                load_be<std::uint16_t>(packet.data() + 4)};
}

// Pushes the sequence numbers in order (each datagram `length` bytes) and
// answers the first number of every packet yielded, with the step after
// which it came.
struct Yield {
  std::size_t after;
  std::uint16_t first;
  std::uint8_t count;
};

std::vector<Yield> run(XorParity& parity, const std::vector<std::uint16_t>& seqs, std::size_t length = 200) {
  std::vector<Yield> out;
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (auto packet = parity.push(seqs[i], datagram(seqs[i], length))) {
      const Header h = header_of(*packet);
      EXPECT_EQ(h.kind, static_cast<std::uint8_t>(media::MediaFrameType::XorParity));
      out.push_back(Yield{i, h.first, h.count});
    }
  }
  return out;
}

TEST(XorParityTest, GroupsFollowConsecutiveSequenceNumbers) {
  struct Case {
    const char* name;
    std::uint8_t size;
    std::vector<std::uint16_t> seqs;
    std::vector<Yield> expected;
  };
  // A number that does not follow on starts a new group with itself. For 100, 101, 103, 104, 105
  // at size 3, 103 opens the group and step 4 closes it; for 7, 7, 8 at size 2 the second 7 is the
  // start.
  const std::vector<Case> cases = {
      {"two full groups", 5, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, {{4, 100, 5}, {9, 105, 5}}},
      {"a gap drops the open group", 3, {100, 101, 103, 104, 105}, {{4, 103, 3}}},
      {"the 16-bit wrap stays one group", 5, {65534, 65535, 0, 1, 2}, {{4, 65534, 5}}},
      {"a repeated number restarts", 2, {7, 7, 8}, {{2, 7, 2}}},
      {"a jump back restarts", 2, {21, 20, 21}, {{2, 20, 2}}},
      {"size 0 yields nothing", 0, {1, 2, 3, 4, 5}, {}},
      {"size 1 yields after each", 1, {9, 10}, {{0, 9, 1}, {1, 10, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XorParity parity;
    parity.set_group_size(c.size);
    const auto got = run(parity, c.seqs);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].after, c.expected[i].after);
      EXPECT_EQ(got[i].first, c.expected[i].first);
      EXPECT_EQ(got[i].count, c.expected[i].count);
    }
  }
}

TEST(XorParityTest, PadsToTheLongestAndXorsTheLengths) {
  XorParity parity;
  parity.set_group_size(2);
  const Bytes shorter = datagram(50, 100);
  const Bytes longer = datagram(51, 300);
  EXPECT_FALSE(parity.push(50, shorter));
  const auto packet = parity.push(51, longer);
  ASSERT_TRUE(packet);
  // Six header bytes plus the longer datagram's 300.
  ASSERT_EQ(packet->size(), 306u);
  const Header h = header_of(*packet);
  EXPECT_EQ(h.first, 50);
  EXPECT_EQ(h.count, 2);
  // 100 XOR 300 is 328. A receiver holding one of the two gets the other's length by XORing its
  // own in again: 328 XOR 100 is 300.
  EXPECT_EQ(h.length_xor, 100 ^ 300);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ((*packet)[6 + i], shorter[i] ^ longer[i]) << i;
  // Past the shorter one's end the padding is zero, so the longer one's bytes stand unchanged.
  for (std::size_t i = 100; i < 300; ++i) ASSERT_EQ((*packet)[6 + i], longer[i]) << i;
}

// Each group starts from nothing: a short group after a long one carries
// none of the long one's bytes, nor does a group restarted by a gap.
TEST(XorParityTest, EveryGroupStartsFromNothing) {
  XorParity parity;
  parity.set_group_size(2);
  EXPECT_FALSE(parity.push(1, datagram(1, 1400)));
  // This group ends complete and the next one is cut off by a gap, so both ways in which old bytes
  // could stay behind come before the short group.
  ASSERT_TRUE(parity.push(2, datagram(2, 1300)));
  EXPECT_FALSE(parity.push(3, datagram(3, 900)));  // dropped by the gap below
  const Bytes a = datagram(10, 60);
  const Bytes b = datagram(11, 40);
  EXPECT_FALSE(parity.push(10, a));
  const auto packet = parity.push(11, b);
  ASSERT_TRUE(packet);
  // 6 + 60: the size follows the longest datagram of this group, not the 1400 bytes of an earlier
  // one.
  ASSERT_EQ(packet->size(), 66u);
  EXPECT_EQ(header_of(*packet).first, 10);
  EXPECT_EQ(header_of(*packet).length_xor, 60 ^ 40);
  for (std::size_t i = 0; i < 60; ++i) ASSERT_EQ((*packet)[6 + i], a[i] ^ (i < 40 ? b[i] : 0)) << i;
}

TEST(XorParityTest, ThreePacketFrameLayout) {
  XorParity parity;
  parity.set_group_size(3);
  const std::vector<Bytes> group = {datagram(65533, 100), datagram(65534, 120), datagram(65535, 80)};
  std::optional<ByteView> packet;
  // Each result overwrites the one before, so what is checked below is the answer to the third
  // push.
  for (std::uint16_t i = 0; i < 3; ++i) packet = parity.push(static_cast<std::uint16_t>(65533 + i), group[i]);
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->size(), 126u);
  EXPECT_EQ((*packet)[0], 3);
  EXPECT_EQ(header_of(*packet).length_xor, 100 ^ 120 ^ 80);
  for (std::size_t i = 0; i < 120; ++i) {
    std::uint8_t want = 0;
    for (const auto& d : group) {
      if (d.size() > i) want ^= d[i];
    }
    ASSERT_EQ((*packet)[6 + i], want) << i;
  }
  // 65535 as the first number is written 0xFF 0xFF.
  parity.set_group_size(1);
  const auto single = parity.push(65535, datagram(65535, 10));
  ASSERT_TRUE(single);
  EXPECT_EQ((*single)[1], 0xFF);
  EXPECT_EQ((*single)[2], 0xFF);
}

TEST(XorParityTest, IgnoredDatagramsChangeNothing) {
  // One length from each side of the accepted range: empty, and one byte too long.
  for (const std::size_t length : {std::size_t{0}, kXorMaxDatagramBytes + 1}) {
    SCOPED_TRACE(length);
    XorParity parity;
    parity.set_group_size(3);
    EXPECT_FALSE(parity.push(10, datagram(10, 200)));
    // Neither the group nor the expected number moves: 11 still continues it.
    EXPECT_FALSE(parity.push(11, Bytes(length, 0xAB)));
    // 11 comes again, this time with a valid datagram. Had the ignored push moved the expected
    // number to 12, this would restart the group and 12 would complete nothing.
    EXPECT_FALSE(parity.push(11, datagram(11, 200)));
    const auto packet = parity.push(12, datagram(12, 200));
    ASSERT_TRUE(packet);
    EXPECT_EQ(header_of(*packet).first, 10);
    EXPECT_EQ(header_of(*packet).count, 3);
    EXPECT_EQ(packet->size(), 206u);
  }
  // 1500 bytes is still taken.
  XorParity parity;
  parity.set_group_size(1);
  EXPECT_TRUE(parity.push(1, datagram(1, kXorMaxDatagramBytes)));
}

TEST(XorParityTest, SizeChangeMidGroupDiscardsIt) {
  XorParity parity;
  parity.set_group_size(3);
  EXPECT_FALSE(parity.push(100, datagram(100, 200)));
  EXPECT_FALSE(parity.push(101, datagram(101, 200)));
  // Two of three are already in when the size becomes 2. If they were kept, the next packet would
  // count from 100 instead of 102.
  parity.set_group_size(2);
  EXPECT_EQ(parity.group_size(), 2);
  // 102 starts a fresh group: no packet counts 100 and 101.
  EXPECT_FALSE(parity.push(102, datagram(102, 200)));
  const auto packet = parity.push(103, datagram(103, 200));
  ASSERT_TRUE(packet);
  EXPECT_EQ(header_of(*packet).first, 102);
  EXPECT_EQ(header_of(*packet).count, 2);
}

// The viewer's own repair takes the packet and rebuilds any one lost
// datagram of the group, whatever its position and length.
TEST(XorParityTest, ViewerRebuildsTheLostDatagram) {
  // The longest stands in the middle and the shortest last, so the rebuilt length has to come from
  // the length XOR and not from the body's size.
  const std::vector<std::size_t> lengths = {300, 120, 1500, 80, 64};
  for (std::size_t lost = 0; lost < lengths.size(); ++lost) {
    SCOPED_TRACE(lost);
    XorParity parity;
    parity.set_group_size(static_cast<std::uint8_t>(lengths.size()));
    media::MediaReceiver receiver;
    std::optional<ByteView> packet;
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      // The numbers run 65533, 65534, 65535, 0, 1, so the repair is also tried across the 16-bit
      // wrap.
      const auto seq = static_cast<std::uint16_t>(65533 + i);
      sent.push_back(datagram(seq, lengths[i]));
      packet = parity.push(seq, sent.back());
      // The receiver gets all but one, as a single parity packet can make good just one loss.
      if (i != lost) receiver.store(seq, sent.back());
    }
    ASSERT_TRUE(packet);
    const ByteView body = ByteView(*packet).subspan(1);
    const auto rebuilt = receiver.on_xor_parity(body);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->seq, static_cast<std::uint16_t>(65533 + lost));
    ASSERT_TRUE(rebuilt->packet);
    EXPECT_EQ(*rebuilt->packet, sent[lost]);
  }
}

}  // namespace
}  // namespace kestrune::app::host
