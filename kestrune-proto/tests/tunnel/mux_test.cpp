/*
 * Drives a stream multiplexer by hand, without a network. The test passes the peer's frames to
 * on_frame and pops the mux's own frames from the queue that create returned, while stream handles
 * read and write in between. Wakers run inside the call that makes them due, so an effect can be
 * checked on the next line. Two limits hold writers back: the window of the stream, and a bound on
 * queued Data frames that all streams share. Draining the queue both shows the output and frees
 * room, so where a test drains matters.
 */
#include <gtest/gtest.h>

#include <map>

#include "kestrune-proto/tunnel/mux.hpp"

namespace kestrune::proto::tunnel {
namespace {

// The target follows from one byte, so the open helper can work out from the id what to expect.
TargetId target_of(std::uint8_t b) {
  TargetId t;
  t.fill(b);
  return t;
}

Bytes data_frame(std::uint32_t id, std::size_t n, std::uint8_t fill = 0x61) {
  return make_frame(FrameType::Data, id, Bytes(n, fill));
}

// Timers a test fires by hand.
class ManualTimers : public Timers {
 public:
  // A refused start drops the callback and returns false, which leaves the caller to do the work
  // itself.
  bool start(std::chrono::milliseconds delay, std::function<void()> fire) override {
    if (refuse) return false;
    pending.emplace_back(delay, std::move(fire));
    return true;
  }
  void fire_all() {
    // The list is moved out first, so a callback that starts another timer does not change the
    // list being walked.
    auto p = std::move(pending);
    pending.clear();
    for (auto& [d, f] : p) f();
  }
  bool refuse = false;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
};

// The in-memory frame transport: the test plays the server end.
struct MuxFixture : ::testing::Test {
  // A test may call this again to get a fresh mux and queue with other settings; the timers stay
  // the same.
  void make(bool accept = true, std::size_t limit = 256) {
    auto c = Mux::create(accept, limit, timers);
    mux = c.mux;
    frames = std::move(c.frames);
  }
  void SetUp() override { make(); }

