// Frames and their deadlines on real Unix sockets, and on the simulated pipes
// where the clock has to be scripted.

#include <gtest/gtest.h>

#include <thread>
#include <variant>
#include <vector>

#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/pipe.hpp"
#include "support/child.hpp"

namespace kestrune::desktop_helper::pipe {
namespace {

using namespace std::chrono_literals;
using platform::PipeHandle;

// Sends frames into one end of a connected pipe pair and reads them at the other, checking sizes,
// contents and the error that each failure gives. A frame is a four-byte little-endian length
// followed by that many bytes of JSON; helpers build it by hand, so that partial and malformed
// frames can be sent without the real writer. RealFrames runs on Unix sockets and the system
// clock, with threads for what happens during a read. ScriptedFrames runs on simulated pipes and a
// manual clock, where deliveries and departures are queued for set times, so elapsed time can be
// compared with exact values.
constexpr std::string_view kName = "\\\\.\\pipe\\Kestrune.Desktop.Test";

// A connected pair: the serving instance and the client's connection.
struct Pair {
  Pipe server;
  // Resetting this pointer is how a test makes the peer leave.
  Pipe client;
};

// The instance has to exist before the client can connect, and one poll then takes the waiting
// client, so a single thread can play both ends. Two pipe systems are passed so that the simulated
// ends can belong to different processes.
Pair connect_pair(platform::PipeSystem& server_side, platform::PipeSystem& client_side) {
  auto server = create_instance(server_side, kName, true);
  EXPECT_TRUE(server.ok()) << server.error().to_string();
  auto client = client_side.connect(kName);
  EXPECT_TRUE(client.ok()) << client.error().to_string();
  auto connected = poll_connect(**server);
  EXPECT_TRUE(connected.ok() && connected.value());
  return Pair{std::move(server).value(), std::move(client).value()};
}

// A write may take fewer bytes than offered, so the rest is sent in further rounds. A failed
// ASSERT returns from this helper, not from the calling test.
void send_raw(PipeHandle& pipe, ByteView bytes) {
  while (!bytes.empty()) {
    auto n = pipe.write(bytes);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
    bytes = bytes.subspan(n.value());
  }
}

// Lowest byte first, whatever the byte order of the machine: 4097 is 0x1001 and gives 01 10 00 00.
Bytes length_of(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

Bytes frame_of(std::string_view payload) {
  Bytes f = length_of(static_cast<std::uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A request whose JSON is exactly `size` bytes.
std::string state_of_size(std::size_t size) {
  // The head is 21 bytes and the closing quote and brace are 2, so a size of 40 gets 17 letters of
  // padding. A size below 23 would wrap the unsigned subtraction. The tests rely on the reader
  // ignoring the extra "pad" member.
  const std::string head = R"({"op":"state","pad":")";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

class RealFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    pipes_ = platform::unix_pipes(dir_.path() / "svc");
    pair_ = connect_pair(*pipes_, *pipes_);
  }
  // Members are destroyed in reverse order: the pair closes first, then the pipe system goes, and
  // the folder holding the sockets last.
  testing::TempDir dir_;
  std::unique_ptr<platform::PipeSystem> pipes_;
  Pair pair_;
};

TEST_F(RealFrames, LengthsFromOneTo4096AndNothingElse) {
  // 4096 bytes is a frame.
  const std::string biggest = state_of_size(kMaxFrameBytes);
  // Nothing reads yet, so the pipe has to hold all 4100 bytes until the read below.
  send_raw(*pair_.client, frame_of(biggest));
  auto read = read_frame<Request>(*pair_.server, 5s);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read.value(), Request::State{});

  // 4097 and 0 are refused on the length alone: what follows stays unread.
  for (std::uint32_t bad : {std::uint32_t{kMaxFrameBytes + 1}, std::uint32_t{0}, std::uint32_t{0xFFFFFFFF}}) {
    Bytes bytes = length_of(bad);
    const std::string follow = "{\"op\":\"state\"}";
    bytes.insert(bytes.end(), follow.begin(), follow.end());
    send_raw(*pair_.client, bytes);
    auto r = read_frame<Request>(*pair_.server, 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (Error{ErrorKind::InvalidData, std::string(kInvalidFrameSize)})) << bad;
    auto left = pair_.server->wait_readable(0ns);
    ASSERT_TRUE(left.ok());
    // The reader has taken the four length bytes and stopped, so the 14 bytes of the following
    // text are all still there.
    EXPECT_EQ(left.value(), follow.size()) << bad;
    std::array<std::uint8_t, 64> sink{};
    // Drains those bytes, so that the next bad length starts where the reader expects a length.
    ASSERT_TRUE(pair_.server->read_available(std::span(sink).first(follow.size())).ok());
  }
}

TEST_F(RealFrames, TheWriterRefusesWhatDoesNotFitAndSendsNothing) {
  // The 5000 digits of the destination alone are more than the 4096 bytes a frame may hold.
  CaptureStart huge{1920, 1080, 60, 8000, "rtp://127.0.0.1:" + std::string(5000, '5'), "h264", 0, true, false,
                    false, true, "nvenc", false, false};
  EXPECT_EQ(write_frame(*pair_.client, Request{huge}).error(),
            (Error{ErrorKind::InvalidData, std::string(kInvalidFrameSize)}));
  // An empty payload would need the length 0, which the reader refuses, so the writer refuses it
  // as well.
  EXPECT_EQ(write_payload(*pair_.client, "").error(), (Error{ErrorKind::InvalidData, std::string(kInvalidFrameSize)}));
  // Not even the length may have gone out: the peer would take it for the start of the next frame.
  EXPECT_EQ(pair_.server->wait_readable(0ns).value(), 0u);

  // The pipe is as it was: the next frame goes through whole.
  ASSERT_TRUE(write_payload(*pair_.client, state_of_size(kMaxFrameBytes)).ok());
  auto r = read_frame<Request>(*pair_.server, 5s);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// A frame carries the message's own text and nothing else, also when the
// frame before it was long, short or refused.
TEST_F(RealFrames, AFrameCarriesTheMessagesOwnText) {
  CaptureStart huge{1920, 1080, 60, 8000, "rtp://127.0.0.1:" + std::string(20000, '5'), "h264", 0, true, false,
                    false, true, "nvenc", false, false};
  CaptureStart wide = huge;
  // With 3000 digits instead of 20000 the whole message stays within 4096 bytes, yet is far longer
  // than the state sent after it.
  wide.dest = "rtp://127.0.0.1:" + std::string(3000, '5');
  struct Case {
    const char* name;
    std::variant<Request, Reply> message;
    bool fits;
  };
  // The rows share one pipe and run in this order, so leftovers of a long or refused message would
  // show up in the short one behind it.
  const Case cases[] = {
      {"a pointer", Request{Request::Pointer{0.4321, 0.8765}}, true},
      {"a wide capture start", Request{wide}, true},
      {"a state after it", Request{Request::State{}}, true},
      {"a refused giant", Request{huge}, false},
      {"a key after it", Request{Request::Key{30, true}}, true},
      {"a reply", Reply{Reply::State{1, 2, 3, true}}, true},
      {"an error reply", Reply{Reply::Err{"quote \" and \u00e9"}}, true},
      {"the pointer again", Request{Request::Pointer{0.4321, 0.8765}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text comes from the message's own encode(), so the comparison is about the
    // framing and not about a fixed JSON string.
    const std::string text = std::visit([](const auto& m) { return m.encode(); }, c.message);
    const auto written = std::visit([&](const auto& m) { return write_frame(*pair_.client, m); }, c.message);
    ASSERT_EQ(written.ok(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(pair_.server->wait_readable(0ns).value(), 0u);
      continue;
    }
    const Bytes want = frame_of(text);
    std::vector<std::uint8_t> got(want.size());
    // Reads raw bytes, length included, past the frame reader. A frame that is too short fails
    // here after 5 s; one that is too long is caught by the check for bytes left over.
    ASSERT_TRUE(read_exact_until(*pair_.server, got, platform::system_clock().now() + 5s, nullptr).ok());
    EXPECT_EQ(got, want);
    EXPECT_EQ(pair_.server->wait_readable(0ns).value(), 0u) << "more than the message was sent";
  }
}

TEST_F(RealFrames, OnlyWhiteSpaceMayFollowTheMessage) {
  struct Case {
    std::string payload;
    bool ok;
  };
  for (const Case& c : {Case{"{\"r\":\"ok\"}\n", true}, Case{" {\"r\":\"ok\"}\r\n\t ", true},
                        Case{"{\"r\":\"ok\"}{\"r\":\"ok\"}", false}, Case{"{\"r\":\"ok\"}\n,", false}}) {
    // The length covers the trailing bytes too, so the framing is valid in each case and it is the
    // JSON parser that rejects a second value or a comma.
    send_raw(*pair_.server, frame_of(c.payload));
    auto r = read_frame<Reply>(*pair_.client, 5s);
    EXPECT_EQ(r.ok(), c.ok) << c.payload;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
      EXPECT_NE(r.error().message.find(core::json::msg::kTrailingCharacters), std::string::npos) << r.error().message;
    }
  }
}

TEST_F(RealFrames, HalfAFrameThenNothingTimesOut) {
  const Bytes whole = frame_of(state_of_size(40));
  // 24 of the 44 bytes: the length and the first 20 bytes of the payload.
  send_raw(*pair_.client, ByteView(whole).first(24));
  auto r = read_frame<Request>(*pair_.server, 50ms);
  EXPECT_EQ(r.error(), (Error{ErrorKind::TimedOut, std::string(kResponseTimedOut)}));
}

TEST_F(RealFrames, ThePeerLeavingEndsAWaitAtOnceAsABrokenPipe) {
  // Half a frame, then the client goes while the reader waits for the rest:
  // a closed peer must not pass for a slow one (the deadline is a minute off).
  const Bytes whole = frame_of(state_of_size(40));
  send_raw(*pair_.client, ByteView(whole).first(10));
  // The client may close before the read begins or during its wait; both orders must end in the
  // same error.
  std::thread closer([&] { pair_.client.reset(); });
  auto r = read_frame<Request>(*pair_.server, 60s);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::os(platform::OsError::from_code(platform::os_code::kBrokenPipe)));
  EXPECT_EQ(r.error().to_string(), "Broken pipe (os error 32)");
}

TEST_F(RealFrames, RaisingTheStopFlagEndsTheRead) {
  StopFlag stop{false};
  // No frame is sent, so the flag has to end this read long before its 60 s are over.
  std::thread raiser([&] { stop.store(true); });
  auto r = read_frame<Request>(*pair_.server, 60s, &stop);
  raiser.join();
  EXPECT_EQ(r.error(), (Error{ErrorKind::Interrupted, std::string(kWorkerStopped)}));
}

TEST_F(RealFrames, ReadsAcrossPiecesAndBothDirections) {
  // A frame written byte by byte, and replies the other way.
  const Bytes whole = frame_of(R"({"op":"pointer","x":0.25,"y":1})");
  // The length arrives in single bytes as well, so the reader has to assemble both parts from
  // short reads.
  std::thread writer([&] {
    for (std::uint8_t b : whole) send_raw(*pair_.client, ByteView(&b, 1));
  });
  auto r = read_frame<Request>(*pair_.server, 20s);
  // Joined before the first ASSERT: an early return with the thread still joinable would terminate
  // the program.
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The JSON integer 1 is accepted for y and reads as 1.0.
  EXPECT_EQ(r.value(), (Request::Pointer{0.25, 1.0}));
  ASSERT_TRUE(write_frame(*pair_.server, Reply{Reply::State{1, 2, 3, true}}).ok());
  auto back = read_frame<Reply>(*pair_.client, 20s);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), (Reply::State{1, 2, 3, true}));
}

// ---------------------------------------------------------------- scripted time

class ScriptedFrames : public ::testing::Test {
 protected:
  // The order of these members matters, since the later ones are built from those above them: the
  // namespace from the clock, the two processes from the namespace, the pair from both processes.
  platform::sim::ManualClock clock_;
  std::shared_ptr<platform::sim::PipeNamespace> ns_ = platform::sim::PipeNamespace::create(&clock_);
  std::unique_ptr<platform::PipeSystem> service_ = ns_->process(1);
  std::unique_ptr<platform::PipeSystem> app_ = ns_->process(2);
  Pair pair_ = connect_pair(*service_, *app_);
  const platform::MonoTime start_ = clock_.now();

