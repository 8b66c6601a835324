// Our sender against our own receiver over 127.0.0.1: every access unit comes
// out byte for byte, for all three codecs.

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "kestrune-capture/rtp/destination.hpp"
#include "kestrune-capture/rtp/sender.hpp"
#include "kestrune-render/stream/receiver.hpp"

namespace kestrune::capture::rtp {
namespace {

using namespace std::chrono_literals;
namespace stream = render::stream;

// Random bytes without zeros, so no start code or trailing zero can appear.
Bytes body(std::mt19937& rng, std::size_t n) {
  // The distribution draws int because the standard does not allow it a byte-sized type.
  std::uniform_int_distribution<int> byte(1, 255);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
  return b;
}

void put_nal(Bytes& au, Bytes header, const Bytes& rest) {
  au.insert(au.end(), {0, 0, 0, 1});
  au.insert(au.end(), header.begin(), header.end());
  au.insert(au.end(), rest.begin(), rest.end());
}

void put_obu(Bytes& tu, std::uint8_t header, const Bytes& payload) {
  // 0x02 is the OBU's has_size_field bit, which the size written next requires.
  tu.push_back(header | 0x02);
  std::size_t n = payload.size();
  // LEB128, low seven bits first, with 0x80 set while more follow: 9000 is written 0xA8 0x46. The
  // do-while still writes one 0 byte for an empty payload, as the temporal delimiter needs.
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    tu.push_back(n ? (b | 0x80) : b);
  } while (n);
  tu.insert(tu.end(), payload.begin(), payload.end());
}

std::vector<Bytes> make_units(VideoCodec codec, int count) {
  // A fixed seed per codec gives the same units on each run.
  std::mt19937 rng(static_cast<unsigned>(codec) + 77);
  std::uniform_int_distribution<std::size_t> size(10, 6000);
  std::vector<Bytes> units;
  for (int i = 0; i < count; ++i) {
    Bytes au;
    // Key units come first and in the middle, 0 and 15 of 30. The test repeats this rule to check
    // the receiver's key flag, so change both together.
    const bool key = i == 0 || i == count / 2;
    switch (codec) {
      case VideoCodec::H264:
        if (key) {
          put_nal(au, {0x67}, body(rng, 12));
          put_nal(au, {0x68}, body(rng, 4));
          // 9000 bytes are more than one packet holds, so a key unit also exercises fragments.
          put_nal(au, {0x65}, body(rng, 9000));
        } else {
          put_nal(au, {0x41}, body(rng, size(rng)));
        }
        break;
      case VideoCodec::Hevc:
        if (key) {
          put_nal(au, {0x40, 0x01}, body(rng, 20));
          put_nal(au, {0x42, 0x01}, body(rng, 30));
          put_nal(au, {0x44, 0x01}, body(rng, 6));
          put_nal(au, {0x26, 0x01}, body(rng, 9000));
        } else {
          put_nal(au, {0x02, 0x01}, body(rng, size(rng)));
        }
        break;
      case VideoCodec::Av1:
        put_obu(au, 0x12, {});  // temporal delimiter
        if (key) put_obu(au, 0x0A, body(rng, 11));
        put_obu(au, 0x32, body(rng, key ? 9000 : size(rng)));
        break;
    }
    units.push_back(std::move(au));
  }
  return units;
}

class RoundTrip : public ::testing::TestWithParam<VideoCodec> {};

TEST_P(RoundTrip, AccessUnitsArriveByteForByte) {
  const VideoCodec codec = GetParam();
  const auto units = make_units(codec, 30);

  std::vector<std::string> diag;
  auto queue = std::make_shared<stream::AccessUnitQueue>([&](std::string_view l) { diag.emplace_back(l); });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::uint16_t> bound;
  stream::ReceiverDeps deps;
  // Port 0 lets the system choose, and this callback hands the bound port to the test thread;
  // nothing is sent before it is known.
  deps.on_bound = [&](const platform::IpEndpoint& local) { bound.set_value(local.port); };
  std::thread receiver([&] {
    stream::run_receiver(0, codec, queue, stop, deps);
  });
  auto port_future = bound.get_future();
  ASSERT_EQ(port_future.wait_for(5s), std::future_status::ready);
  const std::uint16_t port = port_future.get();

  // One unit at a time, each taken off the queue before the next goes out,
  // so no backlog rule on either side can drop anything under load.
  std::vector<stream::AccessUnit> got;
  {
    auto sender = RtpSender::spawn(*resolve_dest("127.0.0.1:" + std::to_string(port)), codec, 240,
                                   std::make_shared<BitrateCell>(50000));
    // Non-fatal, so that a failed spawn still reaches the stop and join below.
    EXPECT_TRUE(sender.ok());
    std::uint32_t ts = 1000;
    for (std::size_t i = 0; i < units.size() && sender.ok(); ++i) {
      sender->send(units[i], ts);
      // 375 ticks are one frame at 240 fps on RTP's 90 kHz video clock.
      ts += 375;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (got.size() <= i && std::chrono::steady_clock::now() < deadline) {
        for (auto& e : queue->take_all().entries) got.push_back(std::move(e.unit));
        std::this_thread::sleep_for(1ms);
      }
      // A unit that misses its five seconds ends the run, so later ones don't wait as long in
      // turn; the size check after the join then fails.
      if (got.size() <= i) break;
    }
  }
  stop->store(true);
  // The join has to come before diag is read, as the receiver's side may append to it, and before
  // the locals captured by reference go away.
  receiver.join();

  ASSERT_EQ(got.size(), units.size());
  std::uint32_t ts = 1000;
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(got[i].data, units[i]) << "unit " << i;
    EXPECT_EQ(got[i].rtp_timestamp, ts) << "unit " << i;
    EXPECT_EQ(got[i].key, i == 0 || i == units.size() / 2) << "unit " << i;
    ts += 375;
  }
  EXPECT_TRUE(diag.empty());
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip, ::testing::Values(VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1));

}  // namespace
}  // namespace kestrune::capture::rtp