  // Popping a Data frame makes room in the queue, so this can run the wakers of waiting writers.
  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    while (auto f = frames.try_pop()) out.push_back(std::move(*f));
    return out;
  }
  // Opens a stream as the peer would, accepts it and takes the OpenAck off the queue, so the test
  // starts with no output pending. Call it on an empty queue: the drain inside discards whatever
  // else was queued, and only the first frame is compared.
  MuxStream open(std::uint32_t id) {
    auto in = mux->on_frame(make_open(id, target_of(static_cast<std::uint8_t>(id))));
    EXPECT_TRUE(in.has_value());
    if (!in) return {};
    EXPECT_EQ(in->target, target_of(static_cast<std::uint8_t>(id)));
    auto s = MuxStream::accept(std::move(in->stream));
    EXPECT_EQ(to_hex(drain().at(0)), to_hex(make_frame(FrameType::OpenAck, id)));
    return s;
  }
  std::size_t read_all(MuxStream& s, Bytes* sink = nullptr) {
    std::size_t total = 0;
    std::uint8_t buf[kMaxPayload];
    for (;;) {
      auto r = s.try_read(buf);
      // Zero bytes means either that nothing is waiting or that the stream has ended. The reads
      // may also put Window grants on the outgoing queue.
      if (r.n == 0) return total;
      if (sink) sink->insert(sink->end(), buf, buf + r.n);
      total += r.n;
    }
  }

  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  std::shared_ptr<Mux> mux;
  FrameQueue frames;
};

TEST(MuxFrame, LengthAndTypeRules) {
  struct Case {
    const char* name;
    Bytes msg;
    bool ok;
  };
  // A frame is a type byte, a four-byte id and the payload, so the header takes 5 bytes. Open adds
  // a 16-byte target (21), Window a four-byte count (9) and Reset a one-byte code (6), each an
  // exact length. Data takes 1 to 16384 bytes of payload, which makes 16389 the longest frame.
  const Case cases[] = {
      {"4 bytes", Bytes{3, 0, 0, 0}, false},
      {"data without payload", make_frame(FrameType::Data, 1), false},
      {"data of one byte", data_frame(1, 1), true},
      {"data of 16384", data_frame(1, kMaxPayload), true},
      {"16390 bytes data", data_frame(1, kMaxPayload + 1), false},
      {"16390 bytes open type", [] { Bytes b = data_frame(1, kMaxPayload + 1); b[0] = 1; return b; }(), false},
      {"type 0", Bytes{0, 0, 0, 0, 1}, false},
      {"type 7", Bytes{7, 0, 0, 0, 1}, false},
      {"open 21", make_open(1, target_of(1)), true},
      {"open 20", make_frame(FrameType::Open, 1, Bytes(15, 0)), false},
      {"open 22", make_frame(FrameType::Open, 1, Bytes(17, 0)), false},
      {"open ack 5", make_frame(FrameType::OpenAck, 1), true},
      {"open ack 6", make_frame(FrameType::OpenAck, 1, Bytes(1, 0)), false},
      {"window 9", make_window(1, 5), true},
      {"window 8", make_frame(FrameType::Window, 1, Bytes(3, 0)), false},
      {"window 10", make_frame(FrameType::Window, 1, Bytes(5, 0)), false},
      {"fin 5", make_frame(FrameType::Fin, 1), true},
      {"fin 6", make_frame(FrameType::Fin, 1, Bytes(1, 0)), false},
      {"reset 6", make_reset(1, 3), true},
      {"reset 5", make_frame(FrameType::Reset, 1), false},
      {"reset 7", make_frame(FrameType::Reset, 1, Bytes(2, 0)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_frame(c.msg).has_value(), c.ok);
  }
  // All bytes differ, so the check shows that the id and the count are big-endian.
  const Bytes window = make_window(0x01020304, 0x0a0b0c0d);
  const auto f = read_frame(window);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 0x01020304u);
  EXPECT_EQ(to_hex(f->payload), "0a0b0c0d");
  EXPECT_EQ(to_hex(make_reset(0x01020304, 4)), "060102030404");
}

TEST_F(MuxFixture, OneByteDataFrameIsDelivered) {
  auto s = open(1);
  EXPECT_FALSE(mux->on_frame(make_frame(FrameType::Data, 1)));  // 5-byte data: ignored
  mux->on_frame(data_frame(1, 1, 0x7a));
  std::uint8_t b[4];
  const auto r = s.try_read(b);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(b[0], 0x7a);
  // One byte read is far below the amount that triggers a grant, so no Window frame goes out.
  EXPECT_TRUE(drain().empty());
}

TEST_F(MuxFixture, SecondOpenWithTheSameIdIsRefusedAndTheFirstStays) {
  auto s = open(9);
  EXPECT_FALSE(mux->on_frame(make_open(9, target_of(1))));
  const auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  // The refusal carries the id that is in use, yet on this side the first stream stays open and
  // goes on receiving.
  EXPECT_EQ(out[0], make_reset(9, kResetOpenRefused));
  EXPECT_EQ(mux->open_streams(), 1u);
  mux->on_frame(data_frame(9, 3));
  EXPECT_EQ(read_all(s), 3u);
}

TEST_F(MuxFixture, OpenBeyondTheLimitIsRefused) {
  std::vector<MuxStream> streams;
  for (std::uint32_t id = 1; id <= 256; ++id) {
    auto in = mux->on_frame(make_open(id, target_of(0)));
    ASSERT_TRUE(in);
    // The handles must be kept, as dropping one would reset its stream and free a place. None is
    // accepted, so no OpenAck is queued, and streams that still wait for acceptance count towards
    // the limit too.
    streams.push_back(std::move(in->stream));
  }
  EXPECT_FALSE(mux->on_frame(make_open(257, target_of(0))));
  const auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], make_reset(257, kResetOpenRefused));
  EXPECT_EQ(mux->open_streams(), 256u);
}

TEST_F(MuxFixture, OpensIgnoredWhenNotAcceptingOrAfterShutdown) {
  make(false);
  EXPECT_FALSE(mux->on_frame(make_open(1, target_of(0))));
  make(true);
  mux->shutdown();
  // After shutdown the queue has ended, and a late Open gets no answer, not even a refusal.
  EXPECT_FALSE(mux->on_frame(make_open(1, target_of(0))));
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(frames.ended());
}

TEST_F(MuxFixture, ReceiveWindowOverrunResetsWithCodeThree) {
  auto s = open(2);
  auto other = open(3);
  for (int i = 0; i < 16; ++i) mux->on_frame(data_frame(2, kMaxPayload));  // 262144: exactly the window
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(s.is_open());
  // Nothing was read, so no credit has gone back: 16 x 16384 bytes used up the window and a single
  // byte more breaks it.
  mux->on_frame(data_frame(2, 1));
  const auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], make_reset(2, kResetFlowControl));
  EXPECT_EQ(s.reset_code(), kResetFlowControl);
  // An empty span takes no data and just asks for the end mark, which the reset sets although the
  // received bytes were never read.
  EXPECT_TRUE(s.try_read(std::span<std::uint8_t>()).end);
  EXPECT_TRUE(other.is_open());
}

