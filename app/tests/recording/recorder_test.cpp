// The recorder against real ffmpeg: RTP made by ffmpeg at test time, fed
// through push, the files read back by ffprobe and decoded in full.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/recording/recorder.hpp"
#include "common/testing/child.hpp"
#include "common/testing/proc.hpp"
#include "common/testing/process.hpp"
#include "common/testing/short_dir.hpp"
#include "kestrune-core/log/capture.hpp"
#include "recording/media_fixture.hpp"
#include "support/env.hpp"

namespace kestrune::app::recording {
namespace {

namespace stdfs = std::filesystem;
namespace log = core::log;
using namespace std::chrono_literals;
using fixture::Datagram;
using fixture::Video;
using kestrune::testing::have_program;
using kestrune::testing::shell_quote;

// The recorder as a program of its own, so that a test can kill it outright or run it under a file
// size limit without touching the test process.
const std::string kRecordChild = std::string(KESTRUNE_BINARY_DIR) + "/app/kestrune-record-child";

// What a recording reported, gathered from the writer thread.
struct Watch {
  // Guards the three vectors below: the callbacks fill them on the writer thread while the test
  // thread reads them.
  std::mutex lock;
  std::vector<RecorderEvent> events;
  // Runs parallel to events: both grow under one hold of the lock, so index i names the same event
  // in each.
  std::vector<std::chrono::steady_clock::time_point> event_times;
  std::vector<std::chrono::steady_clock::time_point> key_requests;

  // Both callbacks capture this, so the Watch has to outlive the Recorder. The tests declare it
  // before the recorder, which makes it the later of the two to be destroyed.
  RecorderConfig config(const std::string& dir, const std::string& stem, const std::string& ffmpeg = "ffmpeg") {
    RecorderConfig c;
    c.ffmpeg = ffmpeg;
    c.dir = dir;
    c.stem = stem;
    c.on_event = [this](const RecorderEvent& e) {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(e);
      event_times.push_back(std::chrono::steady_clock::now());
    };
    c.request_keyframe = [this] {
      std::lock_guard<std::mutex> g(lock);
      key_requests.push_back(std::chrono::steady_clock::now());
    };
    return c;
  }
  // Gives the file names in the order the recorder announced them, without their folder. The
  // result is a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (auto* f = std::get_if<FileStarted>(&e)) out.push_back(f->path.filename().string());
    }
    return out;
  }
  // Works as started() does, but for the error texts. A test that expects one failure compares the
  // whole list, which also catches a failure reported twice.
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (auto* f = std::get_if<Failed>(&e)) out.push_back(f->error);
    }
    return out;
  }
};

// Pushes the datagrams; with `paced` at their capture times.
void feed(Recorder& r, const std::vector<Datagram>& datagrams, bool paced = false) {
  // Deadlines are counted from one start time rather than slept one after another, so a late
  // wake-up is not added to the datagrams behind it. The first datagram's own time is the zero:
  // with a first time of 200 ms, a datagram at 450 ms goes out 250 ms after the start.
  const auto begin = std::chrono::steady_clock::now();
  const auto first = datagrams.empty() ? std::chrono::steady_clock::duration{} : datagrams.front().at;
  for (const Datagram& d : datagrams) {
    if (paced) std::this_thread::sleep_until(begin + (d.at - first));
    // A writer that ended (a failed recording) takes nothing more.
    if (!r.push(d.data, d.is_video)) return;
    // A burst far beyond the queue's bound is not what a network gives.
    if (!paced) std::this_thread::sleep_for(50us);
  }
}

// The output format prints bare values, one to a line, with neither section names nor keys.
// Standard error is merged in, so a complaint from ffprobe ends up in the compared text and fails
// the test instead of getting lost.
std::string probe(const std::string& path, const std::string& entries, const std::string& select = "") {
  return fixture::run_capture("ffprobe -v error " + select + " -show_entries " + entries +
                              " -of default=nw=1:nk=1 " + shell_quote(path) + " 2>&1");
}

// One name per stream in the file's stream order, so a comparison with {"h264", "opus"} also
// checks that video comes first.
std::vector<std::string> codecs(const std::string& path) {
  return fixture::lines_of(probe(path, "stream=codec_name"));
}

// Empty output gives -1, which misses the expected durations. Output that is no number makes
// std::stod throw, and GoogleTest reports that as a failure of the running test.
double duration_of(const std::string& path) {
  const std::string d = probe(path, "format=duration");
  return d.empty() ? -1.0 : std::stod(d);
}

// Decoded in full: ffmpeg reports no error line.
std::string decode_errors(const std::string& path) {
  // The null muxer throws the decoded frames away; with the log level at error, an empty string
  // means that the whole file decoded without a complaint.
  return fixture::run_capture("ffmpeg -v error -i " + shell_quote(path) + " -f null - 2>&1");
}

// The same in the file's own time base: where the clock was re-anchored on
// the wall clock, frames may lie closer than one frame interval, which the
// null output's frame-rate time base would fold onto one time.
std::string decode_errors_own_time(const std::string& path) {
  return fixture::run_capture("ffmpeg -v error -i " + shell_quote(path) + " -enc_time_base -1 -f null - 2>&1");
}

// Sorted because a directory iterator has no fixed order. Tests compare the full list, so a
// leftover journal or a half-made file shows up as an extra name. A folder that does not exist
// makes the iterator throw.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool need_ffmpeg() { return have_program("ffmpeg") && have_program("ffprobe"); }

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body. Inside a helper function it would leave the helper alone and the test would run
// on.
#define REQUIRE_FFMPEG() \
  if (!need_ffmpeg()) GTEST_SKIP() << "skipped: ffmpeg or ffprobe missing"
// Asks for the encoder, not for a decoder: H.265 input is made at test time, and an ffmpeg build
// may lack libx265.
#define REQUIRE_X265()                   \
  if (!fixture::have_encoder("libx265")) \
  GTEST_SKIP() << "skipped: this ffmpeg has no libx265"

// The SSRC stands big-endian in bytes 8 to 11 of the RTP header, so the datagram must hold at
// least 12 bytes. The top byte is widened to unsigned first, since shifting an int by 24 could
// reach its sign bit.
std::uint32_t ssrc_of(const Datagram& d) {
  return (std::uint32_t{d.data[8]} << 24) | (d.data[9] << 16) | (d.data[10] << 8) | d.data[11];
}

// The plain case from end to end: H.264 and Opus go in unpaced, and one MP4 has to come out with
// both streams, the right length, owner-only rights and no journal beside it.
TEST(Recorder, H264WithOpusIsCopiedIntoOneMp4) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_h264_opus");
  auto media = fixture::capture_rtp(dir, Video::H264, true, 3.0);
  // A capture that produced next to nothing would make the later checks fail in confusing ways, so
  // the test stops here instead.
  ASSERT_GT(media.size(), 100u);
  Watch w;
  // Installed before the recorder starts, so that the log line for the new file falls within the
  // capture.
  log::CaptureSink cap;
  auto r = Recorder::start(w.config(dir + "/out", "Kestrune Test"));
  ASSERT_TRUE(r);
  feed(*r, media);
  RecordingOutcome out = r->finish();
  // The streamed part of an expectation is evaluated just when it fails. Here that means error is
  // set, so the dereference does not touch an empty optional.
  EXPECT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0], stdfs::path(dir + "/out/Kestrune Test.mp4"));
  EXPECT_EQ(codecs(out.files[0]), (std::vector<std::string>{"h264", "opus"}));
  EXPECT_NEAR(duration_of(out.files[0]), 3.0, 0.2);
  EXPECT_NEAR(out.duration_ms, 3000, 200);
  EXPECT_EQ(decode_errors(out.files[0]), "");
  // No journal after a good file, and the file is the owner's only.
  EXPECT_EQ(names_in(dir + "/out"), std::vector<std::string>{"Kestrune Test.mp4"});
  // The mask leaves out the set-id and sticky bits; what remains has to be 0600, with nothing for
  // group or others.
  EXPECT_EQ(stdfs::status(out.files[0]).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_TRUE(cap.contains(log::Level::Info, kRecorderTarget, kFileStartsLog,
                           {{"codec", "H264"}, {"audio", "true"}}));
  EXPECT_EQ(w.started(), std::vector<std::string>{"Kestrune Test.mp4"});
}

