/*
 * Feeds hand-made RTP packets to a FecEncoder and checks when push returns parity frames and what
 * their headers say. Packets gather in a group until a marker bit, a new timestamp or an explicit
 * flush turns it into parity; a sequence gap or an oversized packet drops the group instead.
 * Parity frames start with a type byte, which header_of checks and skips before reading the rest.
 * The last test hands the parity to a MediaReceiver and gets two lost packets back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/byte_order.hpp"
#include "kestrune-core/service/media/fec_encoder.hpp"
#include "kestrune-core/service/media/frames.hpp"
#include "kestrune-core/service/media/receiver.hpp"
#include "media_support.hpp"

namespace kestrune::core::service::media {
namespace {

using testing::rtp_packet;

// Keeps the shared setting beside the encoder so that a test can change the share after
// construction. setting must stay declared before fec: members are initialised in that order, and
// fec is built from it.
struct Encoder {
  std::shared_ptr<ParityShareSetting> setting;
  FecEncoder fec;
  explicit Encoder(std::uint16_t thousandths)
      : setting(std::make_shared<ParityShareSetting>(thousandths)), fec(setting) {}
};

// Needs a non-empty frame with a readable header, since the result is dereferenced unchecked; a
// wrong type byte is reported but does not stop the test.
RsParityHeader header_of(const Bytes& frame) {
  EXPECT_EQ(frame[0], static_cast<std::uint8_t>(MediaFrameType::RsParity));
  return *read_rs_header(ByteView(frame).subspan(1));
}

TEST(FecEncoder, ParityShardsInSinglePrecision) {
  struct Case {
    float ratio;
    std::size_t k, m;
  };
  // Expected counts are the product rounded up, so 0.15f x 7 = 1.05 gives 2. A ratio above 1 is
  // accepted: 5.0f x 10 gives 50, still under the cap of 255 - 10 = 245.
  const Case cases[] = {
      {0.2f, 10, 2},     // 0.2f x 10 is 2.0f; in double precision it would be 3
      {0.001f, 1, 1},    // never 0
      {0.2f, 200, 40},   //
      {1.0f, 200, 55},   // at most 255 - k
      {5.0f, 10, 50},    //
      {0.15f, 7, 2},     //
      {1e30f, 100, 155}, // saturates, then capped
  };
  for (const auto& c : cases) EXPECT_EQ(parity_shards_for(c.ratio, c.k), c.m) << c.ratio << " x " << c.k;
}

TEST(FecEncoder, AFrameOfTenPacketsGetsTwoParityPacketsAfterTheMarker) {
  Encoder e(200);
  std::vector<Bytes> packets;
  // Sizes run from 100 to 190 bytes, so the shard length below shows that the longest packet sets
  // it.
  for (std::uint16_t i = 0; i < 10; ++i) packets.push_back(rtp_packet(100 + i, 9000, i == 9, 100 + i * 10));
  for (std::uint16_t i = 0; i < 9; ++i) EXPECT_TRUE(e.fec.push(100 + i, packets[i]).empty());
  const auto parity = e.fec.push(109, packets[9]);
  ASSERT_EQ(parity.size(), 2u);
  for (std::size_t j = 0; j < 2; ++j) {
    const auto h = header_of(parity[j]);
    EXPECT_EQ(h.first_seq, 100);
    EXPECT_EQ(h.k, 10);
    EXPECT_EQ(h.m, 2);
    EXPECT_EQ(h.index, static_cast<std::uint8_t>(j));
    // A shard is two bytes longer than the longest packet of its group.
    EXPECT_EQ(h.shard_len, 2 + 190);
    EXPECT_EQ(parity[j].size(), kRsFrameHeaderBytes + 192);
  }
  EXPECT_EQ(e.fec.group_size(), 0u);
}

TEST(FecEncoder, GroupingEdges) {
  {
    SCOPED_TRACE("one packet at a tiny share still gets one parity packet");
    Encoder e(1);
    const auto parity = e.fec.push(5, rtp_packet(5, 1, true, 50));
    ASSERT_EQ(parity.size(), 1u);
    EXPECT_EQ(header_of(parity[0]).m, 1);
  }
  {
    SCOPED_TRACE("250 packets make two chunks");
    Encoder e(200);
    std::vector<Bytes> out;
    for (std::uint16_t i = 0; i < 250; ++i) {
      auto p = e.fec.push(static_cast<std::uint16_t>(65500 + i), rtp_packet(65500 + i, 7, i == 249, 60));
      out.insert(out.end(), p.begin(), p.end());
    }
    // The marker on the last packet flushes 200 + 50 packets; at 0.2 that is 40 and 10 parity
    // frames, so out[40] is the first one of the second chunk.
    ASSERT_EQ(out.size(), 40u + 10u);
    EXPECT_EQ(header_of(out[0]).k, 200);
    EXPECT_EQ(header_of(out[0]).first_seq, 65500);
    EXPECT_EQ(header_of(out[40]).k, 50);
    EXPECT_EQ(header_of(out[40]).first_seq, static_cast<std::uint16_t>(65500 + 200));  // wraps
  }
  {
    SCOPED_TRACE("a gap discards the packets before it");
    Encoder e(500);
    e.fec.push(1, rtp_packet(1, 3, false, 40));
    e.fec.push(2, rtp_packet(2, 3, false, 40));
    // Sequence number 3 is missing. The header describes a group by first_seq and k alone, so its
    // packets must be consecutive and the group starts again at 4.
    e.fec.push(4, rtp_packet(4, 3, false, 40));
    EXPECT_EQ(e.fec.group_size(), 1u);
    const auto parity = e.fec.push(5, rtp_packet(5, 3, true, 40));
    ASSERT_FALSE(parity.empty());
    EXPECT_EQ(header_of(parity[0]).first_seq, 4);
    EXPECT_EQ(header_of(parity[0]).k, 2);
  }
  {
    SCOPED_TRACE("a 1501-byte packet discards the group and is not added");
    Encoder e(500);
    e.fec.push(1, rtp_packet(1, 3, false, 40));
    EXPECT_TRUE(e.fec.push(2, rtp_packet(2, 3, false, 1501)).empty());
    EXPECT_EQ(e.fec.group_size(), 0u);
    e.fec.push(3, rtp_packet(3, 3, false, 1500));
    EXPECT_EQ(e.fec.group_size(), 1u);  // the next one follows on
  }
  {
    SCOPED_TRACE("an 11-byte packet is not grouped either");
    Encoder e(500);
    // One byte short of the 12-byte RTP header.
    EXPECT_TRUE(e.fec.push(1, Bytes(11, 0)).empty());
    EXPECT_EQ(e.fec.group_size(), 0u);
  }
  {
    SCOPED_TRACE("a new timestamp without a marker flushes the frame before");
    Encoder e(500);
    e.fec.push(1, rtp_packet(1, 3, false, 40));
    e.fec.push(2, rtp_packet(2, 3, false, 40));
    // The parity returned here covers packets 1 and 2; packet 3 opens the next group.
    const auto parity = e.fec.push(3, rtp_packet(3, 4, false, 40));
    ASSERT_EQ(parity.size(), 1u);
    EXPECT_EQ(header_of(parity[0]).k, 2);
    EXPECT_EQ(e.fec.group_size(), 1u);
  }
  {
    SCOPED_TRACE("parity off: nothing grouped, nothing made");
    Encoder e(0);
    EXPECT_TRUE(e.fec.push(1, rtp_packet(1, 3, true, 40)).empty());
    EXPECT_EQ(e.fec.group_size(), 0u);
  }
}

TEST(FecEncoder, RatioFollowsTheSharedSetting) {
  Encoder e(200);
  EXPECT_FLOAT_EQ(e.fec.ratio(), 0.2f);
  e.setting->store(300);
  e.fec.follow_setting();
  EXPECT_FLOAT_EQ(e.fec.ratio(), 0.3f);
  e.setting->store(0);
  // No follow_setting this time: push itself picks up the new share.
  e.fec.push(1, rtp_packet(1, 3, true, 40));
  EXPECT_EQ(e.fec.ratio(), 0.0f);
}

TEST(FecEncoder, GroupStorageShrinksAfterAHugeFrame) {
  Encoder e(100);
  // Without a marker and with one timestamp nothing is flushed on the way, so the group grows past
  // the 200 packets of a chunk; it is cut into 200, 200 and 1 only at the flush.
  for (std::uint16_t i = 0; i < 401; ++i) e.fec.push(i, rtp_packet(i, 3, false, 20));
  EXPECT_EQ(e.fec.group_storage(), 401u);
  std::vector<Bytes> out;
  e.fec.flush(out);
  EXPECT_EQ(e.fec.group_storage(), 200u);
  EXPECT_EQ(out.size(), 20u + 20u + 1u);
}

TEST(FecEncoder, TheReceiverRebuildsFromTheEncodersParity) {
  Encoder e(200);
  MediaReceiver rx;
  std::vector<Bytes> packets, parity;
  for (std::uint16_t i = 0; i < 10; ++i) {
    packets.push_back(rtp_packet(40 + i, 1, i == 9, 300 + i));
    auto p = e.fec.push(40 + i, packets.back());
    parity.insert(parity.end(), p.begin(), p.end());
  }
  for (std::uint16_t i = 0; i < 10; ++i)
    if (i != 3 && i != 7) rx.store(40 + i, packets[i]);
  ASSERT_EQ(parity.size(), 2u);
  // Eight stored packets and one parity shard make nine of the ten shards needed; the second
  // parity shard completes them.
  EXPECT_TRUE(rx.on_parity(MediaFrameType::RsParity, ByteView(parity[0]).subspan(1)).packets.empty());
  const auto got = rx.on_parity(MediaFrameType::RsParity, ByteView(parity[1]).subspan(1));
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_EQ(got.packets[0].seq, 43);
  EXPECT_EQ(*got.packets[0].packet, packets[3]);
  EXPECT_EQ(got.packets[1].seq, 47);
  EXPECT_EQ(*got.packets[1].packet, packets[7]);
  EXPECT_FLOAT_EQ(got.share, 0.2f);
}

}  // namespace
}  // namespace kestrune::core::service::media