TEST_F(MuxFixture, GrantsReturnAfterMoreThan64KiBAreRead) {
  auto s = open(4);
  for (int i = 0; i < 16; ++i) mux->on_frame(data_frame(4, kMaxPayload));
  std::uint8_t buf[kMaxPayload];
  std::vector<Bytes> grants;
  for (int i = 0; i < 16; ++i) {
    // Each read takes one whole frame. After three reads 49152 bytes are owed to the peer and
    // nothing is sent; the fourth makes it 65536 and the grant goes out.
    ASSERT_EQ(s.try_read(buf).n, kMaxPayload);
    for (auto& f : drain()) grants.push_back(f);
  }
  // 4 reads of 16384 pass the threshold: one grant per 65536 bytes.
  ASSERT_EQ(grants.size(), 4u);
  for (const auto& g : grants) EXPECT_EQ(g, make_window(4, 65536));
  // The credit lets the peer send the next full window.
  for (int i = 0; i < 16; ++i) mux->on_frame(data_frame(4, kMaxPayload));
  // The four grants gave back 4 x 65536 = 262144 bytes, so a second full window fits without a
  // reset.
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(s.is_open());
}

TEST_F(MuxFixture, WindowGrantCases) {
  auto s = open(5);
  mux->on_frame(make_window(5, 0));  // accepted, changes nothing
  EXPECT_TRUE(drain().empty());
  Bytes big(kStreamWindow, 0x11);
  std::size_t sent = 0;
  // No value would mean the stream is over, and 0 means no room at the moment. A call queues at
  // most one frame, so the loop writes 262144 bytes as 16 frames of 16384.
  while (auto n = s.try_write(ByteView(big).subspan(sent))) {
    if (*n == 0) break;
    sent += *n;
  }
  EXPECT_EQ(sent, kStreamWindow);
  const auto out = drain();
  ASSERT_EQ(out.size(), kStreamWindow / kMaxPayload);
  for (const auto& f : out) EXPECT_EQ(f.size(), kMaxFrame);

  bool woke = false;
  s.on_writable([&] { woke = true; });
  // The window is used up, so the waker is kept until a grant arrives.
  EXPECT_FALSE(woke);
  mux->on_frame(make_window(5, 10));
  EXPECT_TRUE(woke);
  // Only the 10 granted bytes are taken; the caller has to offer the rest again.
  EXPECT_EQ(s.try_write(big), 10u);
  drain();
  // Window back at 0 of 262144: a grant of the whole window is fine, one byte more is not.
  mux->on_frame(make_window(5, kStreamWindow));
  EXPECT_TRUE(drain().empty());
  // The send window is back at its cap of 262144, so even a grant of 1 goes over it and resets the
  // stream.
  mux->on_frame(make_window(5, 1));
  EXPECT_EQ(drain(), std::vector<Bytes>{make_reset(5, kResetFlowControl)});
}

TEST_F(MuxFixture, FullOutgoingQueueHoldsWritersBack) {
  auto a = open(50);
  auto b = open(51);
  const Bytes one(1, 0x01);
  // The bound counts frames and not bytes, so one-byte writes fill the queue while the window of
  // the stream is hardly touched.
  for (std::size_t i = 0; i < kMaxQueuedData; ++i) ASSERT_EQ(a.try_write(one), 1u);
  // This stream has its whole window left; the shared queue alone stops it.
  EXPECT_EQ(b.try_write(one), 0u);
  bool woke = false;
  b.on_writable([&] { woke = true; });
  EXPECT_FALSE(woke);
  // Control frames still go out while data waits.
  mux->on_frame(make_open(50, target_of(0)));
  ASSERT_TRUE(frames.try_pop());  // the first Data frame leaves: room for one
  EXPECT_TRUE(woke);
  EXPECT_EQ(b.try_write(one), 1u);
  EXPECT_EQ(a.try_write(one), 0u);
  const auto rest = drain();
  // One Data frame left and one came in, which keeps their number at the bound, and the Reset is
  // the extra one. Control frames do not count towards the bound but keep their place in the
  // order.
  ASSERT_EQ(rest.size(), kMaxQueuedData + 1);
  EXPECT_EQ(rest[kMaxQueuedData - 1], make_reset(50, kResetOpenRefused));
  EXPECT_EQ(rest.back(), make_frame(FrameType::Data, 51, one));
}