  void deliver_at(std::chrono::milliseconds at, Bytes bytes) {
    // The write runs later, during the read's wait, so the bytes are moved into the closure
    // instead of being referenced.
    ns_->at(start_ + at, [this, bytes = std::move(bytes)] { send_raw(*pair_.client, bytes); });
  }
};

TEST_F(ScriptedFrames, OneDeadlineCoversTheLengthAndThePayload) {
  const Bytes whole = frame_of(state_of_size(100));
  // Every piece in time for a deadline of its own, the whole frame not.
  deliver_at(0ms, Bytes(whole.begin(), whole.begin() + 4));
  // The pieces come at 0, 3 and 6 s. If each piece restarted the 5 s, no gap would exceed 3 s and
  // the frame would be accepted.
  deliver_at(3000ms, Bytes(whole.begin() + 4, whole.begin() + 50));
  deliver_at(6000ms, Bytes(whole.begin() + 50, whole.end()));
  auto r = read_frame<Request>(*pair_.server, 5s, nullptr, clock_);
  EXPECT_EQ(r.error(), (Error{ErrorKind::TimedOut, std::string(kResponseTimedOut)}));
  EXPECT_GE(clock_.now() - start_, 5s);
  // The deadline may be noticed up to one poll step late, but no later.
  EXPECT_LE(clock_.now() - start_, 5s + kReadPoll);
}

TEST_F(ScriptedFrames, AFrameCompleteBeforeTheDeadlineIsRead) {
  const Bytes whole = frame_of(state_of_size(100));
  deliver_at(1000ms, Bytes(whole.begin(), whole.begin() + 50));
  // 10 ms before the deadline. The first piece held the length and 46 of the 100 payload bytes.
  deliver_at(4990ms, Bytes(whole.begin() + 50, whole.end()));
  auto r = read_frame<Request>(*pair_.server, 5s, nullptr, clock_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Taken as soon as it arrived, not at the next poll.
  EXPECT_EQ(clock_.now() - start_, 4990ms);
}

TEST_F(ScriptedFrames, TheStopFlagAndTheDeadlineAreSeenEvery5Ms) {
  StopFlag stop{false};
  ns_->at(start_ + 100ms, [&] { stop.store(true); });
  auto r = read_frame<Request>(*pair_.server, 20s, &stop, clock_);
  EXPECT_EQ(r.error(), (Error{ErrorKind::Interrupted, std::string(kWorkerStopped)}));
  EXPECT_LE(clock_.now() - start_, 100ms + kReadPoll);
  const auto waits = ns_->waits();
  ASSERT_FALSE(waits.empty());
  // Looks at each recorded wait, not just the one in which the flag was raised, so no step of the
  // read may block longer than kReadPoll.
  for (auto w : waits) EXPECT_LE(w, std::chrono::nanoseconds(kReadPoll));
}

TEST_F(ScriptedFrames, APeerThatLeavesFailsTheReadWhenItLeaves) {
  ns_->at(start_ + 1s, [&] { pair_.client.reset(); });
  auto r = read_frame<Request>(*pair_.server, 60s, nullptr, clock_);
  EXPECT_EQ(r.error(), Error::os(platform::OsError::from_code(platform::os_code::kBrokenPipe)));
  // An exact match: the departure itself wakes the reader, with no poll step added.
  EXPECT_EQ(clock_.now() - start_, 1s);
}

}  // namespace
}  // namespace kestrune::desktop_helper::pipe