// Checks two things that differ from H.264: the sample tag in the MP4, and the log line that
// reports the codec.
TEST(Recorder, H265IsTaggedHvc1AndLogsTheCodecOnce) {
  REQUIRE_FFMPEG();
  REQUIRE_X265();
  const std::string dir = kestrune::testing::scratch_dir("rec_h265");
  auto media = fixture::capture_rtp(dir, Video::H265, true, 3.0);
  Watch w;
  log::CaptureSink cap;
  auto r = Recorder::start(w.config(dir, "hevc"));
  ASSERT_TRUE(r);
  feed(*r, media);
  RecordingOutcome out = r->finish();
  EXPECT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(codecs(out.files[0]), (std::vector<std::string>{"hevc", "opus"}));
  // The video stream is selected on its own, as the Opus stream would add a second tag line. The
  // trailing newline belongs to ffprobe's output.
  EXPECT_EQ(probe(out.files[0], "stream=codec_tag_string", "-select_streams v"), "hvc1\n");
  EXPECT_NEAR(duration_of(out.files[0]), 3.0, 0.2);
  EXPECT_EQ(decode_errors(out.files[0]), "");
  // Counts over all captured records rather than asking whether one exists: a recorder that logged
  // the codec again for later key units would pass a mere search.
  int changes = 0;
  for (const auto& rec : cap.records()) {
    if (rec.message == kCodecChangedLog) {
      ++changes;
      EXPECT_EQ(rec.field("codec"), "H265");
    }
  }
  EXPECT_EQ(changes, 1);
}

// Without audio the recorder cannot know whether some is still to come, so it holds the video
// until the pre-roll runs out. The feed is unpaced and hands over the 3 s of media faster than
// real time, so the delay measured here is the recorder's own wait.
TEST(Recorder, VideoAloneStartsAfterThePreroll) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_video_only");
  auto media = fixture::capture_rtp(dir, Video::H264, false, 3.0);
  Watch w;
  auto r = Recorder::start(w.config(dir, "video"));
  ASSERT_TRUE(r);
  // Stamped before the first push, so the measured span can come out longer than the hold but not
  // shorter.
  const auto pushed = std::chrono::steady_clock::now();
  feed(*r, media);
  // The pre-roll holds the first file back for 1.5 s.
  for (int i = 0; i < 300 && w.started().empty(); ++i) std::this_thread::sleep_for(10ms);
  // Called once the loop has seen the file start, or after its limit of about 3 s, which is twice
  // the pre-roll.
  RecordingOutcome out = r->finish();
  ASSERT_EQ(out.files.size(), 1u);
  {
    // The inner block gives the lock back before the slow ffprobe and ffmpeg runs below.
    std::lock_guard<std::mutex> g(w.lock);
    ASSERT_FALSE(w.event_times.empty());
    // The bound lies 100 ms under the 1.5 s hold to leave room for timer differences.
    EXPECT_GE(w.event_times.front() - pushed, 1400ms);
  }
  EXPECT_EQ(codecs(out.files[0]), std::vector<std::string>{"h264"});
  EXPECT_NEAR(duration_of(out.files[0]), 3.0, 0.2);
  // The file's first frame is the first key unit: its PTS starts the file.
  const auto first = fixture::lines_of(probe(out.files[0], "packet=pts,flags", "-select_streams v -read_intervals %+#1"));
  // The read interval stops after one packet, and each packet prints two lines: its PTS, then its
  // flags.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "0");
  // A leading K in the flags marks a key packet; a file that began with any other frame could not
  // be decoded from its start.
  EXPECT_EQ(first[1].substr(0, 1), "K");
  EXPECT_EQ(decode_errors(out.files[0]), "");
}

// The stream starts in the middle of a picture group: without its first key unit, the video up to
// the next one cannot be decoded. The recorder has to hold off, ask for a key unit at a limited
// rate, and start the file at the first one that arrives.
TEST(Recorder, WaitsForAKeyUnitAndAsksForOneEverySecond) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_no_key");
  fixture::CaptureSpec spec;
  spec.video = Video::H264;
  spec.audio = true;
  spec.seconds = 4.0;
  spec.realtime = true;
  auto media = fixture::capture_rtp(dir, spec);
  // The first key unit (its packets up to the first marker) is lost.
  std::size_t first_marker = 0;
  // The top bit of the second RTP byte is the marker, which for H.264 video is set on the last
  // packet of a picture. The loop therefore stops at the packet that completes the first key unit,
  // or at the end of the list if there is none.
  while (first_marker < media.size() && !(media[first_marker].is_video && (media[first_marker].data[1] & 0x80))) {
    ++first_marker;
  }
  std::vector<Datagram> fed;
  for (std::size_t i = 0; i < media.size(); ++i) {
    // Audio is kept throughout, so the loss affects the video alone. The marker packet itself goes
    // too, because the comparison is strict.
    if (!media[i].is_video || i > first_marker) fed.push_back(media[i]);
  }
  Watch w;
  auto r = Recorder::start(w.config(dir, "late key"));
  ASSERT_TRUE(r);
  const auto begin = std::chrono::steady_clock::now();
  // Paced, since the time between requests is what the test measures; an unpaced feed would be
  // over before a second request could fall due.
  feed(*r, fed, true);
  RecordingOutcome out = r->finish();
  // If no file came out, the recorder's own error is printed, or nothing when it reported none.
  ASSERT_EQ(out.files.size(), 1u) << (out.error ? *out.error : "");
  {
    std::lock_guard<std::mutex> g(w.lock);
    ASSERT_GE(w.key_requests.size(), 1u);
    ASSERT_FALSE(w.event_times.empty());
    // Requests while nothing records, one a second at most, none once the file runs.
    for (std::size_t i = 1; i < w.key_requests.size(); ++i) {
      // Spaced by the writer's own clock; the callback's stamp may lag it a little.
      EXPECT_GE(w.key_requests[i] - w.key_requests[i - 1], 900ms) << i;
      // Compared with the first event, the start of the file: a request stamped later would mean
      // that the recorder kept asking while it already had a running file.
      EXPECT_LE(w.key_requests[i], w.event_times.front()) << i;
    }
    // The next key unit comes a second (25 frames) in.
    EXPECT_GE(w.event_times.front() - begin, 600ms);
    EXPECT_GE(w.key_requests.size(), 1u);
  }
  EXPECT_EQ(codecs(out.files[0]), (std::vector<std::string>{"h264", "opus"}));
  // 4 s were captured and the first second has no usable video, which leaves about 3 s. The
  // tolerance is wider than elsewhere because the start depends on where the next key unit falls.
  EXPECT_NEAR(duration_of(out.files[0]), 3.0, 0.25);
  EXPECT_EQ(decode_errors(out.files[0]), "");
}