// A frame the carrier filled in place behind room for its header.
Bytes in_place(std::size_t n, std::uint8_t fill) {
  // The header room holds the fill byte as well, so a sent frame equals data_frame only once the
  // mux has written a header over it.
  Bytes f(kFrameHeader + n, fill);
  return f;
}

TEST_F(MuxFixture, AFrameFilledInPlaceGoesWholeOrAsTheWindowAllows) {
  auto a = open(70);
  // The window holds it: queued as it is, the caller's frame left empty.
  Bytes f = in_place(kMaxPayload, 0x62);
  ASSERT_EQ(a.try_write_frame(f), kMaxPayload);
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(drain().at(0), data_frame(70, kMaxPayload, 0x62));
  // Use up the rest of the window, then grant 100: only 100 bytes go, the
  // rest stays behind the header room.
  for (int i = 0; i < 15; ++i) {
    Bytes full = in_place(kMaxPayload, 0x63);
    ASSERT_EQ(a.try_write_frame(full), kMaxPayload);
  }
  drain();
  Bytes g = in_place(300, 0x64);
  // With no window left the frame comes back unchanged, header room included.
  EXPECT_EQ(a.try_write_frame(g), 0u);
  EXPECT_EQ(g.size(), kFrameHeader + 300);
  mux->on_frame(make_window(70, 100));
  ASSERT_EQ(a.try_write_frame(g), 100u);
  // 100 of the 300 bytes went out. The other 200 were left behind a fresh header room, so the same
  // buffer can be passed in again as it is.
  EXPECT_EQ(g.size(), kFrameHeader + 200);
  mux->on_frame(make_window(70, 1000));
  ASSERT_EQ(a.try_write_frame(g), 200u);
  EXPECT_TRUE(g.empty());
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], data_frame(70, 100, 0x64));
  EXPECT_EQ(sent[1], data_frame(70, 200, 0x64));
  // A full queue takes nothing; a finished stream answers nothing.
  auto b = open(71);
  const Bytes one(1, 0x01);
  for (std::size_t i = 0; i < kMaxQueuedData; ++i) ASSERT_EQ(b.try_write(one), 1u);
  Bytes h = in_place(10, 0x65);
  // This stream still has 1000 - 200 = 800 bytes of window, so it is the queue filled by the other
  // one that stops it.
  EXPECT_EQ(a.try_write_frame(h), 0u);
  EXPECT_EQ(h.size(), kFrameHeader + 10);
  drain();
  a.finish();
  // No value tells a finished stream from one that merely has to wait, which answers 0.
  EXPECT_EQ(a.try_write_frame(h), std::nullopt);
}

// One frame leaving the full queue wakes one waiting writer, not all of
// them; once the queue has drained every writer still waiting is woken.
TEST_F(MuxFixture, RoomForOneWakesOneWriter) {
  auto a = open(60);
  std::vector<MuxStream> waiting;
  for (std::uint32_t id = 61; id < 65; ++id) waiting.push_back(open(id));
  const Bytes one(1, 0x01);
  for (std::size_t i = 0; i < kMaxQueuedData; ++i) ASSERT_EQ(a.try_write(one), 1u);
  std::vector<int> woke(waiting.size(), 0);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    // The failed write comes before the waker is set, and the loop order becomes the order in
    // line, so index 0 waits longest.
    ASSERT_EQ(waiting[i].try_write(one), 0u);
    waiting[i].on_writable([&woke, i] { ++woke[i]; });
  }
  ASSERT_TRUE(frames.try_pop());
  EXPECT_EQ(woke, (std::vector<int>{1, 0, 0, 0})) << "the longest waiter, alone";
  // The first woken writer did not use its slot, and still the next pop wakes the next in line
  // rather than the same one again.
  ASSERT_TRUE(frames.try_pop());
  EXPECT_EQ(woke, (std::vector<int>{1, 1, 0, 0}));
  // Neither woken writer took its slot; draining the queue wakes the rest once each.
  drain();
  EXPECT_EQ(woke, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(waiting[3].try_write(one), 1u);
}

