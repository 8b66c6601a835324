// Progress lines: canned through a pipe and a manual clock, and real from an
// ffmpeg that encodes two seconds of a test picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/process/child_progress.hpp"
#include "app/process/line_reader.hpp"
#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"
#include "common/testing/process.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::process {
namespace {

using namespace std::chrono_literals;

// Checks how a child's progress text becomes a frames-seen flag, a short list of recent lines and
// milliseconds per frame. Canned text goes through a pipe to read_child_progress, which fills the
// shared progress object and passes times to this recording sink; its mutex lets values be added
// and copied out from different threads. The frame arithmetic is tested on its own with a manual
// clock, and a real ffmpeg then runs the whole path.
class RecordingSink : public EncodeStatsSink {
 public:
  void encode_ms(double ms) override {
    std::scoped_lock hold(mu_);
    values_.push_back(ms);
  }
  std::vector<double> values() {
    std::scoped_lock hold(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::vector<double> values_;
};

// Runs the reader over `text` to its end.
std::shared_ptr<ChildProgress> read_canned(const std::string& text, std::shared_ptr<RecordingSink> sink = nullptr) {
  auto progress = std::make_shared<ChildProgress>();
  auto pipe = platform::make_pipe();
  EXPECT_TRUE(pipe.ok());
  // A pipe holds only a limited amount, and one of the texts is over 200000 bytes. Writing it on
  // the reading thread would block with nobody to empty the pipe.
  std::thread writer([&] {
    (void)platform::write_all(pipe->write, as_bytes(text));
    // Closing the write end gives the reader its end of file; read_child_progress would otherwise
    // wait for more.
    pipe->write.reset();
  });
  read_child_progress(progress, std::move(pipe->read), std::move(sink));
  // The thread refers to this function's text and pipe, so it has to finish before they go away.
  writer.join();
  return progress;
}

TEST(ChildProgressTest, FrameLinesGiveMillisecondsPerFrameOnceTheCountGrows) {
  platform::sim::ManualClock clock;
  FrameClock frames;
  auto first = parse_frame_line(frames, "0", clock.now());
  // The first count only sets the reference: it is parsed, but there is nothing to measure it
  // against.
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->above_zero);
  EXPECT_FALSE(first->ms_per_frame);
  clock.advance(1s);
  auto second = parse_frame_line(frames, "30", clock.now());
  ASSERT_TRUE(second && second->ms_per_frame);
  EXPECT_TRUE(second->above_zero);
  // The time since the last sample is divided by the frames gained: 1000 ms / 30 = 33.333, and
  // next 500 ms / (60 - 30) = 16.667.
  EXPECT_NEAR(*second->ms_per_frame, 33.333f, 0.01f);
  clock.advance(500ms);
  auto third = parse_frame_line(frames, "60", clock.now());
  ASSERT_TRUE(third && third->ms_per_frame);
  EXPECT_NEAR(*third->ms_per_frame, 16.667f, 0.01f);

  // The same count again, or one that went down: no value, a new reference.
  clock.advance(1s);
  EXPECT_FALSE(parse_frame_line(frames, "60", clock.now())->ms_per_frame);
  clock.advance(1s);
  EXPECT_FALSE(parse_frame_line(frames, "10", clock.now())->ms_per_frame);
  clock.advance(1s);
  // The drop to 10 became the new reference, so this is 1000 ms / (20 - 10) = 100. Spaces and a
  // plus sign around the count are accepted.
  EXPECT_NEAR(*parse_frame_line(frames, "   +20 ", clock.now())->ms_per_frame, 100.0f, 0.01f);
}

TEST(ChildProgressTest, TextThatIsNotACountLeavesTheClockAlone) {
  platform::sim::ManualClock clock;
  FrameClock frames;
  (void)parse_frame_line(frames, "5", clock.now());
  clock.advance(2s);
  for (const char* text : {"abc", "", "  ", "-3", "4.5", "12x", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_frame_line(frames, text, clock.now()));
  }
  EXPECT_EQ(frames.last->frames, 5u);
  // The rejected texts moved neither the count nor the time of the reference, so the span is still
  // 2000 ms from the count of 5: 42 - 5 = 37 frames.
  EXPECT_FLOAT_EQ(parse_frame_line(frames, "   42", clock.now())->ms_per_frame.value_or(0), 2000.0f / 37);
}

TEST(ChildProgressTest, TheRingKeepsTheLast14ErrorLinesAndNoProgressPairs) {
  std::string text = "frame=   42\nfps=30.00\nbitrate= 512.0kbits/s\nprogress=continue\nError = x\n"
                     "Conversion failed!\r\nframe=abc\n";
  for (int i = 0; i < 20; ++i) text += "error line " + std::to_string(i) + "\n";
  auto sink = std::make_shared<RecordingSink>();
  auto progress = read_canned(text, sink);
  EXPECT_TRUE(progress->frames_seen.load());
  EXPECT_TRUE(sink->values().empty());  // one frame line: no previous sample
  const auto lines = progress->recent_lines();
  ASSERT_EQ(lines.size(), kRecentLineCount);
  // Twenty error lines follow the others and 14 are kept, so the oldest left is number 6 and the
  // newest number 19.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "error line " + std::to_string(i + 6));

  const auto few = read_canned("bitrate=N/A\nError = x\nno equals here\ncrlf line\r\nframe=0\nframe=\n")->recent_lines();
  // An equals sign alone does not make a progress pair: "Error = x" is kept, while "bitrate=N/A"
  // and the empty "frame=" are not. The carriage return is removed too.
  EXPECT_EQ(few, (std::vector<std::string>{"Error = x", "no equals here", "crlf line"}));
}

TEST(ChildProgressTest, FramesSeenWaitsForACountAboveZero) {
  EXPECT_FALSE(read_canned("frame=0\nframe=abc\nframe= 0\n")->frames_seen.load());
  EXPECT_TRUE(read_canned("frame=0\nframe=1\n")->frames_seen.load());
}

TEST(ChildProgressTest, ALineThatIsNotUtf8EndsTheReading) {
  // The byte c3 opens a two-byte character, but 28 cannot continue it. Reading stops there, so
  // even the valid frame=10 after it is not counted.
  auto progress = read_canned("before\n\xc3\x28 broken\nframe=10\nafter\n");
  EXPECT_EQ(progress->recent_lines(), std::vector<std::string>{"before"});
  EXPECT_FALSE(progress->frames_seen.load());
}

TEST(ChildProgressTest, ALineLongerThanTheBufferIsOneLineCutToTheLimit) {
  const std::string huge(200000, 'e');
  auto progress = read_canned("first\n" + huge + "\nlast\n");
  EXPECT_EQ(progress->recent_lines(), (std::vector<std::string>{"first", huge.substr(0, kMaxLineBytes), "last"}));
}

TEST(ChildProgressTest, ARealFfmpegReportsFramesAndPlausibleTimes) {
  if (!kestrune::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  platform::SpawnSpec spec;
  spec.program = "ffmpeg";
  // -re holds ffmpeg to the picture's own speed, without which the times would show only how fast
  // it encodes. -progress pipe:2 writes the pairs to standard error, the one stream that is piped
  // here.
  spec.args = {"-hide_banner", "-nostats", "-progress", "pipe:2", "-re", "-f", "lavfi", "-i", "testsrc=rate=30",
               "-t", "2", "-f", "null", "-"};
  spec.input = platform::Stdio::Null;
  spec.output = platform::Stdio::Null;
  spec.error = platform::Stdio::Pipe;
  auto started = media_job().start(spec);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  OwnedChild child(std::move(started).value());
  auto progress = std::make_shared<ChildProgress>();
  auto sink = std::make_shared<RecordingSink>();
  // ffmpeg ends after two seconds of picture, and its standard error with it.
  read_child_progress(progress, std::move(child.get().error), sink);
  EXPECT_TRUE(child.get().process->wait()->success());
  EXPECT_TRUE(progress->frames_seen.load());
  auto values = sink->values();
  ASSERT_FALSE(values.empty());
  std::sort(values.begin(), values.end());
  // Real time at 30 frames a second: about 33 ms a frame between reports.
  const double median = values[values.size() / 2];
  EXPECT_GT(median, 15.0);
  EXPECT_LT(median, 80.0);
  for (double v : values) EXPECT_GE(v, 0.0);
}

}  // namespace
}  // namespace kestrune::app::process
