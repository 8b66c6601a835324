// ffmpeg as an independent sender: its RTP, received and assembled by us,
// must give back exactly the elementary stream it wrote alongside.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "kestrune-render/stream/receiver.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"

namespace kestrune::render::stream {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::shell_quote;

// The number given to -frames:v and the number of units the consumer waits for, so one change
// moves both. At 30 frames per second, paced by -re, sending lasts about half a second.
constexpr int kFrames = 15;

// Every NAL unit of an Annex B stream behind a four-byte start code, the
// form the assembler hands to the decoder.
Bytes with_long_start_codes(const std::string& s) {
  std::vector<std::size_t> codes;
  // Written as i + 2 < size so that input shorter than three bytes gives no index below zero. A
  // four-byte start code is matched at its last three bytes, which leaves its first zero at the
  // end of the unit before.
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) codes.push_back(i);
  }
  Bytes out;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    std::size_t begin = codes[k] + 3;
    // A unit runs to the next start code, less trailing zeros. In 00 00 00 01 65 88 00 00 00 01 41
    // the codes are found at 1 and 7, so the first unit spans 4 to 7 and is trimmed to 65 88. A
    // NAL unit cannot itself end in a zero byte, so the trim loses no payload.
    std::size_t end = k + 1 < codes.size() ? codes[k + 1] : s.size();
    while (end > begin && s[end - 1] == 0) --end;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

struct CodecCase {
  VideoCodec codec;
  const char* encoder;
  const char* format;
};

class FfmpegSource : public ::testing::TestWithParam<CodecCase> {};

TEST_P(FfmpegSource, AssembledUnitsEqualTheElementaryStream) {
  if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const CodecCase c = GetParam();
  const std::string dir = testing::scratch_dir(std::string("ffmpeg-source-") + c.format);

  std::mutex diag_mu;
  std::string diag;
  auto queue = std::make_shared<AccessUnitQueue>([&](std::string_view l) {
    std::scoped_lock lock(diag_mu);
    diag += l;
  });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::uint16_t> bound;
  ReceiverDeps deps;
  deps.on_bound = [&](const platform::IpEndpoint& local) { bound.set_value(local.port); };
  // Chosen and checked before the thread starts, because a failed ASSERT returns at once and a
  // std::thread destroyed while joinable ends the process.
  const std::uint16_t port = testing::free_rtp_port();
  ASSERT_NE(port, 0);
  std::thread receiver([&] { run_receiver(port, c.codec, queue, stop, deps); });
  auto port_future = bound.get_future();
  // The thread has to be stopped and joined before FAIL returns, for the same reason.
  if (port_future.wait_for(5s) != std::future_status::ready) {
    stop->store(true);
    receiver.join();
    FAIL() << "receiver did not bind";
  }

  // The consumer empties the queue as the viewer's main loop does, and says
  // when every frame has come.
  std::mutex got_mu;
  std::condition_variable got_all;
  std::vector<AccessUnit> got;
  std::atomic<bool> sending{true};
  std::thread consumer([&] {
    while (sending) {
      auto taken = queue->take_all();
      if (!taken.entries.empty()) {
        std::scoped_lock lock(got_mu);
        for (auto& e : taken.entries) got.push_back(std::move(e.unit));
        if (got.size() >= static_cast<std::size_t>(kFrames)) got_all.notify_all();
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  const std::string es = dir + "/stream." + c.format;
  // The tee muxer sends one encoding to both outputs, so the file and the RTP carry the same bytes
  // and the comparison does not depend on the encoder giving equal results twice.
  const int rc = testing::run_shell(
      "timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -re -f lavfi -i testsrc=size=320x240:rate=30 "
      "-frames:v " +
      std::to_string(kFrames) + " -pix_fmt yuv420p -bf 0 -c:v " + c.encoder + " -map 0:v -f tee " +
      shell_quote("[f=rtp]rtp://127.0.0.1:" + std::to_string(port) + "|[f=" + c.format + "]" + es) + " 2>" +
      shell_quote(dir + "/ffmpeg.log"));
  {
    // The last datagrams may still be in the socket when ffmpeg ends.
    std::unique_lock lock(got_mu);
    // A failed ffmpeg ends the wait at once. A timeout is not checked here; it shows up as a short
    // count below.
    got_all.wait_for(lock, 20s, [&] { return rc != 0 || got.size() >= static_cast<std::size_t>(kFrames); });
  }
  // The consumer goes first, so that this thread alone owns `got` when it drains what arrived
  // after the last poll. The receiver is joined next, which lets `diag` be read without its lock.
  sending = false;
  consumer.join();
  for (auto& e : queue->take_all().entries) got.push_back(std::move(e.unit));
  stop->store(true);
  receiver.join();
  ASSERT_EQ(rc, 0) << read_file(dir + "/ffmpeg.log");

  Bytes joined;
  for (const auto& u : got) joined.insert(joined.end(), u.data.begin(), u.data.end());
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kFrames)) << diag;
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.front().key);
  // Compared as a bool so that a mismatch prints two sizes and not two whole streams.
  EXPECT_TRUE(joined == with_long_start_codes(read_file(es)))
      << "assembled " << joined.size() << " bytes, stream " << with_long_start_codes(read_file(es)).size();
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegSource,
                         ::testing::Values(CodecCase{VideoCodec::H264, "libx264", "h264"},
                                           CodecCase{VideoCodec::Hevc, "libx265", "hevc"}),
                         [](const auto& info) { return std::string(info.param.format); });

}  // namespace
}  // namespace kestrune::render::stream
