/*
 * Exercises the local road of media packets: start_video_intake opens one loopback UDP port for
 * video and one for audio, and forwards accepted datagrams to a MediaSink behind a leading kind
 * byte. IntakeRig supplies the runtime, the sink, the cell for retransmission requests and the
 * task list, and stops the forwarders when a test ends. Forwarding happens on other threads, so
 * the tests send real datagrams and poll the recording sink with a time limit.
 */
#include "app/host/video_intake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/byte_order.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::host {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Byte 0 is 0x80 for RTP version 2 without padding, extension or CSRC entries, byte 1 carries the
// payload type, and bytes 2 and 3 the sequence number in big-endian order. The size must be at
// least 4, because these bytes are written without a check.
Bytes rtp(std::uint16_t seq, std::size_t size, std::uint8_t pt = kVideoPayloadType) {
  Bytes d(size, 0x42);
  d[0] = 0x80;
  d[1] = pt;
  store_be<std::uint16_t>(d.data() + 2, seq);
  return d;
}

// The runtime's threads call send while the test thread reads, hence the mutex. sent() returns a
// copy, so a test can look through the packets while more arrive.
class RecordingSink final : public MediaSink {
 public:
  asio::awaitable<bool> send(Bytes packet) override {
    std::scoped_lock lock(mu_);
    sent_.push_back(std::move(packet));
    co_return true;
  }
  std::vector<Bytes> sent() const {
    std::scoped_lock lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> sent_;
};

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more check after the deadline catches a condition that became true during the last sleep.
  return done();
}

// Failing to open the probe socket also gives false, the same answer as a port already in use.
bool can_bind(platform::IpAddress at, std::uint16_t port) {
  auto s = platform::open_udp(platform::IpFamily::V4);
  if (!s) return false;
  return static_cast<bool>(s.value()->bind({at, port}));
}

// A failed ASSERT leaves just this helper: the test is marked as failed, but the caller carries
// on.
void send_to(std::uint16_t port, ByteView datagram) {
  auto s = platform::open_udp(platform::IpFamily::V4);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s.value()->send_to(datagram, {platform::IpAddress::loopback_v4(), port}));
}

TEST(BindLoopbackUdpTest, BindsLoopbackOnlyOnASystemPort) {
  auto a = handlers::bind_loopback_udp(kIntakeSocketBufferBytes, true, kIntakeSocketBufferBytes);
  auto b = handlers::bind_loopback_udp(kIntakeSocketBufferBytes, true, kIntakeSocketBufferBytes);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.value().port, 0);
  EXPECT_NE(a.value().port, b.value().port);
  auto at = a.value().socket->local_endpoint();
  ASSERT_TRUE(at);
  EXPECT_EQ(at.value().address, platform::IpAddress::loopback_v4());
  EXPECT_EQ(at.value().port, a.value().port);
  // Not a wildcard bind: another loopback address may take the same port,
  // 127.0.0.1 may not.
  EXPECT_FALSE(can_bind(platform::IpAddress::loopback_v4(), a.value().port));
  EXPECT_TRUE(can_bind(platform::IpAddress::v4(127, 0, 0, 2), a.value().port));
}

// The runtime is declared first and so destroyed last, after the parts that hold its executor and
// the task handles.
struct IntakeRig {
  core::runtime::Runtime rt{2, 1};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  VideoIntakeParts parts;
  IntakeRig() {
    parts.executor = core::runtime::executor(rt);
    parts.sink = sink;
    parts.media_nack_sender = std::make_shared<MediaNackCell>();
    parts.stream_tasks = std::make_shared<TaskList>();
  }
  ~IntakeRig() {
    // Abort is a request, so the destructor waits up to 2 s for the tasks to finish. This happens
    // in its body, while the runtime still exists. Tasks that a test took out of the list are no
    // longer in stream_tasks and must be put in kept to be stopped here.
    auto tasks = parts.stream_tasks->take_all();
    for (auto& t : kept) tasks.push_back(t);
    for (auto& t : tasks) t.abort();
    (void)within(2s, [&] {
      for (auto& t : tasks)
        if (!t.finished()) return false;
      return true;
    });
  }
  std::vector<TaskHandle> kept;
};

