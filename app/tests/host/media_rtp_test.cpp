/*
 * Pins the rules for RTP media at the intake with tables of input and expected result. One group
 * of checks decides which datagrams are valid and how a parity rate becomes a group size; these
 * are plain calls without state. The other feeds sequence numbers, sizes and times to a throughput
 * window, whose counts build up from call to call until a record is logged and they start again.
 * Times are passed in, so no test waits for a real clock.
 */
#include "app/host/media_rtp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/byte_order.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::host {
namespace {

namespace log = core::log;

// A version 2 datagram: `first` byte, payload type, sequence 1, then `body`.
Bytes rtp_with(std::uint8_t first, std::uint8_t type, Bytes body) {
  // Bytes 2 and 3 hold the sequence number and the last eight stay zero, which makes exactly the
  // 12-byte fixed RTP header.
  Bytes out = {first, type, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(MediaRtpTest, ValidityRules) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::uint8_t type;
    bool valid;
  };
  // The last byte of a padded datagram gives the padding's length, itself included. With the body
  // 1, 2, 2 two bytes go and one is left; with 1, 2 nothing is left, so it is refused.
  const std::vector<Case> cases = {
      {"a good video datagram", rtp_with(0x80, 96, {1}), 96, true},
      {"the marker bit is not the type", rtp_with(0x80, 96 | 0x80, {1, 2}), 96, true},
      {"a good audio datagram", rtp_with(0x80, 97, {1}), 97, true},
      {"12 bytes: no payload", rtp_with(0x80, 96, {}), 96, false},
      {"payload type 97 on the video port", rtp_with(0x80, 97, {1}), 96, false},
      {"version 1", rtp_with(0x40, 96, {1}), 96, false},
      {"version 3", rtp_with(0xC0, 96, {1}), 96, false},
      {"one CSRC and a payload", rtp_with(0x81, 96, {0, 0, 0, 0, 9}), 96, true},
      {"one CSRC and nothing after it", rtp_with(0x81, 96, {0, 0, 0, 0}), 96, false},
      {"padding length 0", rtp_with(0xA0, 96, {1, 2, 0}), 96, false},
      {"padding longer than the datagram", rtp_with(0xA0, 96, {1, 2, 200}), 96, false},
      {"padding leaves a payload", rtp_with(0xA0, 96, {1, 2, 2}), 96, true},
      {"padding eats the payload", rtp_with(0xA0, 96, {1, 2}), 96, false},
      {"extension with one word and a payload", rtp_with(0x90, 96, {0xBE, 0xDE, 0, 1, 0, 0, 0, 0, 7}), 96, true},
      {"extension length past the end", rtp_with(0x90, 96, {0xBE, 0xDE, 0, 9, 0, 0, 0, 0, 7}), 96, false},
      {"extension header cut short", rtp_with(0x90, 96, {0xBE, 0xDE, 0}), 96, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_rtp(c.datagram, c.type), c.valid);
  }
}

TEST(MediaRtpTest, GroupSizeForRate) {
  // The size is 1000 divided by the rate, rounded down and held between 5 and 32: 150 gives 6, 300
  // would give 3 and is raised to 5, 20 would give 50 and is cut to 32. Rate 0 means no groups.
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> cases = {
      {200, 5}, {100, 10}, {20, 32}, {300, 5}, {0, 0}, {1, 32}, {1000, 5}, {65535, 5}, {150, 6}};
  for (const auto& [permille, size] : cases) {
    SCOPED_TRACE(permille);
    EXPECT_EQ(xor_group_size(permille), size);
  }
}

TEST(MediaRtpTest, GapsCountOnlyForwardJumps) {
  const auto t0 = ThroughputWindow::Clock::time_point{};
  struct Case {
    const char* name;
    std::vector<std::uint16_t> seqs;
    std::uint64_t gaps;
  };
  // 14 after 11 skips two numbers; 1 after 65534 also skips two, 65535 and 0.
  const std::vector<Case> cases = {
      {"10, 11, 14", {10, 11, 14}, 2},
      {"the wrap is no gap", {65535, 0}, 0},
      {"a late packet neither counts nor moves back", {21, 20, 22}, 0},
      {"a repeat is no gap", {5, 5, 6}, 0},
      {"the first number counts nothing", {1000}, 0},
      {"a gap across the wrap", {65534, 1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThroughputWindow window(t0);
    for (const auto s : c.seqs) window.account(s, 100, t0);
    EXPECT_EQ(window.gaps(), c.gaps);
    EXPECT_EQ(window.packets(), c.seqs.size());
  }
}

TEST(MediaRtpTest, LogsOncePerWholeSecond) {
  using namespace std::chrono_literals;
  log::CaptureSink cap;
  const auto t0 = ThroughputWindow::Clock::time_point{} + 5s;
  ThroughputWindow window(t0);
  // Two datagrams of 625,000 bytes are 10,000,000 bits, so one second gives 10000 kbps; 13 after
  // 10 adds the two gaps.
  window.account(10, 625'000, t0 + 10ms);
  window.account(13, 625'000, t0 + 999ms);
  EXPECT_EQ(cap.count(log::Level::Info, kMediaHandlersTarget, kForwarderThroughputMessage), 0u);
  // The datagram that completes the second is still counted in the record, hence 3 packets.
  window.account(14, 0, t0 + 1000ms);
  const auto record = cap.find(log::Level::Info, kMediaHandlersTarget, kForwarderThroughputMessage);
  ASSERT_TRUE(record) << cap.dump();
  EXPECT_EQ(record->field("kbps"), "10000");
  EXPECT_EQ(record->field("pkts"), "3");
  EXPECT_EQ(record->field("gaps_before_intake"), "2");
  // The window restarted: the next record needs another whole second.
  EXPECT_EQ(window.packets(), 0u);
  // The new window began at 1000 ms, so 1999 ms is one millisecond short.
  window.account(15, 100, t0 + 1999ms);
  EXPECT_EQ(cap.count(log::Level::Info, kMediaHandlersTarget, kForwarderThroughputMessage), 1u);
  window.account(16, 100, t0 + 2000ms);
  EXPECT_EQ(cap.count(log::Level::Info, kMediaHandlersTarget, kForwarderThroughputMessage), 2u);
}

}  // namespace
}  // namespace kestrune::app::host
