/*
 * Describes packets with Rtp, turns them into bytes and checks what parse_rtp_header reads back. A
 * packet whose fixed header is complete still parses when no payload can be reached, and then only
 * its payload offset is empty. One byte less than the fixed header gives no result at all.
 */
#include "kestrune-render/stream/rtp_header.hpp"

#include <gtest/gtest.h>

#include "support/rtp_packets.hpp"

namespace kestrune::render::stream {
namespace {

using testing::Rtp;

TEST(RtpHeader, FixedFieldsAndWhereThePayloadStarts) {
  struct Case {
    Rtp rtp;
    // 12 for the bare header, 12 + 2 × 4 = 20 with two CSRC entries, 12 + 4 + 4 = 20 with a
    // one-word extension.
    std::optional<std::size_t> payload_offset;
  } cases[] = {
      {Rtp{.seq = 0xBEEF, .ts = 0x01020304, .ssrc = 0xA0B0C0D0, .marker = true, .payload = {1}}, 12},
      {Rtp{.seq = 1, .payload = {1}, .csrc = 2}, 20},
      // Extension of one word after its 4-byte header.
      {Rtp{.seq = 1, .payload = {1}, .extension = {0xBE, 0xDE, 0, 1, 9, 9, 9, 9}}, 20},
      {Rtp{.seq = 1}, std::nullopt},                                  // header only
      {Rtp{.seq = 1, .extension = {0xBE, 0xDE}}, std::nullopt},       // extension header cut short
      {Rtp{.seq = 1, .extension = {0xBE, 0xDE, 0, 2, 9, 9, 9, 9}}, std::nullopt},  // runs past the end
  };
  for (const auto& c : cases) {
    const Bytes packet = c.rtp.bytes();
    const auto h = parse_rtp_header(packet);
    // ASSERT, because the checks below dereference h.
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sequence, c.rtp.seq);
    EXPECT_EQ(h->timestamp, c.rtp.ts);
    EXPECT_EQ(h->ssrc, c.rtp.ssrc);
    EXPECT_EQ(h->marker, c.rtp.marker);
    EXPECT_EQ(h->payload_type, 96);
    EXPECT_EQ(h->payload_offset, c.payload_offset);
  }
}

TEST(RtpHeader, ShorterThanTheFixedHeaderIsNone) {
  const Bytes packet = Rtp{.seq = 1}.bytes();
  EXPECT_FALSE(parse_rtp_header(ByteView(packet).first(kRtpFixedHeaderBytes - 1)));
}

}  // namespace
}  // namespace kestrune::render::stream
