#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "kestrune-render/stream/receiver.hpp"
#include "support/rtp_packets.hpp"

namespace kestrune::render::stream {
namespace {

using namespace std::chrono_literals;
using testing::Rtp;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  DiagnosticSink sink() {
    return [this](std::string_view l) {
      std::scoped_lock lock(mu);
      lines.emplace_back(l);
    };
  }
};

std::string line(std::string_view format, auto&&... args) {
  return diag_line(fmt::format(fmt::runtime(format), args...));
}

TEST(Receiver, PortHeldByAnotherSocketRetriesEightTimes) {
  auto holder = platform::open_udp(platform::IpFamily::V4);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->bind({platform::IpAddress::loopback_v4(), 0}).ok());
  const std::uint16_t port = (*holder)->local_endpoint()->port;

  Lines out;
  std::vector<std::chrono::milliseconds> pauses;
  ReceiverDeps deps;
  deps.diag = out.sink();
  deps.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  run_receiver(port, VideoCodec::H264, std::make_shared<AccessUnitQueue>(), std::make_shared<std::atomic<bool>>(false),
               deps);

  ASSERT_EQ(out.lines.size(), 9u);
  for (int attempt = 0; attempt < 8; ++attempt) {
    EXPECT_EQ(out.lines[attempt], line(kBindBusy, "127.0.0.1", port, attempt));
  }
  EXPECT_EQ(out.lines[8], line(kBindStillBusy, "127.0.0.1", port, "Address already in use (os error 98)"));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(7, 100ms));
}

TEST(Receiver, OtherBindFailureIsReportedOnce) {
  Lines out;
  ReceiverDeps deps;
  deps.diag = out.sink();
  deps.bind_address = platform::IpAddress::v4(192, 0, 2, 1);  // not an address of this machine
  run_receiver(5004, VideoCodec::H264, std::make_shared<AccessUnitQueue>(), std::make_shared<std::atomic<bool>>(false),
               deps);
  ASSERT_EQ(out.lines.size(), 1u);
  const std::string head = line(kBindFailed, "192.0.2.1", 5004, "");
  EXPECT_EQ(out.lines[0].rfind(head.substr(0, head.size() - 1), 0), 0u) << out.lines[0];
}

TEST(Receiver, StopBeforeBindEndsQuietly) {
  Lines out;
  ReceiverDeps deps;
  deps.diag = out.sink();
  run_receiver(0, VideoCodec::H264, std::make_shared<AccessUnitQueue>(), std::make_shared<std::atomic<bool>>(true),
               deps);
  EXPECT_TRUE(out.lines.empty());
}

TEST(Receiver, ReordersAssemblesAndReleasesALossOnReadTimeouts) {
  Lines out;
  auto queue = std::make_shared<AccessUnitQueue>(out.sink());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::uint16_t> bound;
  ReceiverDeps deps;
  deps.diag = out.sink();
  deps.env = [](std::string_view) -> std::optional<std::string> { return "30000"; };  // 30 ms
  deps.on_bound = [&](const platform::IpEndpoint& local) { bound.set_value(local.port); };
  std::thread receiver([&] { run_receiver(0, VideoCodec::H264, queue, stop, deps); });
  auto port_future = bound.get_future();
  ASSERT_EQ(port_future.wait_for(5s), std::future_status::ready);
  const platform::IpEndpoint to{platform::IpAddress::loopback_v4(), port_future.get()};

  auto sender = platform::open_udp(platform::IpFamily::V4);
  ASSERT_TRUE(sender.ok());
  const Bytes idr = {0x65, 1, 2, 3};
  const Bytes slice = {0x41, 4, 5};
  // Unit 1 in packets 1-3 sent as 1, 3, 2; unit 2 is packet 4; packet 5 lost; unit 3 is packet 6 (key).
  for (std::uint16_t seq : {1, 3, 2, 4, 6}) {
    Rtp p{seq, 100u * (seq == 3 || seq == 2 || seq == 1 ? 1 : seq), 9, seq == 3 || seq == 4 || seq == 6};
    p.payload = seq == 6 ? idr : (seq == 1 ? idr : slice);
    ASSERT_TRUE((*sender)->send_to(p.bytes(), to).ok());
  }
  std::vector<AccessUnit> got;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : queue->take_all().entries) got.push_back(std::move(e.unit));
    std::this_thread::sleep_for(5ms);
  }
  stop->store(true);
  receiver.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, testing::cat({testing::sc(idr), testing::sc(slice), testing::sc(slice)}));
  EXPECT_EQ(got[1].data, testing::sc(slice));
  EXPECT_EQ(got[2].data, testing::sc(idr));
  EXPECT_EQ(got[2].rtp_timestamp, 600u);
  EXPECT_TRUE(out.lines.empty());
}

}  // namespace
}  // namespace kestrune::render::stream