TEST(VideoIntakeTest, CarriesDatagramsWholeAndDropsCutOnes) {
  IntakeRig rig;
  auto ports = handlers::start_video_intake(rig.parts);
  ASSERT_TRUE(ports);
  EXPECT_NE(ports->video, ports->audio);
  EXPECT_EQ(rig.parts.stream_tasks->size(), 2u);
  EXPECT_TRUE(rig.parts.media_nack_sender->get().has_value());

  // One byte decides: the 2049-byte datagram is dropped, while the 2048-byte one must arrive
  // whole.
  send_to(ports->video, rtp(1, 2049));
  send_to(ports->video, rtp(2, 2048));
  send_to(ports->audio, rtp(3, 300, kVideoPayloadType));  // wrong payload type for audio
  send_to(ports->audio, rtp(4, 300, kAudioPayloadType));
  ASSERT_TRUE(within(5s, [&] { return rig.sink->sent().size() >= 2; }));
  // Gives a wrongly forwarded third packet a moment to show up before the exact count is checked.
  std::this_thread::sleep_for(20ms);
  const auto sent = rig.sink->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The two ports have separate forwarders, so arrival order is open and the kind byte tells the
  // packets apart: 1 for video, 2 for audio. The expected video size of 2049 is the kind byte plus
  // the 2048 bytes of sequence 2, not the dropped datagram.
  const Bytes* video = sent[0][0] == 1 ? &sent[0] : &sent[1];
  const Bytes* audio = sent[0][0] == 1 ? &sent[1] : &sent[0];
  ASSERT_EQ((*video)[0], 1);
  EXPECT_EQ(video->size(), 2049u);
  EXPECT_EQ(Bytes(video->begin() + 1, video->end()), rtp(2, 2048));
  ASSERT_EQ((*audio)[0], 2);
  EXPECT_EQ(Bytes(audio->begin() + 1, audio->end()), rtp(4, 300, kAudioPayloadType));
}

TEST(VideoIntakeTest, RetransmissionRequestsReachTheForwarder) {
  IntakeRig rig;
  auto ports = handlers::start_video_intake(rig.parts);
  ASSERT_TRUE(ports);
  send_to(ports->video, rtp(77, 500));
  ASSERT_TRUE(within(5s, [&] { return rig.sink->sent().size() >= 1; }));
  // The request goes out after the packet was seen in the sink, so the forwarder has already
  // handled sequence 77. The repeat must equal the first delivery byte for byte, kind byte
  // included.
  rig.parts.media_nack_sender->with([](std::optional<MediaNackSender>& s) {
    ASSERT_TRUE(s);
    (void)s->try_send({77});
  });
  ASSERT_TRUE(within(5s, [&] { return rig.sink->sent().size() >= 2; }));
  EXPECT_EQ(rig.sink->sent()[1], rig.sink->sent()[0]);
}

TEST(VideoIntakeTest, ASecondIntakeEndsTheFirstForwarderAndItsThread) {
  IntakeRig rig;
  auto first = handlers::start_video_intake(rig.parts);
  ASSERT_TRUE(first);
  // take_all empties the list without stopping anything, so the handles go into kept for the rig's
  // destructor. The checks below rely on the order: index 0 is the video forwarder, index 1 the
  // audio one.
  auto old_tasks = rig.parts.stream_tasks->take_all();
  ASSERT_EQ(old_tasks.size(), 2u);
  rig.kept = old_tasks;

  auto second = handlers::start_video_intake(rig.parts);
  ASSERT_TRUE(second);
  EXPECT_NE(second->video, first->video);
  // The old retransmission channel closed: the old video forwarder ends,
  // which ends the intake thread (at its next read time-out), which closes
  // the old port. The audio forwarder only ends when aborted.
  EXPECT_TRUE(within(5s, [&] { return old_tasks[0].finished(); }));
  EXPECT_TRUE(within(5s, [&] { return can_bind(platform::IpAddress::loopback_v4(), first->video); }));
  EXPECT_FALSE(old_tasks[1].finished());

  // The new road carries packets.
  send_to(second->video, rtp(9, 400));
  ASSERT_TRUE(within(5s, [&] { return rig.sink->sent().size() >= 1; }));
}

}  // namespace
}  // namespace kestrune::app::host