// Losing one packet spoils the picture it belongs to and those that build on it. The recorder
// should ask for a fresh key unit and carry on in the same file, without an undecodable stretch in
// it.
TEST(Recorder, AGapInARunningFileAsksForAKeyUnitAndTheFileGoesOn) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_gap");
  fixture::CaptureSpec spec;
  spec.video = Video::H264;
  spec.audio = true;
  spec.seconds = 3.5;
  spec.realtime = true;
  auto media = fixture::capture_rtp(dir, spec);
  // One video packet lost 1.3 s into the picture, between key units (one a
  // second). Counted by its RTP time, not by when it arrived: on a busy
  // machine the capture sends late and in bursts, and the packet arriving at
  // 1.3 s may belong to a key unit.
  const auto rtp_time = [](const Datagram& d) {
    // Reads the RTP timestamp, big-endian in bytes 4 to 7. A datagram too short to hold those
    // bytes counts as 0 rather than being read past its end.
    return d.data.size() >= 12 ? (std::uint32_t{d.data[4]} << 24) | (std::uint32_t{d.data[5]} << 16) |
                                     (std::uint32_t{d.data[6]} << 8) | std::uint32_t{d.data[7]}
                               : 0u;
  };
  // Set by the first video packet, before the check below reads it. As that check asks for
  // is_video first, the optional is filled whenever it is dereferenced.
  std::optional<std::uint32_t> first_video;
  std::vector<Datagram> fed;
  bool dropped = false;
  std::chrono::steady_clock::duration dropped_at{};
  for (const Datagram& d : media) {
    if (d.is_video && !first_video) first_video = rtp_time(d);
    // Video time runs at 90 kHz, so 13 * 90'000 / 10 = 117,000 ticks are 1.3 s. The subtraction is
    // unsigned and stays right when the 32-bit timestamp wraps between the two packets: from
    // 4,294,967,000 to 116,704 it gives exactly 117,000.
    if (!dropped && d.is_video && rtp_time(d) - *first_video >= 13 * 90'000 / 10) {
      dropped = true;
      dropped_at = d.at;
      continue;
    }
    fed.push_back(d);
  }
  // Without a dropped packet the rest would test an undisturbed recording, so the test stops here.
  ASSERT_TRUE(dropped);
  Watch w;
  auto r = Recorder::start(w.config(dir, "gap"));
  ASSERT_TRUE(r);
  const auto begin = std::chrono::steady_clock::now();
  feed(*r, fed, true);
  RecordingOutcome out = r->finish();
  EXPECT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.files.size(), 1u);
  {
    std::lock_guard<std::mutex> g(w.lock);
    ASSERT_FALSE(w.event_times.empty());
    // Asked again once the unit after the gap was lost, not only before the
    // file started (the feed keeps the capture's pace: the gap shows no
    // earlier than the lost packet's own time).
    const auto gap_at = dropped_at - fed.front().at;
    // Requests made before the file started must not pass for an answer to the gap. A gap this far
    // into the feed keeps the two apart.
    ASSERT_GE(gap_at, 500ms);
    // Both sides count from the first fed datagram: begin is taken just before the feed, and
    // gap_at is the lost packet's capture time less that of the first datagram. One request at or
    // after that point is enough.
    const bool asked_after_gap = std::any_of(w.key_requests.begin(), w.key_requests.end(),
                                             [&](auto t) { return t - begin >= gap_at; });
    EXPECT_TRUE(asked_after_gap);
  }
  EXPECT_EQ(codecs(out.files[0]), (std::vector<std::string>{"h264", "opus"}));
  EXPECT_EQ(decode_errors(out.files[0]), "");
}

// An MP4 that was started with video alone cannot take on another stream later, so sound that
// comes in after the start has to open a new part.
TEST(Recorder, AudioAfterAFileWithoutItStartsPartTwo) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_late_audio");
  fixture::CaptureSpec spec;
  spec.video = Video::H264;
  spec.audio = true;
  spec.seconds = 5.0;
  spec.realtime = true;
  auto media = fixture::capture_rtp(dir, spec);
  std::vector<Datagram> fed;
  for (const Datagram& d : media) {
    // Audio before 2.5 s is withheld. That is well past the 1.5 s pre-roll, so the first file is
    // already running without sound when the first audio packet arrives.
    if (d.is_video || d.at >= 2500ms) fed.push_back(d);
  }
  Watch w;
  auto r = Recorder::start(w.config(dir, "late audio"));
  ASSERT_TRUE(r);
  feed(*r, fed, true);
  RecordingOutcome out = r->finish();
  EXPECT_FALSE(out.error) << *out.error;
  // The first file keeps the plain stem and the second adds "part 2"; the order is that of the
  // start events.
  EXPECT_EQ(w.started(), (std::vector<std::string>{"late audio.mp4", "late audio part 2.mp4"}));
  ASSERT_EQ(out.files.size(), 2u);
  EXPECT_EQ(codecs(out.files[0]), std::vector<std::string>{"h264"});
  EXPECT_EQ(codecs(out.files[1]), (std::vector<std::string>{"h264", "opus"}));
  // Each part is decoded by itself, which it survives just if it opens with its own key unit and
  // parameter sets.
  for (const auto& f : out.files) EXPECT_EQ(decode_errors(f), "") << f;
  // Both parts together hold the stream from its first key unit.
  EXPECT_NEAR(duration_of(out.files[0]) + duration_of(out.files[1]), 5.0, 0.3);
}

// The counterpart of the late-audio case: sound that arrives while the video is still held back
// must end the hold early and land in the first file, with no second part.
TEST(Recorder, AudioWithinThePrerollStartsTheFileWithAudio) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_preroll_audio");
  fixture::CaptureSpec spec;
  spec.video = Video::H264;
  spec.audio = true;
  spec.seconds = 3.0;
  spec.realtime = true;
  auto media = fixture::capture_rtp(dir, spec);
  // Audio only from 0.8 s on: inside the pre-roll, which then becomes the file.
  std::vector<Datagram> fed;
  for (const Datagram& d : media) {
    // At 0.8 s the audio begins about 0.7 s before the pre-roll would run out.
    if (d.is_video || d.at >= 800ms) fed.push_back(d);
  }
  Watch w;
  auto r = Recorder::start(w.config(dir, "preroll"));
  ASSERT_TRUE(r);
  const auto begin = std::chrono::steady_clock::now();
  feed(*r, fed, true);
  RecordingOutcome out = r->finish();
  // Guards the front() below as well: a finished file means that the recording did start.
  ASSERT_EQ(out.files.size(), 1u);
  {
    std::lock_guard<std::mutex> g(w.lock);
    // Starting before the 1.5 s hold is over shows that the audio set it off and not the timer.
    EXPECT_LT(w.event_times.front() - begin, 1400ms);
  }
  EXPECT_EQ(codecs(out.files[0]), (std::vector<std::string>{"h264", "opus"}));
  // The held video from the first key unit is in the file.
  EXPECT_NEAR(duration_of(out.files[0]), 3.0, 0.2);
  EXPECT_EQ(decode_errors(out.files[0]), "");
}

// Two captures one after the other, each with its own SSRC.
std::vector<Datagram> joined(std::vector<Datagram> a, const std::vector<Datagram>& b) {
  // The second capture starts 40 ms after the last datagram of the first, which is one frame at 25
  // frames a second, so a paced feed runs on without a pause. With an empty first list the second
  // keeps its own times.
  const auto offset = a.empty() ? std::chrono::steady_clock::duration{} : a.back().at + 40ms;
  // Taken by value, because the shifted time must not change the caller's list.
  for (Datagram d : b) {
    d.at += offset;
    a.push_back(std::move(d));
  }
  return a;
}