// A grant to a writer held back by the full queue does not wake it only to
// wait again: it keeps one place in line and is woken with the room, once.
// A writer that waited on its window alone is put in line by a grant that
// finds the queue full, so it is not stranded.
TEST_F(MuxFixture, AGrantWhileTheQueueIsFullWakesWithTheRoom) {
  auto a = open(70);
  auto held = open(71);   // waits on the full queue
  auto empty = open(72);  // waits on its window
  const Bytes one(1, 0x01);
  Bytes big(kStreamWindow, 0x22);
  std::size_t sent = 0;
  while (sent < kStreamWindow) sent += *empty.try_write(ByteView(big).subspan(sent));
  drain();
  int empty_woke = 0;
  empty.on_writable([&] { ++empty_woke; });
  // These 10 bytes leave space in the window for the three grants of 3 below. With a full window
  // the first of them would exceed the cap and reset the stream.
  ASSERT_EQ(held.try_write(Bytes(10, 0x03)), 10u);
  // Starts at 1 because the frame of the held stream already takes one slot.
  for (std::size_t i = 1; i < kMaxQueuedData; ++i) ASSERT_EQ(a.try_write(one), 1u);
  int held_woke = 0;
  ASSERT_EQ(held.try_write(one), 0u);
  held.on_writable([&] { ++held_woke; });
  for (int i = 0; i < 3; ++i) mux->on_frame(make_window(71, 3));
  // This window was at 0. The grant finds the queue full, so the writer joins the line behind the
  // held one instead of being woken.
  mux->on_frame(make_window(72, 100));
  EXPECT_EQ(held_woke, 0);
  EXPECT_EQ(empty_woke, 0) << "the queue is still full";
  ASSERT_TRUE(frames.try_pop());
  EXPECT_EQ(held_woke, 1) << "first in line";
  EXPECT_EQ(empty_woke, 0);
  // Taking the slot fills the queue again, so the other writer has to wait for one more pop.
  ASSERT_EQ(held.try_write(one), 1u);
  ASSERT_TRUE(frames.try_pop());
  EXPECT_EQ(empty_woke, 1);
  EXPECT_EQ(empty.try_write(big), 100u) << "the queue's one free slot, as far as its grant goes";
  drain();
  EXPECT_EQ(held_woke, 1);
  EXPECT_EQ(empty_woke, 1);
}

TEST_F(MuxFixture, GrantAboveTheWindowResets) {
  auto s = open(6);
  // 262145 is above the cap by itself, whatever is left of the window.
  mux->on_frame(make_window(6, kStreamWindow + 1));
  EXPECT_EQ(drain(), std::vector<Bytes>{make_reset(6, kResetFlowControl)});
  EXPECT_FALSE(s.is_open());
  EXPECT_FALSE(s.try_write(Bytes(1, 0)).has_value());
}

TEST_F(MuxFixture, DataAfterFinResets) {
  auto s = open(7);
  mux->on_frame(data_frame(7, 2));
  mux->on_frame(make_frame(FrameType::Fin, 7));
  mux->on_frame(make_frame(FrameType::Fin, 7));  // later ones change nothing
  EXPECT_TRUE(drain().empty());
  mux->on_frame(data_frame(7, 1));
  // Data after a Fin gets the same code as an overrun window, even though there was plenty of
  // window left.
  EXPECT_EQ(drain(), std::vector<Bytes>{make_reset(7, kResetFlowControl)});
}

TEST_F(MuxFixture, ReceivedResetRemovesTheStreamSilently) {
  auto s = open(8);
  bool woke = false;
  s.on_readable([&] { woke = true; });
  mux->on_frame(make_reset(8, 2));
  EXPECT_TRUE(woke);
  EXPECT_EQ(s.reset_code(), 2);
  EXPECT_EQ(mux->open_streams(), 0u);
  // Assigning an empty handle releases the old one. The stream is already gone from the mux, so no
  // Reset answers the one received.
  s = MuxStream();
  EXPECT_TRUE(drain().empty());
}

