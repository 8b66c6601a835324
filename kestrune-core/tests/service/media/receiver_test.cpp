/*
 * Tests the repair side: PacketStore, a bounded store of recent packets, and MediaReceiver, which
 * rebuilds lost packets from Reed-Solomon or XOR parity. Data goes in through store; parity comes
 * through on_packet, on_xor_parity or on_parity, and a late packet is stored first and then
 * announced with on_arrival. Groups that cannot be rebuilt yet stay open until enough shards are
 * there. make_group gets real parity from the encoder, while rs_payload and xor_payload write
 * headers by hand for edge cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/byte_order.hpp"
#include "kestrune-core/service/media/fec_encoder.hpp"
#include "kestrune-core/service/media/frames.hpp"
#include "kestrune-core/service/media/packet_store.hpp"
#include "kestrune-core/service/media/receiver.hpp"
#include "media_support.hpp"

namespace kestrune::core::service::media {
namespace {

using testing::rtp_packet;

std::shared_ptr<const Bytes> shared(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

TEST(PacketStore, EvictsTheOldestAndKeepsTheIndexOnTheNewerCopy) {
  PacketStore store(kRsStoreLimit);
  store.insert(5, shared({1}));
  // With packet 5 this fills the store to 1024 entries, numbered 1000 to 2022 after the first.
  for (std::uint16_t i = 0; i < 1023; ++i) store.insert(static_cast<std::uint16_t>(1000 + i), shared({2}));
  ASSERT_NE(store.get(5), nullptr);
  // 2000 is already stored, but a duplicate takes a slot of its own, so the oldest entry, 5, has
  // to go and base moves to 1.
  store.insert(2000, shared({3}));  // the 1025th
  EXPECT_EQ(store.get(5), nullptr);
  EXPECT_EQ(store.base(), 1u);
  EXPECT_EQ(store.size(), 1024u);

  PacketStore small(3);
  small.insert(1, shared({1}));
  small.insert(2, shared({2}));
  small.insert(1, shared({9}));  // a later duplicate
  // The entries go from 1, 2, 1 to 2, 1, 3. Evicting the old copy must not remove the index entry,
  // which by now points at the newer one.
  small.insert(3, shared({3}));  // evicts the first copy of 1
  ASSERT_NE(small.get(1), nullptr);
  EXPECT_EQ(**small.get(1), Bytes{9});
  small.insert(4, shared({4}));
  small.insert(5, shared({5}));  // evicts the newer copy of 1 too
  EXPECT_EQ(small.get(1), nullptr);
  EXPECT_EQ(**small.get(5), Bytes{5});
  std::vector<std::uint16_t> order;
  // Visits from oldest to newest, after two more evictions have left 3, 4 and 5.
  small.for_each([&](std::uint16_t seq, const Bytes&) { order.push_back(seq); });
  EXPECT_EQ(order, (std::vector<std::uint16_t>{3, 4, 5}));
}

// A Reed-Solomon group made by the host's encoder.
struct Group {
  // In sequence order: element i has the sequence number first + i, modulo 65536.
  std::vector<Bytes> packets;
  std::vector<Bytes> parity;  // payloads without the type byte
};

// The marker on the last packet makes the encoder flush, so the parity is complete on return.
// Sizes cycle through size, size + 1 and size + 2, which means a rebuild has to restore each
// packet's own length too. Up to k = 200 the result is a single group; beyond that the encoder
// would cut it into several.
Group make_group(std::uint16_t first, std::size_t k, std::uint16_t thousandths, std::size_t size = 200) {
  auto setting = std::make_shared<ParityShareSetting>(thousandths);
  FecEncoder fec(setting);
  Group g;
  for (std::size_t i = 0; i < k; ++i) {
    const auto seq = static_cast<std::uint16_t>(first + i);
    g.packets.push_back(rtp_packet(seq, 5, i + 1 == k, size + i % 3));
    for (auto& p : fec.push(seq, g.packets.back())) g.parity.emplace_back(p.begin() + 1, p.end());
  }
  return g;
}

// lost holds positions in the group, not sequence numbers: with first = 65530, position 8 is
// sequence number 2.
void store_all_but(MediaReceiver& rx, const Group& g, std::uint16_t first, std::vector<std::size_t> lost) {
  for (std::size_t i = 0; i < g.packets.size(); ++i)
    if (std::find(lost.begin(), lost.end(), i) == lost.end()) rx.store(static_cast<std::uint16_t>(first + i), g.packets[i]);
}

TEST(MediaReceiver, TwoLostPacketsComeBackWithTheSecondParityPacket) {
  const auto g = make_group(100, 10, 200);
  ASSERT_EQ(g.parity.size(), 2u);
  MediaReceiver rx;
  store_all_but(rx, g, 100, {3, 7});
  // Two packets are missing and one parity shard is there, so the group stays open and keeps that
  // shard.
  EXPECT_TRUE(rx.on_packet(g.parity[0]).empty());
  EXPECT_EQ(rx.open_groups(), 1u);
  const auto got = rx.on_packet(g.parity[1]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 103);
  EXPECT_EQ(*got[0].packet, g.packets[3]);
  EXPECT_EQ(got[1].seq, 107);
  EXPECT_EQ(*got[1].packet, g.packets[7]);
  EXPECT_EQ(rx.open_groups(), 0u);
  ASSERT_NE(rx.rs_store().get(107), nullptr);  // rebuilt ones are stored
}

// Three lost with two parity shards: nothing until one of the three is
// resent, which rebuilds the other two from the parity already there.
TEST(MediaReceiver, AResentPacketCompletesAGroupWhoseParityAllCame) {
  const auto g = make_group(300, 10, 200);
  ASSERT_EQ(g.parity.size(), 2u);
  MediaReceiver rx;
  store_all_but(rx, g, 300, {3, 5, 7});
  EXPECT_TRUE(rx.on_packet(g.parity[0]).empty());
  EXPECT_TRUE(rx.on_packet(g.parity[1]).empty());
  ASSERT_EQ(rx.open_groups(), 1u);
  EXPECT_TRUE(rx.on_arrival(400).empty());  // of no open group
  // Store first, then announce: on_arrival gets just the number and finds the bytes in the store.
  // Seven packets and two parity shards made nine of the ten shards needed; this is the tenth.
  rx.store(305, g.packets[5]);
  const auto got = rx.on_arrival(305);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 303);
  EXPECT_EQ(*got[0].packet, g.packets[3]);
  EXPECT_EQ(got[1].seq, 307);
  EXPECT_EQ(*got[1].packet, g.packets[7]);
  EXPECT_EQ(rx.open_groups(), 0u);
  EXPECT_TRUE(rx.holds(307));

  // With one parity shard for three lost, one resend is not enough; a
  // second is, and a group whose data all came is closed.
  const auto h = make_group(500, 10, 100);
  ASSERT_EQ(h.parity.size(), 1u);
  MediaReceiver ry;
  store_all_but(ry, h, 500, {1, 2, 3});
  EXPECT_TRUE(ry.on_packet(h.parity[0]).empty());
  ry.store(501, h.packets[1]);
  // Now eight packets and one parity shard, still one short of ten.
  EXPECT_TRUE(ry.on_arrival(501).empty());
  ry.store(502, h.packets[2]);
  const auto last = ry.on_arrival(502);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(*last[0].packet, h.packets[3]);
  MediaReceiver rz;
  store_all_but(rz, h, 500, {4, 6});
  EXPECT_TRUE(rz.on_packet(h.parity[0]).empty());
  rz.store(504, h.packets[4]);
  rz.store(506, h.packets[6]);
  // Packet 504 was stored without being announced, yet the group counts as complete: what matters
  // is what the store holds when on_arrival runs. Nothing is left to rebuild, so the result is
  // empty.
  EXPECT_TRUE(rz.on_arrival(506).empty());
  EXPECT_EQ(rz.open_groups(), 0u);
}

TEST(MediaReceiver, ResetForgetsPacketsAndOpenGroups) {
  const auto g = make_group(100, 10, 200);
  MediaReceiver rx;
  store_all_but(rx, g, 100, {3, 7});
  EXPECT_TRUE(rx.on_packet(g.parity[0]).empty());
  ASSERT_EQ(rx.open_groups(), 1u);
  // Clears both stores as well as the open groups, so that packets from before cannot be combined
  // with later parity.
  rx.reset();
  EXPECT_EQ(rx.open_groups(), 0u);
  EXPECT_EQ(rx.xor_store().size(), 0u);
  EXPECT_EQ(rx.rs_store().size(), 0u);
  // The second parity shard alone can no longer rebuild anything.
  EXPECT_TRUE(rx.on_packet(g.parity[1]).empty());
}

TEST(MediaReceiver, OneLostPacketComesBackWithTheFirstParityPacket) {
  const auto g = make_group(65530, 10, 200);  // sequence numbers wrap inside the group
  MediaReceiver rx;
  store_all_but(rx, g, 65530, {8});
  const auto got = rx.on_packet(g.parity[0]);
  ASSERT_EQ(got.size(), 1u);
  // 65538 wraps to 2.
  EXPECT_EQ(got[0].seq, static_cast<std::uint16_t>(65530 + 8));
  EXPECT_EQ(*got[0].packet, g.packets[8]);
  EXPECT_EQ(rx.open_groups(), 0u);
  // The second finds nothing missing and closes the group it opened.
  EXPECT_TRUE(rx.on_packet(g.parity[1]).empty());
  EXPECT_EQ(rx.open_groups(), 0u);
}

TEST(MediaReceiver, AStoredPacketLongerThanTheShardCountsAsMissing) {
  const auto g = make_group(10, 10, 200);
  MediaReceiver rx;
  store_all_but(rx, g, 10, {2});
  // The group's packets are at most 202 bytes long, so S is 204. A packet of 1000 bytes cannot be
  // one of its shards, and the right one is rebuilt in its place.
  rx.store(12, Bytes(1000, 0xEE));  // far longer than S - 2
  const auto got = rx.on_packet(g.parity[0]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].packet, g.packets[2]);
}

// Writes the header fields in wire order: first sequence number, k, m, index and S, in bytes 0 to
// 6, followed by a body of zeros. body is separate from s so that a payload can be shorter than it
// claims.
Bytes rs_payload(std::uint16_t first, std::uint8_t k, std::uint8_t m, std::uint8_t index, std::uint16_t s,
                 std::size_t body) {
  Bytes p(kRsHeaderBytes + body, 0);
  store_be(p, 0, first);
  p[2] = k;
  p[3] = m;
  p[4] = index;
  store_be(p, 5, s);
  return p;
}

TEST(MediaReceiver, MalformedReedSolomonParityIsIgnored) {
  struct Case {
    const char* what;
    Bytes payload;
  };
  // The cases step just outside the accepted ranges. For instance 200 + 56 shards is one more than
  // the 255 allowed, and S = 1503 is one more than a 1500-byte packet with its two extra bytes.
  const Case cases[] = {
      {"six bytes", Bytes(6, 1)},
      {"k = 0", rs_payload(0, 0, 1, 0, 10, 10)},
      {"k = 201", rs_payload(0, 201, 1, 0, 10, 10)},
      {"m = 0", rs_payload(0, 10, 0, 0, 10, 10)},
      {"index = m", rs_payload(0, 10, 2, 2, 10, 10)},
      {"k + m = 256", rs_payload(0, 200, 56, 0, 10, 10)},
      {"S = 1", rs_payload(0, 10, 2, 0, 1, 10)},
      {"S = 1503", rs_payload(0, 10, 2, 0, 1503, 1503)},
      {"shorter than S", rs_payload(0, 10, 2, 0, 100, 99)},
  };
  for (const auto& c : cases) {
    // A new receiver for each case, so that a group or share left by one cannot hide in the next.
    MediaReceiver rx;
    EXPECT_TRUE(rx.on_packet(c.payload).empty()) << c.what;
    EXPECT_EQ(rx.open_groups(), 0u) << c.what;
    EXPECT_EQ(rx.rs_share(), 0.0f) << c.what;
  }
  MediaReceiver rx;
  EXPECT_TRUE(rx.on_packet(rs_payload(0, 10, 2, 0, 1502, 1502)).empty());  // the bounds themselves are fine
  EXPECT_EQ(rx.open_groups(), 1u);
  // A packet whose S differs from its group's leaves the group as it was.
  EXPECT_TRUE(rx.on_packet(rs_payload(0, 10, 2, 1, 100, 100)).empty());
  EXPECT_EQ(rx.open_groups(), 1u);
}

TEST(MediaReceiver, ShareAndOpenGroups) {
  MediaReceiver rx;
  rx.on_packet(rs_payload(0, 5, 1, 0, 10, 10));
  EXPECT_EQ(rx.rs_share(), 0.0f);  // k = 5 tells nothing
  rx.on_packet(rs_payload(100, 10, 5, 0, 10, 10));
  // Five parity shards for ten packets are reported as 0.3, whereas 4 for 20 below gives the plain
  // quotient.
  EXPECT_FLOAT_EQ(rx.rs_share(), 0.3f);  // not 0.5
  rx.on_packet(rs_payload(200, 20, 4, 0, 10, 10));
  EXPECT_FLOAT_EQ(rx.rs_share(), 0.2f);
  // No data is stored, so one parity shard completes none of these groups and they stay open.
  // Their starts are 50 apart, so they do not overlap, and the number of open groups stops at the
  // limit.
  for (std::uint16_t i = 0; i < 40; ++i) rx.on_packet(rs_payload(static_cast<std::uint16_t>(1000 + i * 50), 10, 2, 0, 10, 10));
  EXPECT_EQ(rx.open_groups(), kMaxOpenGroups);
  // A group of one packet does not change the share; on_parity reports the 2 / 10 from the loop
  // above.
  const auto outcome = rx.on_parity(MediaFrameType::RsParity, rs_payload(0, 1, 1, 0, 10, 10));
  EXPECT_FLOAT_EQ(outcome.share, 0.2f);
}

// An XOR parity payload over the packets, each zero-extended to the longest.
Bytes xor_payload(std::uint16_t first, const std::vector<Bytes>& packets) {
  std::size_t longest = 0;
  for (const auto& p : packets) longest = std::max(longest, p.size());
  Bytes out(kXorHeaderBytes + longest, 0);
  store_be(out, 0, first);
  out[2] = static_cast<std::uint8_t>(packets.size());
  // The XOR of the packet lengths, from which the receiver gets the lost one. For 120, 120, 77 and
  // 120 it is 53; XORed with the three lengths that arrived, it gives 77 again.
  std::uint16_t len = 0;
  for (const auto& p : packets) {
    len ^= static_cast<std::uint16_t>(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) out[kXorHeaderBytes + i] ^= p[i];
  }
  store_be(out, 3, len);
  return out;
}

TEST(MediaReceiver, XorParityRebuildsOneLostPacket) {
  std::vector<Bytes> packets;
  // The numbers run 65534, 65535, 0, 1, so the short packet at position 2 has sequence number 0.
  for (std::uint16_t i = 0; i < 4; ++i) packets.push_back(rtp_packet(65534 + i, 1, false, i == 2 ? 77 : 120));
  const Bytes parity = xor_payload(65534, packets);
  {
    MediaReceiver rx;
    for (std::size_t i = 0; i < 4; ++i)
      if (i != 2) rx.store(static_cast<std::uint16_t>(65534 + i), packets[i]);
    // XORed in twice, this packet would cancel itself out and spoil the rebuilt bytes.
    rx.store(65534, packets[0]);  // a duplicate counts once
    const auto got = rx.on_parity(MediaFrameType::XorParity, parity);
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(got.packets[0].seq, 0);
    EXPECT_EQ(*got.packets[0].packet, packets[2]);  // a length unlike the others
    // One parity packet for four data packets.
    EXPECT_FLOAT_EQ(got.share, 0.25f);
    EXPECT_NE(rx.xor_store().get(0), nullptr);
  }
  {
    MediaReceiver rx;
    rx.store(65534, packets[0]);
    rx.store(65535, packets[1]);
    EXPECT_FALSE(rx.on_xor_parity(parity));  // two lost
    // The group size is taken from the parity header even when the rebuild fails.
    EXPECT_EQ(rx.xor_group_size(), 4);
  }
  {
    MediaReceiver rx;
    EXPECT_TRUE(rx.on_parity(MediaFrameType::XorParity, Bytes(5, 0)).packets.empty());
    EXPECT_EQ(rx.on_parity(MediaFrameType::XorParity, Bytes(5, 0)).share, 0.0f);
    // One byte more than a 5-byte header and a 1500-byte packet.
    EXPECT_FALSE(rx.on_xor_parity(Bytes(1506, 1)));
    Bytes zero_n = parity;
    zero_n[2] = 0;
    EXPECT_FALSE(rx.on_xor_parity(zero_n));
    // None of the refused payloads above has set the group size.
    EXPECT_EQ(rx.xor_group_size(), 0);
    // A length beyond the accumulator.
    Bytes one = xor_payload(9, {Bytes(10, 3)});
    // With n = 1 the length field is the packet's own length, and 11 is more than the 10 bytes of
    // the body.
    store_be(one, 3, std::uint16_t{11});
    EXPECT_FALSE(rx.on_xor_parity(one));
    EXPECT_TRUE(rx.on_xor_parity(xor_payload(9, {Bytes(10, 3)})));  // n = 1: the packet itself
  }
}

}  // namespace
}  // namespace kestrune::core::service::media