// Joins two captures into one feed and varies the second. A new picture size or a new codec
// changes the parameter sets, which an MP4 track fixes at its start, so a new part is due. An
// identical setup must stay in one file even though its SSRC is new.
TEST(Recorder, CodecAndParameterSetChangesRollToNewParts) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_roll");
  struct Case {
    const char* name;
    std::optional<Video> second;
    std::string second_size;
    std::vector<std::string> files;
    // Looked at just when the case expects two files, which is why the one-file row leaves it
    // empty.
    std::vector<std::string> second_codecs;
  };
  const bool x265 = fixture::have_encoder("libx265");
  std::vector<Case> cases = {
      {"new SPS (resolution)", Video::H264, "480x270", {"roll.mp4", "roll part 2.mp4"}, {"h264", "opus"}},
      {"same SPS", Video::H264, "320x240", {"roll.mp4"}, {}},
  };
  // Added as a row of its own rather than skipping the test, so the H.264 rows still run where
  // libx265 is missing.
  if (x265) cases.push_back({"H.264 then H.265", Video::H265, "320x240", {"roll.mp4", "roll part 2.mp4"}, {"hevc", "opus"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index names its folder. The pointer difference works because the loop variable is
    // a reference into the vector; with a copy it would be meaningless.
    const std::string sub = dir + "/" + std::to_string(&c - cases.data());
    stdfs::create_directories(sub);
    fixture::CaptureSpec one;
    one.video = Video::H264;
    one.audio = true;
    one.seconds = 2.0;
    one.realtime = true;
    // Copied from the first spec, so that the codec and the size are the two settings that can
    // differ.
    fixture::CaptureSpec two = one;
    two.video = c.second;
    two.size = c.second_size;
    auto media = joined(fixture::capture_rtp(sub, one), fixture::capture_rtp(sub, two));
    Watch w;
    log::CaptureSink cap;
    auto r = Recorder::start(w.config(sub, "roll"));
    ASSERT_TRUE(r);
    // Paced, because the recorder ties a new SSRC to the wall clock; pushed in a burst, the second
    // stream would seem to begin right on top of the first.
    feed(*r, media, true);
    RecordingOutcome out = r->finish();
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_EQ(w.started(), c.files);
    // Has to stop the test on a mismatch, since the checks below index out.files[1].
    ASSERT_EQ(out.files.size(), c.files.size());
    if (c.files.size() == 2) {
      EXPECT_EQ(codecs(out.files[1]), c.second_codecs);
    }
    // The second stream re-anchors the clock (its own SSRC).
    for (const auto& f : out.files) EXPECT_EQ(decode_errors_own_time(f), "") << f;
    // An empty optional compares unequal to a value, so this branch is taken for the H.265 row
    // alone.
    if (c.second == Video::H265) {
      EXPECT_EQ(probe(out.files[1], "stream=codec_tag_string", "-select_streams v"), "hvc1\n");
      EXPECT_TRUE(cap.contains(log::Level::Info, kRecorderTarget, kCodecChangedLog, {{"codec", "H265"}}));
    }
  }
}

// The fingerprint decides whether a key unit still fits the running file. It is built from the
// parameter sets found between Annex B start codes, and the picture data after them must not
// affect it.
TEST(RecorderFingerprint, SpsAndVpsCountThePpsDoesNot) {
  // The same SPS with another PPS keeps the fingerprint (and so the file).
  Bytes sps_pps_a = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88};
  // Differs from the first in one PPS byte, 0x3C for 0x38. The header byte 0x68 gives NAL type
  // 0x68 & 0x1F = 8, a PPS, while 0x67 gives 7, an SPS.
  Bytes sps_pps_b = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88};
  // Here the last SPS byte changes from 0x1E to 0x1F, the level, while the PPS matches the first
  // sample again. A difference in the result can therefore come from the SPS alone.
  Bytes sps_c = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88};
  EXPECT_EQ(parameter_set_fingerprint(sps_pps_a, false), parameter_set_fingerprint(sps_pps_b, false));
  EXPECT_NE(parameter_set_fingerprint(sps_pps_a, false), parameter_set_fingerprint(sps_c, false));
  // Shows the layout: a four-byte big-endian length, then the NAL without its start code. The SPS
  // 67 42 00 1E is 4 bytes long, hence 0 0 0 4 in front; the PPS and the 0x65 slice leave no
  // trace.
  EXPECT_EQ(parameter_set_fingerprint(sps_pps_a, false), (Bytes{0, 0, 0, 4, 0x67, 0x42, 0x00, 0x1E}));
  // H.265: VPS and SPS count, the PPS not; a three-byte start code ends the NAL before it.
  Bytes hevc = {0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xC1};
  // In H.265 the type is (byte >> 1) & 0x3F: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS) and 0x44
  // gives 34 (PPS). The SPS is followed by a four-byte start code whose first zero must not count
  // towards it, so its length stays 3.
  EXPECT_EQ(parameter_set_fingerprint(hevc, true),
            (Bytes{0, 0, 0, 3, 0x40, 0x01, 0x0C, 0, 0, 0, 3, 0x42, 0x01, 0x01}));
}

// An MP4 and its journal share one stem, so a name is free just when neither file exists. The
// search goes from the plain name through "(2)" to "(999)" and then gives up instead of
// overwriting something.
TEST(Recorder, TakenNamesGiveVariantsUpToTheLast) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_names");
  auto media = fixture::capture_rtp(dir, Video::H264, true, 1.0);
  struct Case {
    const char* name;
    std::vector<std::string> taken;  // besides the plain name
    // True puts the obstacle at take.ts instead of take.mp4, to show that a journal left by an
    // earlier recording also blocks its name.
    bool plain_journal_only;
    std::string expect_file;  // empty: the recording fails
  };
  std::vector<std::string> all;
  // Fills 2 to 999, which is 998 names; with the plain one, 999 stems are taken and the search has
  // nowhere left to go.
  for (int i = 2; i <= 999; ++i) all.push_back("take (" + std::to_string(i) + ").mp4");
  const std::vector<Case> cases = {
      {"the plain name taken", {}, false, "take (2).mp4"},
      {"only the plain name's journal taken", {}, true, "take (2).mp4"},
      {"every variant taken", all, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir + "/" + std::to_string(&c - cases.data());
    stdfs::create_directories(sub);
    // One byte is enough, as the name counts and not the content. The same byte is read back at
    // the end.
    kestrune::testing::write_file(sub + (c.plain_journal_only ? "/take.ts" : "/take.mp4"), "x");
    for (const auto& t : c.taken) kestrune::testing::write_file(sub + "/" + t, "x");
    Watch w;
    auto r = Recorder::start(w.config(sub, "take"));
    // Succeeds even with all names taken, because a name is chosen when the first file begins and
    // not here.
    ASSERT_TRUE(r);
    feed(*r, media);
    RecordingOutcome out = r->finish();
    if (c.expect_file.empty()) {
      EXPECT_TRUE(out.files.empty());
      // The outcome and the event have to carry the same text: the prefix that says no file could
      // be made, followed by the reason.
      EXPECT_EQ(out.error, std::string(kNoFilePrefix) + std::string(kNoFreeName));
      EXPECT_EQ(w.failures(), std::vector<std::string>{std::string(kNoFilePrefix) + std::string(kNoFreeName)});
    } else {
      ASSERT_EQ(out.files.size(), 1u);
      EXPECT_EQ(out.files[0].filename(), c.expect_file);
      EXPECT_FALSE(out.error);
      // The file that was there before must still hold its single byte, so the recorder neither
      // truncated nor replaced it.
      EXPECT_EQ(kestrune::testing::read_file(sub + (c.plain_journal_only ? "/take.ts" : "/take.mp4")), "x");
    }
  }
}