TEST_F(MuxFixture, FramesForUnknownIdsAreIgnored) {
  for (const auto& f : {data_frame(40, 3), make_window(40, 9), make_frame(FrameType::Fin, 40), make_reset(40, 1),
                        make_frame(FrameType::OpenAck, 40)}) {
    // No Reset is sent for an unknown id, so frames still on the way when a stream is removed
    // cause no reply.
    EXPECT_FALSE(mux->on_frame(f));
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(MuxFixture, RefuseSendsItsCode) {
  for (std::uint8_t code : {kResetUnknownTarget, kResetTargetFailed}) {
    // The code doubles as the stream id, which gives each round an id of its own.
    auto in = mux->on_frame(make_open(code, target_of(0)));
    ASSERT_TRUE(in);
    // Refusing consumes the stream: its code is the only frame sent, with no OpenAck before it and
    // no release code after it.
    MuxStream::refuse(std::move(in->stream), code);
    EXPECT_EQ(drain(), std::vector<Bytes>{make_reset(code, code)});
  }
  EXPECT_EQ(mux->open_streams(), 0u);
}

TEST_F(MuxFixture, ReleasingAnOpenHandleResetsWithCodeFive) {
  { auto s = open(10); }
  // Letting the handle go out of scope without finishing is what sends the Reset.
  EXPECT_EQ(drain(), std::vector<Bytes>{make_reset(10, kResetLocal)});
  // An incoming stream nobody took is released the same way.
  mux->on_frame(make_open(11, target_of(0)));
  EXPECT_EQ(drain(), std::vector<Bytes>{make_reset(11, kResetLocal)});
}

TEST_F(MuxFixture, LingeringHandleResetsThirtySecondsLater) {
  {
    auto s = open(12);
    // With linger set, releasing the handle leaves the stream in the mux and starts a timer, and
    // the Reset is sent when that fires.
    s.set_linger();
  }
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(timers->pending.size(), 1u);
  EXPECT_EQ(timers->pending[0].first, std::chrono::milliseconds(30000));
  EXPECT_EQ(mux->open_streams(), 1u);
  timers->fire_all();
  EXPECT_EQ(drain(), std::vector<Bytes>{make_reset(12, kResetLocal)});

  // Without a timer nothing would end the stream later, so the release resets it right away.
  timers->refuse = true;  // no timer: at once
  {
    auto s = open(13);
    s.set_linger();
  }
  EXPECT_EQ(drain(), std::vector<Bytes>{make_reset(13, kResetLocal)});
}

TEST_F(MuxFixture, BothFinsRemoveTheStreamWithoutReset) {
  auto s = open(14);
  mux->on_frame(data_frame(14, 5));
  mux->on_frame(make_frame(FrameType::Fin, 14));
  EXPECT_EQ(s.try_write(Bytes{1, 2, 3}), 3u);
  s.finish();
  auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], make_frame(FrameType::Fin, 14));
  EXPECT_TRUE(s.is_open());  // the peer's Fin is not delivered until read
  EXPECT_EQ(read_all(s), 5u);
  // This read sees the peer's Fin. As our own was sent before, both directions are now done and
  // the stream is removed.
  EXPECT_TRUE(s.try_read(std::span<std::uint8_t>()).end);
  EXPECT_FALSE(s.is_open());
  // An empty code marks a normal end, as opposed to code 0, which shutdown sets.
  EXPECT_FALSE(s.reset_code());
  s = MuxStream();
  EXPECT_TRUE(drain().empty());
  // A lingering handle of a finished stream starts no timer either.
  EXPECT_TRUE(timers->pending.empty());
}

TEST_F(MuxFixture, ShutdownEndsEveryStreamWithCodeZeroAndSendsNothing) {
  auto a = open(20);
  auto b = open(21);
  bool woke = false, frames_woke = false;
  // Shutdown has to run the wakers, or a waiting reader would never learn that the stream is over.
  a.on_readable([&] { woke = true; });
  frames.on_ready([&] { frames_woke = true; });
  mux->shutdown();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(frames_woke);
  EXPECT_EQ(a.reset_code(), kResetShutdown);
  EXPECT_EQ(b.reset_code(), kResetShutdown);
  // Releasing a handle after shutdown adds no Reset to the ended queue.
  a = MuxStream();
  b = MuxStream();
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(frames.ended());
}

TEST_F(MuxFixture, WakersFireOnDataAndFin) {
  auto s = open(30);
  int woke = 0;
  s.on_readable([&] { ++woke; });
  mux->on_frame(data_frame(30, 1));
  EXPECT_EQ(woke, 1);
  s.on_readable([&] { ++woke; });  // data waiting: at once
  EXPECT_EQ(woke, 2);
  // Empties the stream first, so that the next waker has nothing to fire on and must wait for the
  // Fin.
  read_all(s);
  s.on_readable([&] { ++woke; });
  mux->on_frame(make_frame(FrameType::Fin, 30));
  EXPECT_EQ(woke, 3);
}

}  // namespace
}  // namespace kestrune::proto::tunnel