// A leap in the sender's clock or a fresh SSRC breaks the link between RTP time and file time. The
// recorder has to tie them together again, so that the file shows neither a 20 s hole nor a step
// backwards.
TEST(Recorder, TimestampJumpAndNewSsrcKeepVideoTimesRising) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_jump");
  fixture::CaptureSpec spec;
  spec.video = Video::H264;
  spec.audio = true;
  spec.seconds = 4.0;
  spec.realtime = true;
  auto media = fixture::capture_rtp(dir, spec);
  struct Case {
    const char* name;
    bool new_ssrc;
  };
  for (const Case c : {Case{"timestamp jump of 20 s", false}, Case{"new SSRC", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<Datagram> fed = media;
    for (Datagram& d : fed) {
      // Packets before the break stay as captured, so a running file exists when the clock
      // changes.
      if (d.at < 2000ms) continue;
      // From 2 s on: the clock leaps 20 s ahead (or the stream gets a new SSRC).
      const std::uint32_t rate = d.is_video ? 90000 : 48000;
      // The timestamp is taken apart and put together again by hand. For the leap it grows by 20 s
      // in the stream's own clock: 1,800,000 ticks for video, 960,000 for audio. Unsigned addition
      // wraps past 32 bits just as RTP timestamps do.
      std::uint32_t ts = (std::uint32_t{d.data[4]} << 24) | (d.data[5] << 16) | (d.data[6] << 8) | d.data[7];
      if (!c.new_ssrc) ts += 20 * rate;
      // Written back in network order: i = 0 stores the bits from 24 up, i = 3 the lowest eight.
      for (int i = 0; i < 4; ++i) d.data[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
      // XOR with a constant other than zero is sure to change the SSRC, and it changes it alike in
      // all packets of one stream, so each stream stays in one piece after the break.
      if (c.new_ssrc) d.data[11] ^= 0x5A;
    }
    Watch w;
    // Each case records into its own folder, so the second does not find its name taken by the
    // first.
    auto r = Recorder::start(w.config(dir + "/" + (c.new_ssrc ? "ssrc" : "jump"), "jump"));
    ASSERT_TRUE(r);
    feed(*r, fed, true);
    RecordingOutcome out = r->finish();
    EXPECT_FALSE(out.error) << *out.error;
    ASSERT_FALSE(out.files.empty());
    const auto f = out.files[0].string();
    std::vector<std::string> pts = fixture::lines_of(probe(f, "packet=pts", "-select_streams v"));
    // 4 s at 25 frames a second are about 100 packets. With an almost empty list the loop below
    // would prove nothing.
    ASSERT_GT(pts.size(), 50u);
    // Equal neighbours are allowed, a step back is not. It asserts rather than expects, so the
    // first bad pair ends the test instead of filling the log.
    for (std::size_t i = 1; i < pts.size(); ++i) ASSERT_GE(std::stoll(pts[i]), std::stoll(pts[i - 1])) << i;
    // Re-anchored on the wall clock: the file plays as long as it was fed.
    EXPECT_NEAR(duration_of(f), 4.0, 0.3);
    // The check in the file's own time base is needed here: after the clock is tied to the wall
    // clock again, two frames may lie closer together than one frame interval.
    EXPECT_EQ(decode_errors_own_time(f), "");
    (void)ssrc_of;
  }
}

// Sound that comes before the first picture would give the file a start with nothing to show. The
// file has to begin with its first key unit, and earlier audio is left out.
TEST(Recorder, AudioBeforeTheFirstVideoFrameIsNotWritten) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_audio_first");
  fixture::CaptureSpec spec;
  spec.video = Video::H264;
  spec.audio = true;
  spec.seconds = 3.0;
  spec.realtime = true;
  auto media = fixture::capture_rtp(dir, spec);
  // Video from 1 s on (its first key unit then comes at 1 s), audio throughout.
  std::vector<Datagram> fed;
  bool video_started = false;
  for (const Datagram& d : media) {
    // Cuts by capture time, so the video may resume in the middle of a picture group; the recorder
    // then still has to wait for the next key unit.
    if (d.is_video && d.at < 1000ms) continue;
    video_started = video_started || d.is_video;
    fed.push_back(d);
  }
  // Makes sure that the filter left some video; without it no file could start and the failure
  // below would point the wrong way.
  ASSERT_TRUE(video_started);
  Watch w;
  auto r = Recorder::start(w.config(dir, "audio first"));
  ASSERT_TRUE(r);
  feed(*r, fed, true);
  RecordingOutcome out = r->finish();
  ASSERT_EQ(out.files.size(), 1u) << (out.error ? *out.error : "");
  const auto f = out.files[0].string();
  // One packet is read from each stream, its time in seconds and not in ticks, because the two
  // streams have different time bases.
  const auto video_pts = fixture::lines_of(probe(f, "packet=pts_time", "-select_streams v -read_intervals %+#1"));
  const auto audio_pts = fixture::lines_of(probe(f, "packet=pts_time", "-select_streams a -read_intervals %+#1"));
  ASSERT_EQ(video_pts.size(), 1u);
  ASSERT_EQ(audio_pts.size(), 1u);
  // The extra millisecond absorbs rounding between the two time bases; apart from that, audio may
  // not start before video.
  EXPECT_GE(std::stod(audio_pts[0]) + 0.001, std::stod(video_pts[0]));
  // The file covers from the first key unit (about 2 s of the 3).
  EXPECT_LT(duration_of(f), 2.3);
  EXPECT_EQ(decode_errors(f), "");
}

// Ending a recording that received nothing is a normal outcome and no error. The test needs no
// ffmpeg, since nothing is ever pushed and so no file begins.
TEST(Recorder, FinishRightAfterStartGivesNothing) {
  const std::string dir = kestrune::testing::scratch_dir("rec_empty");
  Watch w;
  auto r = Recorder::start(w.config(dir, "empty"));
  ASSERT_TRUE(r);
  RecordingOutcome out = r->finish();
  EXPECT_TRUE(out.files.empty());
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.duration_ms, 0u);
  // The folder was made, but neither a journal nor an MP4 may exist before the first key unit.
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_TRUE(w.events.empty());
}

// A bad ffmpeg path does not fail start(), because the program is launched when the first file
// begins. The failure then has to arrive in three places with one text: the event, the outcome and
// the log.
TEST(Recorder, MissingFfmpegFailsAndLeavesNoFile) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_no_ffmpeg");
  auto media = fixture::capture_rtp(dir, Video::H264, true, 1.0);
  const std::string out_dir = dir + "/out";
  Watch w;
  log::CaptureSink cap;
  auto r = Recorder::start(w.config(out_dir, "missing", dir + "/no-such-ffmpeg"));
  ASSERT_TRUE(r);
  // Returns early once the writer has given up, since push() then answers false.
  feed(*r, media);
  RecordingOutcome out = r->finish();
  EXPECT_TRUE(w.started().empty());
  const auto failures = w.failures();
  // Exactly one: datagrams that are still queued when the writer stops must not produce a second
  // report.
  ASSERT_EQ(failures.size(), 1u);
  // rfind with position 0 looks at the start of the string alone, so this asks whether the text
  // begins with the prefix. The next line then makes sure that a reason follows it.
  EXPECT_EQ(failures[0].rfind(std::string(kFfmpegDidNotStart), 0), 0u) << failures[0];
  EXPECT_GT(failures[0].size(), kFfmpegDidNotStart.size());
  EXPECT_EQ(out.error, failures[0]);
  EXPECT_TRUE(out.files.empty());
  // The journal is gone as well, since it holds nothing worth keeping. As names_in throws on a
  // missing folder, this also shows that the folder was made.
  EXPECT_TRUE(names_in(out_dir).empty());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kRecorderTarget, kRecordingStopsLog, {{"error", failures[0]}}));
}

// Runs on the network side, push() must not block. The test parks the writer thread inside a
// callback, fills the queue past its bound and checks that the surplus is counted, not waited for.
TEST(Recorder, AFullQueueDropsWithoutWaitingAndSaysSoAtTheEnd) {
  const std::string dir = kestrune::testing::scratch_dir("rec_full");
  std::mutex m;
  std::condition_variable cv;
  bool pushed = false;
  std::string writer_name;
  RecorderConfig c;
  c.ffmpeg = "ffmpeg";
  c.dir = dir;
  c.stem = "full";
  c.on_event = [](const RecorderEvent&) {};
  // The first key-frame request holds the writer until the queue has overflowed.
  c.request_keyframe = [&] {
    std::unique_lock<std::mutex> g(m);
    // /proc/thread-self names the calling thread, so the read has to happen here on the writer. It
    // runs once; a filled name also tells the test thread that the writer has arrived.
    if (writer_name.empty()) writer_name = kestrune::testing::read_file("/proc/thread-self/comm");
    // wait_for gives the mutex back while it waits, or the test thread could neither read the name
    // nor set the flag. The 10 s limit keeps a failed assertion from hanging the run, and once
    // pushed is true later requests return at once.
    cv.wait_for(g, 10s, [&] { return pushed; });
  };
  log::CaptureSink cap;
  auto r = Recorder::start(std::move(c));
  ASSERT_TRUE(r);
  // Waits up to a second for the writer to be parked. Pushing earlier would let it take datagrams
  // out of the queue, and the count of lost ones would no longer be exact.
  for (int i = 0; i < 200 && [&] { std::lock_guard<std::mutex> g(m); return writer_name.empty(); }(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const Bytes junk(100, 0);  // no RTP: ignored by the writer
  const auto begin = std::chrono::steady_clock::now();
  // push() answers true for dropped datagrams too: false means that the writer has ended, not that
  // the queue is full.
  for (std::size_t i = 0; i < kQueueCapacity + 1000; ++i) ASSERT_TRUE(r->push(junk, i % 2 == 0));
  // Far below the 10 s for which the writer can be held, so a push that waited for room would be
  // noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  // With the writer parked nothing leaves the queue: it takes kQueueCapacity datagrams and the
  // other 1000 are lost.
  EXPECT_EQ(r->lost(), 1000u);
  {
    // The flag changes under the mutex, so the change cannot slip in between the writer's check
    // and its sleep.
    std::lock_guard<std::mutex> g(m);
    pushed = true;
  }
  cv.notify_all();
  RecordingOutcome out = r->finish();
  EXPECT_TRUE(out.files.empty());
  EXPECT_FALSE(out.error);
  // The loss is logged with its total; the 1000 here has to match lost() above.
  EXPECT_TRUE(cap.contains(log::Level::Warn, kRecorderTarget, kQueueFullLog, {{"lost", "1000"}}));
  // The writer runs under its own name (Linux keeps 15 bytes of one).
  EXPECT_EQ(writer_name, std::string(kWriterThreadName) + "\n");
}

// The writer only borrows what it takes; the pushing side lets go of it once
// the writer is through, so the sender's store can reuse the buffer.
TEST(Recorder, ASharedDatagramIsLetGoOnThePushingSideOnceTheWriterIsThrough) {
  // Follows the reference count of one shared datagram from the push until the recorder has let go
  // of it.
  const std::string dir = kestrune::testing::scratch_dir("rec_let_go");
  Watch w;
  auto r = Recorder::start(w.config(dir, "let-go"));
  ASSERT_TRUE(r);
  RecorderFeed feed = r->feed();
  auto datagram = std::make_shared<const Bytes>(Bytes(100, 0));  // no RTP: ignored by the writer
  // Passed as a shared pointer and not as bytes, so the feed can hold a reference in place of a
  // copy; the count stays above 1 for as long as it does.
  ASSERT_TRUE(feed.push(datagram, true));
  const Bytes filler(100, 0);
  // A deadline turns a reference that is never released into a failed expectation instead of an
  // endless loop.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // The release happens on the pushing side, so the test has to keep pushing: each filler gives
  // the feed an occasion to drop what the writer has finished with. The 1 ms pause lets the writer
  // keep up.
  while (datagram.use_count() != 1 && std::chrono::steady_clock::now() < limit) {
    ASSERT_TRUE(feed.push(filler, false));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(datagram.use_count(), 1);
  // Nothing may have been dropped, or the reference could have gone because the queue was full and
  // not because the writer was through.
  EXPECT_EQ(r->lost(), 0u);
  (void)r->finish();
}

// Unlike a missing ffmpeg, a folder problem is known at once, so start() itself returns the error
// and no event follows.
TEST(Recorder, AFolderThatCannotBeMadeFailsTheStart) {
  const std::string dir = kestrune::testing::scratch_dir("rec_no_folder");
  // A regular file in the middle of the path makes creating the folder fail whatever rights the
  // user has, so the test also holds when run as root.
  kestrune::testing::write_file(dir + "/file", "x");
  Watch w;
  auto r = Recorder::start(w.config(dir + "/file/recordings", "nowhere"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(w.events.empty());
}

// The false answer is how a sender learns that it can stop; feed() above relies on it.
TEST(Recorder, PushAfterTheWriterEndedAnswersFalse) {
  const std::string dir = kestrune::testing::scratch_dir("rec_gone");
  Watch w;
  // The ffmpeg path leads nowhere, which does not matter: no key unit arrives, so the program is
  // not launched.
  auto r = Recorder::start(w.config(dir, "gone", dir + "/no-such-ffmpeg"));
  ASSERT_TRUE(r);
  (void)r->finish();
  EXPECT_FALSE(r->push(Bytes{0x80, 96}, true));
}

// A session name comes from outside and ends up in a file name. The cases fix which characters are
// replaced, which vanish, and what is used when nothing remains.
TEST(RecorderNames, FileStemAndCleanName) {
  // tm counts years from 1900 and months from 0, so these fields mean 31 January 2025, 14:05:09.
  // Passing the time in keeps the expected stems fixed.
  std::tm when{};
  when.tm_year = 2025 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 31;
  when.tm_hour = 14;
  when.tm_min = 5;
  when.tm_sec = 9;
  struct Case {
    std::string name;
    std::string stem;
  };
  const std::string hundred(100, 'a');
  // Spaces and dots are trimmed at both ends and runs of white space shrink to one space; a name
  // left empty becomes "session". In the last row 30 + 10 + 30 = 70 characters are cut to 30 + 10
  // + 20 = 60. Those 60 take 70 bytes, as each é needs two, so a cut at 60 bytes would give a
  // shorter stem.
  const std::vector<Case> cases = {
      {"Office PC", "Kestrune Office PC 2025-01-31 14-05-09"},
      {hundred, "Kestrune " + std::string(60, 'a') + " 2025-01-31 14-05-09"},
      {" . .. . ", "Kestrune session 2025-01-31 14-05-09"},
      {"", "Kestrune session 2025-01-31 14-05-09"},
      {"a/b:c", "Kestrune a-b-c 2025-01-31 14-05-09"},
      {"evil\u202Egpj.exe", "Kestrune evilgpj.exe 2025-01-31 14-05-09"},
      {"  two \t  words\n", "Kestrune two words 2025-01-31 14-05-09"},
      {"..dots..", "Kestrune dots 2025-01-31 14-05-09"},
      // 60 characters counted as characters, not bytes.
      {std::string(30, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" + std::string(30, 'y'),
       "Kestrune " + std::string(30, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" +
           std::string(20, 'y') + " 2025-01-31 14-05-09"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_stem(c.name, when), c.stem) << c.name;
  // Nine characters that Windows does not allow in file names, each replaced by one dash.
  EXPECT_EQ(clean_name("\"*/:<>?\\|"), "---------");
  // Control characters turn into spaces, including DEL and U+0085. The literal is split because a
  // hex escape takes in all hex digits that follow: unsplit, \x01b would be read as one character.
  EXPECT_EQ(clean_name(std::string("a\x01" "b\x7f" "c\u0085d")), "a b c d");
  // Marks that steer text direction are removed without a space. They are invisible and could make
  // a name look as if it ended in another extension.
  EXPECT_EQ(clean_name("x\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069y"), "xy");
  // Letters and dashes beyond ASCII stay as they are; the rules do not reduce a name to plain
  // ASCII.
  EXPECT_EQ(clean_name("Büro — PC"), "Büro — PC");
}

// Fixes the order of the sources: the environment variable, then user-dirs.dirs, then Videos in
// the home folder. "Kestrune" is added to whichever one wins.
TEST(RecorderNames, RecordingsFolderFollowsTheVideosFolder) {
  const std::string dir = kestrune::testing::scratch_dir("rec_dirs");
  stdfs::create_directories(dir + "/cfg");
  // The comment line and the music entry come first, so the reader has to pick out the right key,
  // and $HOME has to be replaced by the home folder.
  kestrune::testing::write_file(dir + "/cfg/user-dirs.dirs",
                                "# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  stdfs::create_directories(dir + "/abs");
  kestrune::testing::write_file(dir + "/abs/user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/videos\"\n");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string expect;
  };
  // The fourth row points to a configuration folder without the file, which gives the default. In
  // the fifth a relative XDG_VIDEOS_DIR is passed over as if unset, and in the last USERPROFILE
  // stands in for a missing HOME.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}, {"XDG_VIDEOS_DIR", "/media/v"}}, "/media/v/Kestrune"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", dir + "/cfg"}}, "/home/u/Filme/Kestrune"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", dir + "/abs"}}, "/srv/videos/Kestrune"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", dir + "/none"}}, "/home/u/Videos/Kestrune"},
      {{{"HOME", "/home/u"}, {"XDG_VIDEOS_DIR", "relative"}, {"XDG_CONFIG_HOME", dir + "/none"}},
       "/home/u/Videos/Kestrune"},
      {{{"USERPROFILE", "/home/p"}, {"XDG_CONFIG_HOME", dir + "/none"}}, "/home/p/Videos/Kestrune"},
  };
  for (const Case& c : cases) {
    // The lookup is handed in as a function, so the cases neither depend on the machine's
    // environment nor change it for other tests.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [k, v] : c.env) {
        if (k == name) return v;
      }
      return std::nullopt;
    };
    EXPECT_EQ(recordings_dir(env), stdfs::path(c.expect));
  }
  auto nothing = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // With no variable at all the base folder is left open; just the last two parts of the path are
  // fixed.
  EXPECT_EQ(recordings_dir(nothing).filename(), "Kestrune");
  EXPECT_EQ(recordings_dir(nothing).parent_path().filename(), "Videos");
}

// The whole list is compared because its order carries meaning: ffmpeg applies an option to the
// next file named, so what stands before -i describes the input and what follows it the output.
TEST(RecorderArguments, CopyArgumentsExactly) {
  // The live case: the stream arrives on standard input, where no file extension hints at its
  // format, hence the explicit mpegts. With false the video is H.264 and no tag is set.
  EXPECT_EQ(copy_arguments("pipe:0", false, "/r/a.mp4"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-f", "mpegts", "-i", "pipe:0", "-map", "0",
                                      "-c", "copy", "-strict", "experimental", "-f", "mp4", "-y", "/r/a.mp4"}));
  // The remux of an H.265 journal: the same list with a file as input and the hvc1 tag added among
  // the output options.
  EXPECT_EQ(copy_arguments("/r/a.ts", true, "/r/a.mp4"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-f", "mpegts", "-i", "/r/a.ts", "-map",
                                      "0", "-c", "copy", "-tag:v", "hvc1", "-strict", "experimental", "-f", "mp4", "-y",
                                      "/r/a.mp4"}));
}

// ---------------------------------------------------------------- journal

// The ffmpeg child of this process that writes `path`.
int ffmpeg_writing(const std::string& path) {
  // Recognises the process by its command line, which holds the output path as one argument. The
  // arguments are separated by NUL bytes, but std::string searches across those. If no child
  // matches, the answer is -1.
  for (int pid : kestrune::testing::children_of()) {
    const std::string cmd = kestrune::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find(path) != std::string::npos) return pid;
  }
  return -1;
}

// Kills ffmpeg in mid-recording. An MP4 cut off like that has no index and cannot be played, so
// the file must be made again from the journal that the recorder writes alongside.
TEST(RecorderJournal, KilledFfmpegLeavesAPlayableFileFromTheJournal) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_kill_ffmpeg");
  auto media = fixture::capture_rtp(dir, Video::H264, true, 3.0);
  const std::string out_dir = dir + "/out";
  Watch w;
  auto r = Recorder::start(w.config(out_dir, "killed"));
  ASSERT_TRUE(r);
  // Half goes in before the kill and half after it, so the recorder has a running file to lose and
  // later meets the closed pipe.
  const std::size_t half = media.size() / 2;
  feed(*r, std::vector<Datagram>(media.begin(), media.begin() + static_cast<std::ptrdiff_t>(half)));
  for (int i = 0; i < 200 && w.started().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(w.started().empty());
  const int pid = ffmpeg_writing(out_dir + "/killed.mp4");
  // Has to stop the test here: kill() with -1 would send the signal to every process this user may
  // signal.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(kestrune::testing::ends_within(pid, 5000ms));
  // Feeding on meets the dead pipe (once the 256 KiB buffer is passed or at the end).
  for (const Datagram& d : std::vector<Datagram>(media.begin() + static_cast<std::ptrdiff_t>(half), media.end())) {
    // The answer is ignored on purpose; feed() would stop at the first false.
    r->push(d.data, d.is_video);
    std::this_thread::sleep_for(50us);
  }
  RecordingOutcome out = r->finish();
  // An error and a file together: the recording did break off, yet what the journal held was saved
  // under the planned name.
  ASSERT_TRUE(out.error);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0], stdfs::path(out_dir + "/killed.mp4"));
  EXPECT_EQ(codecs(out.files[0]), (std::vector<std::string>{"h264", "opus"}));
  // Just a lower bound, because how much had reached the journal by the kill depends on timing.
  EXPECT_GT(duration_of(out.files[0]), 0.5);
  EXPECT_EQ(decode_errors(out.files[0]), "");
  EXPECT_GT(out.duration_ms, 0u);
  // Once the MP4 has been made from it, the journal is removed.
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"killed.mp4"});
}

// When even the remux fails, the journal is the last copy of the recording. It must be kept and
// reported as the result, not deleted.
TEST(RecorderJournal, AJournalWhoseRemuxFailsStaysListed) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_bad_ffmpeg");
  auto media = fixture::capture_rtp(dir, Video::H264, true, 1.0);
  // An "ffmpeg" that takes its input and then fails, also for the remux.
  const std::string fake = dir + "/broken-ffmpeg";
  // cat drains the input first, so the recorder meets no broken pipe and learns of the failure
  // from the exit status and the line on standard error.
  kestrune::testing::write_file(fake, "#!/bin/sh\ncat >/dev/null\necho 'broken: no muxer' >&2\nexit 1\n");
  stdfs::permissions(fake, stdfs::perms::owner_all);
  const std::string out_dir = dir + "/out";
  Watch w;
  log::CaptureSink cap;
  auto r = Recorder::start(w.config(out_dir, "broken", fake));
  ASSERT_TRUE(r);
  feed(*r, media);
  RecordingOutcome out = r->finish();
  // The text that ffmpeg printed is passed on as it is, without its newline.
  EXPECT_EQ(out.error, "broken: no muxer");
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0], stdfs::path(out_dir + "/broken.ts"));
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"broken.ts"});
  // A file that could not be finished adds nothing to the reported length, although the journal
  // does hold media.
  EXPECT_EQ(out.duration_ms, 0u);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kRecorderTarget, kFileNotGoodLog, {{"error", "broken: no muxer"}}));
  // What the journal kept is the stream itself: real ffmpeg reads it (ffprobe
  // lists a transport stream's streams under its program too).
  auto kept = codecs(out.files[0]);
  // Guards the iterator arithmetic below, which steps back two places from the end.
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(kept.end() - 2, kept.end()), (std::vector<std::string>{"h264", "opus"}));
  EXPECT_EQ(decode_errors(out.files[0]), "");
}

// The capture as the record child reads it.
void write_dump(const std::string& path, const std::vector<Datagram>& media) {
  // Writes each datagram as a four-byte big-endian length, one byte that is 1 for video and 0 for
  // audio, then the data. A video packet of 1200 bytes starts with 00 00 04 B0 01. The stream
  // closes when the function returns, so the file is complete before a child opens it.
  std::ofstream out(path, std::ios::binary);
  for (const Datagram& d : media) {
    const auto n = static_cast<std::uint32_t>(d.data.size());
    const char head[5] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n), static_cast<char>(d.is_video ? 1 : 0)};
    out.write(head, 5);
    out.write(reinterpret_cast<const char*>(d.data.data()), static_cast<std::streamsize>(d.data.size()));
  }
}

// The journal is a safeguard, so failing to write it must not end the live recording. A file size
// limit between the sizes of the MP4 and the journal makes just the journal fail.
TEST(RecorderJournal, AJournalThatCannotBeWrittenStopsAloneAndTheRecordingGoesOn) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_journal_full");
  fixture::CaptureSpec spec;
  spec.video = Video::H264;
  spec.audio = true;
  spec.seconds = 3.0;
  // A small picture keeps the bit rate low. The fixed packet headers and padding of a transport
  // stream then weigh more, which widens the gap between the two sizes.
  spec.size = "160x120";
  auto media = fixture::capture_rtp(dir, spec);
  const std::string dump = dir + "/capture.bin";
  write_dump(dump, media);
  // A first run tells the sizes: the journal (transport stream) is larger than the MP4.
  auto run = [&](const std::string& out_dir, const std::string& limit, const std::string& path_first = "") {
    stdfs::create_directories(out_dir);
    std::string cmd = "ulimit -f " + limit + "; ";
    if (!path_first.empty()) cmd += "PATH=" + shell_quote(path_first) + ":\"$PATH\" ";
    cmd += "exec " + shell_quote(kRecordChild) + " " + shell_quote(out_dir) + " full " + shell_quote(dump) + " finish";
    return fixture::run_capture("sh -c " + shell_quote(cmd));
  };
  // The sizes first: the MP4 of a plain run, and the journal that a failing
  // "ffmpeg" (first on PATH) leaves.
  const std::string sizes_dir = dir + "/sizes";
  // Without a limit this run must succeed; it gives the size of the finished MP4.
  std::string first = run(sizes_dir, "unlimited");
  ASSERT_NE(first.find("file " + sizes_dir + "/full.mp4"), std::string::npos) << first;
  const auto mp4_size = stdfs::file_size(sizes_dir + "/full.mp4");
  const std::string fake_dir = dir + "/fake";
  stdfs::create_directories(fake_dir);
  // Reads all its input and fails, so the child is left with a complete journal that can be
  // measured.
  kestrune::testing::write_file(fake_dir + "/ffmpeg", "#!/bin/sh\ncat >/dev/null\nexit 1\n");
  stdfs::permissions(fake_dir + "/ffmpeg", stdfs::perms::owner_all);
  const std::string kept_dir = dir + "/kept";
  std::string kept = run(kept_dir, "unlimited", fake_dir);
  ASSERT_NE(kept.find("file " + kept_dir + "/full.ts"), std::string::npos) << kept;
  const auto ts_size = stdfs::file_size(kept_dir + "/full.ts");
  // Between the two: the MP4 fits, the journal does not.
  const std::uint64_t limit_bytes = (mp4_size + ts_size) / 2;
  // A gap above 2048 bytes puts the midpoint more than 1024 bytes from either size, so rounding
  // down to blocks cannot push it under the MP4.
  ASSERT_GT(ts_size, mp4_size + 2048) << "the stream is too small to tell the two apart";
  const std::string out_dir = dir + "/limited";
  // In sh, ulimit -f counts blocks of 512 bytes. With an MP4 of 100,000 and a journal of 110,000
  // bytes the middle is 105,000, and 105,000 / 512 gives 205 blocks, or 104,960 bytes: room for
  // the first and not for the second.
  const std::string out = run(out_dir, std::to_string(limit_bytes / 512));
  EXPECT_NE(out.find("warn " + std::string(kJournalStopsLog)), std::string::npos) << out;
  // Once only, and the live recording went on to a good file.
  EXPECT_EQ(out.find("warn " + std::string(kJournalStopsLog)), out.rfind("warn " + std::string(kJournalStopsLog)));
  // The lost journal is a warning; the recording itself must not report an error.
  EXPECT_EQ(out.find("error "), std::string::npos) << out;
  EXPECT_NE(out.find("file " + out_dir + "/full.mp4"), std::string::npos) << out;
  EXPECT_EQ(codecs(out_dir + "/full.mp4"), (std::vector<std::string>{"h264", "opus"}));
  EXPECT_EQ(decode_errors(out_dir + "/full.mp4"), "");
  // The journal that was cut short is removed too, once the MP4 is good.
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"full.mp4"});
}

// Tells whether another open handle holds the journal's lock. A file that cannot be opened counts
// as not locked.
bool journal_locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // flock() belongs to the open file and not to the process, so this fresh handle conflicts with a
  // lock held elsewhere. LOCK_NB makes it answer at once. If the lock was free, it is taken for a
  // moment and given back by close().
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

// The lock is what tells a journal in use from one left behind. While the recorder lives, recovery
// must skip its journal; after a SIGKILL, which leaves the process no chance to tidy up, the
// kernel drops the lock and recovery may take the file.
TEST(RecorderJournal, RecoveryTurnsTheJournalOfAKilledRecorderIntoItsFile) {
  REQUIRE_FFMPEG();
  const std::string dir = kestrune::testing::scratch_dir("rec_recover");
  auto media = fixture::capture_rtp(dir, Video::H264, true, 2.0);
  const std::string dump = dir + "/capture.bin";
  write_dump(dump, media);
  const std::string out_dir = dir + "/out";
  stdfs::create_directories(out_dir);
  // A journal of a recorder that still runs is left alone.
  auto child = kestrune::testing::Child::spawn_reading({kRecordChild, out_dir, "left", dump}, {}, dir + "/child.log");
  ASSERT_TRUE(child.running());
  // The child prints this line once it is recording; the wait makes sure that there is a journal
  // to look at and to leave behind.
  ASSERT_EQ(child.read_line(30000ms), "recording");
  const std::string journal = out_dir + "/left.ts";
  ASSERT_TRUE(stdfs::exists(journal));
  EXPECT_TRUE(journal_locked(journal));
  // An empty list means that the locked journal is skipped altogether, not reported as a failed
  // recovery.
  EXPECT_TRUE(recover_journals(out_dir, "ffmpeg").empty());
  ::kill(child.pid(), SIGKILL);
  ASSERT_TRUE(child.wait_exit(5000ms));
  // The lock went with the process.
  for (int i = 0; i < 100 && journal_locked(journal); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(journal_locked(journal));
  auto recovered = recover_journals(out_dir, "ffmpeg");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_TRUE(recovered[0].made);
  EXPECT_EQ(recovered[0].file, stdfs::path(out_dir + "/left.mp4"));
  // The journal is gone after a successful remux, so a later recovery will not find it again.
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"left.mp4"});
  EXPECT_EQ(codecs(out_dir + "/left.mp4"), (std::vector<std::string>{"h264", "opus"}));
  // Just over half of the 2 s is asked for, since the kill may cut off what had not yet been
  // written.
  EXPECT_GT(duration_of(out_dir + "/left.mp4"), 1.0);
  EXPECT_EQ(decode_errors(out_dir + "/left.mp4"), "");
  // A journal that cannot be remuxed stays.
  kestrune::testing::write_file(out_dir + "/junk.ts", "not a transport stream");
  recovered = recover_journals(out_dir, "ffmpeg");
  ASSERT_EQ(recovered.size(), 1u);
  // The entry is still reported, with made set to false, so a caller can tell a failed recovery
  // from having found nothing.
  EXPECT_FALSE(recovered[0].made);
  EXPECT_TRUE(stdfs::exists(out_dir + "/junk.ts"));
  EXPECT_FALSE(stdfs::exists(out_dir + "/junk.mp4"));
}

// Recovery again, but through the real program: starting it must turn a journal in the recordings
// folder into an MP4 without anyone asking.
TEST(Recorder, AJournalLeftBehindBecomesItsMp4WhenTheProgramStarts) {
  REQUIRE_FFMPEG();
  const std::string program = std::string(KESTRUNE_BINARY_DIR) + "/app/kestrune";
  if (!stdfs::exists(program)) GTEST_SKIP() << "skipped: kestrune is not built in " << program;
  kestrune::testing::ShortTempDir home;  // the show socket's path must fit a socket address
  const std::string videos = (home.path() / "vids").string();
  const std::string folder = videos + "/Kestrune";
  stdfs::create_directories(folder);
  // Makes the journal straight with ffmpeg, without a recorder. No process holds a lock on it,
  // just as after a crash.
  ASSERT_EQ(kestrune::testing::run_shell("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 "
                                         "-t 1 -c:v libx264 -pix_fmt yuv420p -f mpegts " +
                                         kestrune::testing::shell_quote(folder + "/left.ts")),
            0);
  // Settings that keep the program's traffic on this machine.
  const stdfs::path config = home.path() / "config/com.kestrune.app";
  stdfs::create_directories(config);
  kestrune::testing::write_file((config / "config.json").string(), R"({"relay": "127.0.0.1:9"})");
  const std::string h = home.path().string();
  // The home, configuration and videos folders all point into the temporary directory, so the
  // program neither reads nor changes the user's own. Port 0 lets the system pick a free one, so
  // parallel runs do not collide.
  auto child = kestrune::testing::Child::spawn(
      {program, "--serve-ui", "127.0.0.1:0"},
      {"HOME=" + h, "KESTRUNE_HOME=" + h, "XDG_VIDEOS_DIR=" + videos, "XDG_CONFIG_HOME=" + h + "/.config",
       "KESTRUNE_NO_ELEVATE=1", "KESTRUNE_PORTMAP=0", "NO_COLOR=1", "KESTRUNE_ACCOUNT_SERVER=https://127.0.0.1:9",
       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + h + "/no-bus", "DISPLAY", "WAYLAND_DISPLAY"},
      h + "/out.log");
  ASSERT_TRUE(child.running());
  const std::string made = folder + "/left.mp4";
  // Waits up to 30 s for the journal to disappear rather than for the MP4 to appear, since an MP4
  // may exist while it is still being written.
  for (int i = 0; i < 300 && stdfs::exists(folder + "/left.ts"); ++i) std::this_thread::sleep_for(100ms);
  ::kill(child.pid(), SIGTERM);
  // SIGTERM asks for an orderly end, and the program has to follow it within 10 s.
  EXPECT_TRUE(child.wait_exit(10s));
  // The whole folder is compared, so a journal still present or an extra file fails here; the
  // program's log is printed to show why.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"left.mp4"}) << app::testing::slurp(h + "/out.log");
  ASSERT_TRUE(stdfs::exists(made));
  // The test picture has no sound, so a single stream is right.
  EXPECT_EQ(codecs(made), std::vector<std::string>{"h264"});
  EXPECT_EQ(decode_errors(made), "");
}

}  // namespace
}  // namespace kestrune::app::recording
