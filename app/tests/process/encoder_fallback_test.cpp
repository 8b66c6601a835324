// The encoder fallback worker: its argument lists, shell scripts standing in
// for ffmpeg (found through the tool path) that fail, hang or report frames
// by encoder, and the real ffmpeg on an Xvfb sending RTP to a loopback port
// read back by a second ffmpeg.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/i18n/tr.hpp"
#include "app/process/encoder_fallback.hpp"
#include "app/process/tool_path.hpp"
#include "common/testing/child.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/proc.hpp"
#include "common/testing/stdin_pipe.hpp"
#include "common/testing/process.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/pipeline/command.hpp"
#include "support/env.hpp"

namespace kestrune::app::process {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace log = core::log;
using E = EncoderBackend;
using C = CaptureKind;
using core::pipeline::ArgList;
using Clock = std::chrono::steady_clock;

// Drives run_encoder_fallback from start to end and checks what it leaves behind: processes, log
// records, the statistics line, the status text and the UI event. A Stream builds the job around a
// ChildGroup and three recording doubles, and run_within runs it on a detached thread with a time
// limit. FakeFfmpeg supplies a script that notes its starts and then behaves by encoder name, so
// the tests can count attempts and follow pids. An encoder that settles stays in the group after
// the worker ends, so the tests stop it with kill_all.
class Status : public StatusChannel {
 public:
  void offer(std::string text) override {
    std::scoped_lock hold(mu_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> texts() {
    std::scoped_lock hold(mu_);
    // The copy is made under the lock, so the caller can look through it while the worker's thread
    // still offers texts.
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// Holds the statistics lines in the order of arrival. The worker writes from its own thread and
// the test reads from another, hence the lock on both sides.
class Stats : public HostStatistics {
 public:
  void host_line(std::string line) override {
    std::scoped_lock hold(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::scoped_lock hold(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Events : public UiEvents {
 public:
  void emit(std::string_view event, const core::json::Value& payload) override {
    std::scoped_lock hold(mu_);
    // The payload is turned into text at once, so the record does not depend on the caller's
    // object and tests can compare it as a string.
    seen_.emplace_back(std::string(event), payload.to_text());
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::scoped_lock hold(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// The request shared by the tests. The scripts never open the input or the destination, so
// placeholder values do; the test with the real ffmpeg puts its own display and port in. The
// 320x240 here is the encoded size, while the 1280x720 in the job's line is only text for the
// statistics.
core::pipeline::VideoEncodeRequest request(C capture = C::X11grab) {
  core::pipeline::VideoEncodeRequest r;
  r.input = ":0";
  r.vaapi_device = "/dev/dri/renderD128";
  r.dest = "rtp://127.0.0.1:9";
  r.width = 320;
  r.height = 240;
  r.fps = 15;
  r.bitrate_kbps = 1000;
  r.capture = capture;
  return r;
}

// The fresh worker of a stream: doubles for the notices, the group's scope.
struct Stream {
  ChildGroup group;
  std::shared_ptr<Status> status = std::make_shared<Status>();
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::shared_ptr<Events> events = std::make_shared<Events>();

  FallbackJob job(const std::vector<Candidate>& candidates, std::string ffmpeg) {
    // The scope belongs to the group as it is now. A kill_all between this call and the start of
    // the worker therefore already counts as a stop for this job.
    FallbackJob j(group.scope());
    for (auto c : candidates) j.candidates.push(c);
    // The first candidate's capture doubles as the planned one. An empty list has no front, so it
    // falls back to X11grab.
    j.plan.request = request(candidates.empty() ? C::X11grab : candidates.front().capture);
    j.plan.planned_capture = j.plan.request.capture;
    j.ffmpeg = std::move(ffmpeg);
    // By default the first plan is the first candidate, so a success at the first attempt changes
    // nothing the user was told. FirstWorks sets another value to get the other case.
    j.first_encoder = candidates.empty() ? E::Auto : candidates.front().encoder;
    j.line = {"1280x720", "H.264", "60 fps", "8"};
    j.host_stats = stats;
    j.status = status;
    j.events = events;
    j.peer = "peer-7";
    j.sid = 4242;
    // Made from the finished list, so it has to come after the pushes: VA-API and Software give
    // "VA-API, Software (CPU)".
    j.tried = tried_encoders_text(j.candidates);
    return j;
  }
};

// Runs the worker on a thread of its own, as the stream start does; false
// when it has not ended within the limit.
bool run_within(FallbackJob job, std::chrono::milliseconds limit) {
  // Shared, because the detached thread can outlive this call when the limit passes, and it still
  // has to set the promise then. A future that comes from a promise does not block in its
  // destructor, so giving up really returns.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([job = std::move(job), done]() mutable {
    run_encoder_fallback(std::move(job));
    done->set_value();
  }).detach();
  // A timeout only reports false; the worker is not stopped and goes on in its thread.
  return ended.wait_for(limit) == std::future_status::ready;
}

// A stand-in ffmpeg found by tool_path: notes each start ("pid args") and
// acts by the encoder named in its arguments.
struct FakeFfmpeg {
  // Frames reports progress and runs on, Fail prints an error and exits with 1, Exit ends with 0
  // without a word, and Hang runs on in silence.
  enum class Act { Frames, Fail, Exit, Hang };
  stdfs::path dir;
  stdfs::path starts;
  std::string path;

  FakeFfmpeg(const stdfs::path& d, const std::map<std::string, Act>& by_encoder, Act otherwise) : dir(d) {
    stdfs::create_directories(dir);
    starts = dir / "starts";
    // Gives the shell text of an action. Each one ends in exec or exit, so a matched case arm
    // never runs on into the text after esac, which is left for encoders that no arm names.
    const auto act = [](Act a) -> std::string {
      switch (a) {
        // A zero count comes first, which is not yet a frame, then a real one. With exec, sleep
        // takes over the shell's process, so the pid noted as $$ is the one that runs on and has
        // to be ended.
        case Act::Frames: return "echo 'frame=0' >&2; echo 'frame=3' >&2; exec sleep 60";
        case Act::Fail: return "echo 'Device creation failed: -22.' >&2; exit 1";
        case Act::Exit: return "exit 0";
        case Act::Hang: return "exec sleep 60";
      }
      return "exit 1";
    };
    std::ofstream script(dir / "ffmpeg");
    // One line for each start, appended before the script acts, so even a start that fails at once
    // is counted. It reads like "4711 -nostdin -nostats ...".
    script << "#!/bin/sh\necho \"$$ $*\" >> '" << starts.string() << "'\ncase \"$*\" in\n";
    // The blanks around the name make it match a whole argument: " libx264 " is found in "-c:v
    // libx264 -b:v", but not inside a longer word.
    for (const auto& [encoder, a] : by_encoder) script << "  *\" " << encoder << " \"*) " << act(a) << " ;;\n";
    script << "esac\n" << act(otherwise) << "\n";
    // Closed before anything starts it: the text has to be on disk, and Linux refuses to execute a
    // file that is still open for writing.
    script.close();
    stdfs::permissions(dir / "ffmpeg", stdfs::perms::owner_all);
    // The directory has to be registered before the lookup, since tool_path is what turns it into
    // the script's path.
    register_resource_dir(dir);
    path = tool_path("ffmpeg");
  }
  // The registration outlives this object unless it is taken back, and a later lookup would then
  // lead to this script.
  ~FakeFfmpeg() { register_resource_dir(std::nullopt); }

  struct Start {
    int pid = 0;
    std::string args;
  };
  // Reads the file anew on each call, so it shows the starts up to now. When nothing was started
  // there is no file, the stream does not open, and the list is empty.
  std::vector<Start> start_list() const {
    std::vector<Start> out;
    std::ifstream in(starts);
    for (std::string line; std::getline(in, line);) {
      // Only the first blank separates: "4711 -nostdin -nostats" becomes pid 4711 and the
      // arguments "-nostdin -nostats".
      const auto blank = line.find(' ');
      out.push_back({std::stoi(line.substr(0, blank)), line.substr(blank + 1)});
    }
    return out;
  }
  // Waits, bounded, until the script has been started `n` times.
  bool started(std::size_t n, std::chrono::milliseconds limit = 10s) const {
    const auto until = Clock::now() + limit;
    // More starts than asked for satisfy this too, so tests that need an exact number compare the
    // size of start_list afterwards.
    while (start_list().size() < n) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// Keeps only the process target, so that the exact record counts in the tests are not upset by
// what other parts log.
std::vector<log::Record> worker_records(const log::CaptureSink& cap) { return cap.of_target(kProcessTarget); }

// The text as the UI event carries it; the status channel gets the same with a "!" in front. An
// empty list of encoders still leaves the brackets, as " ()".
std::string failure_text(std::string_view tried) {
  return std::string(i18n::tr(kEncodeFailedKey)) + " (" + std::string(tried) + ")";
}

TEST(EncoderFallbackTest, ProcessArgs) {
  {
    EncodePlan plan;
    plan.request = request(C::X11grab);
    // For X11grab the process arguments are the core's own, with nothing added.
    EXPECT_EQ(encode_process_args(plan), core::pipeline::video_encode_args(plan.request).args);
  }
  struct Case {
    std::uint32_t width, height, fps;
    std::string scale, rate;
  };
  // The scale uses the requested size only when both sides are given. With either one zero it
  // keeps the source size, rounded down to even numbers: a width of 1367 gives trunc(683.5)*2 =
  // 1366. A rate of 0 becomes 1.
  for (const auto& c : {Case{1920, 1080, 60, "scale=1920:1080", "60"},
                        Case{0, 1080, 0, "scale=trunc(iw/2)*2:trunc(ih/2)*2", "1"},
                        Case{1280, 0, 30, "scale=trunc(iw/2)*2:trunc(ih/2)*2", "30"}}) {
    EncodePlan plan;
    plan.request = request(C::AvFoundation);
    plan.request.input = "1";
    plan.request.width = c.width;
    plan.request.height = c.height;
    plan.request.fps = c.fps;
    ArgList expected = core::pipeline::video_encode_args(plan.request).args;
    auto i = std::find(expected.begin(), expected.end(), "-i");
    ASSERT_NE(i, expected.end());
    // ffmpeg applies an option to the next file named, so the pixel format must stand before "-i"
    // to concern the input. insert returns the first new element, and two steps further is "-i"
    // again.
    i = expected.insert(i, {"-pixel_format", "nv12"}) + 2;
    // Makes sure that "-i" is followed by its value, so that the insertion two places on lands
    // behind the input, where "-r" and "-vf" concern the output.
    ASSERT_EQ(*(i + 1), "1:none");
    expected.insert(i + 2, {"-r", c.rate, "-vf", c.scale});
    EXPECT_EQ(encode_process_args(plan), expected) << c.scale;
  }
}

TEST(EncoderFallbackTest, ZeroCopyOnlyForNvencOnThePlannedCaptureAfterTheProbe) {
  struct Case {
    const char* what;
    bool probe_ok;
    std::vector<bool> zero_copy;  // per candidate
  };
  // Each of the other two pairs breaks one condition: AMF is not NVENC, and Gdigrab is not the
  // planned capture, which the job takes from the first pair. Only the first can get zero copy,
  // and only after a good probe.
  const std::vector<Candidate> candidates = {{E::Nvenc, C::Ddagrab}, {E::Amf, C::Ddagrab}, {E::Nvenc, C::Gdigrab}};
  for (const auto& c : {Case{"probe succeeded", true, {true, false, false}},
                        Case{"probe failed", false, {false, false, false}}}) {
    // An encoder that exits without frames makes the worker move on, so a single run starts all
    // three candidates and shows the arguments of each.
    FakeFfmpeg fake(testing::test_dir() / c.what, {}, FakeFfmpeg::Act::Exit);
    Stream stream;
    auto job = stream.job(candidates, fake.path);
    job.plan.ddagrab_cuda_ok = c.probe_ok;
    ASSERT_TRUE(run_within(std::move(job), 20s));
    const auto starts = fake.start_list();
    ASSERT_EQ(starts.size(), 3u) << c.what;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_TRUE(starts[i].args.starts_with("-nostdin -nostats -progress pipe:2 -hide_banner")) << starts[i].args;
      // The cuda mapping in the filter is the visible sign of zero copy, so its presence has to
      // equal the expected flag.
      EXPECT_EQ(starts[i].args.find("hwmap=derive_device=cuda") != std::string::npos, c.zero_copy[i])
          << c.what << " " << i << ": " << starts[i].args;
    }
  }
}

// The encoder leads a process group of its own, so the program's terminal is
// never its input (touching it would stop the encoder), and what it prints
// on its standard output is not the program's.
TEST(EncoderFallbackTest, TheEncoderHasNeitherTheProgramsInputNorItsOutput) {
  const auto dir = testing::test_dir();
  stdfs::create_directories(dir);
  const auto seen = dir / "streams";
  // Inside $(...) the variable $$ is still the script's own pid, so readlink looks at the
  // descriptors the worker gave the script and not at its own output, which is the substitution's
  // pipe. The temporary stream is destroyed at the end of the statement, which closes the file
  // before it is started.
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\n"
                                << "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" > '"
                                << seen.string() << "'\necho 'frame=1' >&2\nexec sleep 60\n";
  stdfs::permissions(dir / "ffmpeg", stdfs::perms::owner_all);
  kestrune::testing::StdinPipe input;  // what a child that inherits would show
  ASSERT_TRUE(input.ok());
  Stream stream;
  auto job = stream.job({{E::Software, C::X11grab}}, (dir / "ffmpeg").string());
  // The script writes its findings before it reports a frame, so the file is complete once the
  // worker has settled on it.
  ASSERT_TRUE(run_within(std::move(job), 20s));
  stream.group.kill_all();
  EXPECT_EQ(testing::slurp(seen), "/dev/null /dev/null\n");
}

TEST(EncoderFallbackTest, FirstFailsSecondWorks) {
  const auto root = testing::test_dir();
  // Any encoder other than these two would exit at once, so a wrong choice of candidate could not
  // settle by chance.
  FakeFfmpeg fake(root, {{"h264_vaapi", FakeFfmpeg::Act::Fail}, {"libx264", FakeFfmpeg::Act::Frames}},
                  FakeFfmpeg::Act::Exit);
  EXPECT_EQ(fake.path, (root / "ffmpeg").string());
  log::CaptureSink cap;
  Stream stream;
  ASSERT_TRUE(run_within(stream.job({{E::Vaapi, C::X11grab}, {E::Software, C::X11grab}}, fake.path), 20s));
  const auto records = worker_records(cap);
  // One warning for the failed attempt and one note for the settled one, and nothing in between.
  ASSERT_EQ(records.size(), 2u) << cap.dump();
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, kNoFrames);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kProcessTarget, kNoFrames,
                           {{"encoder", "Vaapi"}, {"capture", "X11grab"}, {"attempt", 1}, {"total", 2},
                            {"exited", true}}))
      << cap.dump();
  EXPECT_TRUE(cap.contains(log::Level::Info, kProcessTarget, kSettled,
                           {{"encoder", "Software"}, {"capture", "X11grab"}, {"attempt", 2}}))
      << cap.dump();
  // The line is sent because the encoder now differs from the first plan, VA-API. It names the new
  // encoder, with the rest taken from the job's line.
  EXPECT_EQ(stream.stats->lines(),
            std::vector<std::string>{"1280x720 · Software (CPU) · H.264 · 60 fps · 8 " +
                                     std::string(i18n::tr(kMbitTargetKey))});
  // Status and event are kept for the case where no candidate works; a fallback that succeeds is
  // not a failure to the user.
  EXPECT_TRUE(stream.status->texts().empty());
  EXPECT_TRUE(stream.events->seen().empty());

  // The failed one is gone; the working one runs on in the group until the stop.
  const auto starts = fake.start_list();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(kestrune::testing::reaped_within(starts[0].pid, 5s));
  // A limit of zero asks about this moment: the settled encoder must have survived the end of its
  // worker.
  EXPECT_FALSE(kestrune::testing::ends_within(starts[1].pid, 0ms));
  stream.group.kill_all();
  EXPECT_TRUE(kestrune::testing::reaped_within(starts[1].pid, 5s));
}

TEST(EncoderFallbackTest, FirstWorks) {
  // The first plan's encoder differs from the first candidate when the
  // native NVENC failure dropped the planned one.
  struct Case {
    E first_plan;
    std::vector<std::string> lines;
  };
  // With Software as first plan the user already knows the encoder and no line is sent. With NVENC
  // as first plan the same success is a change and needs one.
  for (const auto& c : {Case{E::Software, {}},
                        Case{E::Nvenc, {"1280x720 · Software (CPU) · H.264 · 60 fps · 8 " +
                                        std::string(i18n::tr(kMbitTargetKey))}}}) {
    FakeFfmpeg fake(testing::test_dir(), {}, FakeFfmpeg::Act::Frames);
    log::CaptureSink cap;
    Stream stream;
    auto job = stream.job({{E::Software, C::X11grab}, {E::Vaapi, C::X11grab}}, fake.path);
    job.first_encoder = c.first_plan;
    ASSERT_TRUE(run_within(std::move(job), 20s));
    // Success at the first attempt is not logged, not even as settled.
    EXPECT_TRUE(worker_records(cap).empty()) << cap.dump();
    EXPECT_EQ(stream.stats->lines(), c.lines);
    const auto starts = fake.start_list();
    // VA-API stands second in the list and must not be started once Software has delivered a
    // frame.
    ASSERT_EQ(starts.size(), 1u);
    stream.group.kill_all();
    EXPECT_TRUE(kestrune::testing::reaped_within(starts[0].pid, 5s));
  }
}

TEST(EncoderFallbackTest, TheWarningKeepsErrorLinesNotProgress) {
  FakeFfmpeg fake(testing::test_dir(), {}, FakeFfmpeg::Act::Hang);
  // This one writes progress pairs and error lines, then hangs; the watch is shortened.
  {
    // Overwriting keeps the file's permissions, so the script stays executable. The inner block
    // closes the stream before the worker starts it.
    std::ofstream script(fake.dir / "ffmpeg");
    script << "#!/bin/sh\necho \"$$ $*\" >> '" << fake.starts.string() << "'\n"
           << R"(printf 'frame=0\nfps=0.0\nUnknown encoder x\nprogress=continue\nError while opening: ok=no\n' >&2)"
           << "\nexec sleep 60\n";
  }
  log::CaptureSink cap;
  Stream stream;
  auto job = stream.job({{E::Software, C::X11grab}}, fake.path);
  // The script never counts past frame 0, so the worker waits out the whole watch; a short one
  // keeps the test quick.
  job.timing.watch = 1500ms;
  ASSERT_TRUE(run_within(std::move(job), 20s));
  // The pairs frame=0, fps=0.0 and progress=continue are left out. The last line contains "ok=no"
  // and is kept all the same, so an equals sign alone does not make a line progress. Kept lines
  // are joined with " | ".
  EXPECT_TRUE(cap.contains(log::Level::Warn, kProcessTarget, kNoFrames,
                           {{"exited", false}, {"stderr", "Unknown encoder x | Error while opening: ok=no"}}))
      << cap.dump();
}

TEST(EncoderFallbackTest, ExitAtOnceAndHangWithoutOutput) {
  struct Case {
    FakeFfmpeg::Act act;
    bool exited;
    std::chrono::milliseconds at_least, below;
  };
  // An exit ends the attempt at once, well before the watch is over, and even exit code 0 is a
  // failure without a frame. A hang must be given the full kFirstFrameWatch, hence the lower bound
  // on its time.
  for (const auto& c : {Case{FakeFfmpeg::Act::Exit, true, 0ms, 2000ms},
                        Case{FakeFfmpeg::Act::Hang, false, kFirstFrameWatch, 15000ms}}) {
    FakeFfmpeg fake(testing::test_dir() / (c.exited ? "exit" : "hang"), {}, c.act);
    log::CaptureSink cap;
    Stream stream;
    const auto t0 = Clock::now();
    ASSERT_TRUE(run_within(stream.job({{E::Software, C::X11grab}}, fake.path), 20s));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kProcessTarget, kNoFrames,
                             {{"encoder", "Software"}, {"attempt", 1}, {"total", 1}, {"exited", c.exited}}))
        << cap.dump();
    EXPECT_TRUE(cap.contains(log::Level::Error, kProcessTarget, kAllFailed)) << cap.dump();
    const auto starts = fake.start_list();
    ASSERT_EQ(starts.size(), 1u);
    // For the hang this shows that the worker itself ended and reaped the encoder, as nobody calls
    // kill_all here.
    EXPECT_TRUE(kestrune::testing::reaped_within(starts[0].pid, 5s));
  }
}

TEST(EncoderFallbackTest, SpawnFailuresThenAllFailed) {
  log::CaptureSink cap;
  Stream stream;
  const auto missing = (testing::test_dir() / "no-such-ffmpeg").string();
  ASSERT_TRUE(run_within(stream.job({{E::Vaapi, C::X11grab}, {E::Software, C::X11grab}}, missing), 10s));
  const auto records = worker_records(cap);
  // One warning for each candidate that could not be started, then one error for the whole list. A
  // failed start does not stop the worker from trying the next one.
  ASSERT_EQ(records.size(), 3u) << cap.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].level, log::Level::Warn);
    EXPECT_EQ(records[i].message, kSpawnFailed);
    EXPECT_EQ(records[i].field("encoder"), i == 0 ? "Vaapi" : "Software");
    EXPECT_EQ(records[i].field("capture"), "X11grab");
    EXPECT_FALSE(records[i].field("error").value_or("").empty());
  }
  EXPECT_EQ(records[2].level, log::Level::Error);
  EXPECT_EQ(records[2].message, kAllFailed);
  // The user's text has the display names, while the log fields above have the plain ones:
  // "VA-API" here, "Vaapi" there.
  const auto text = failure_text("VA-API, Software (CPU)");
  EXPECT_EQ(stream.status->texts(), std::vector<std::string>{"!" + text});
  auto expected = core::json::Value::object();
  expected.set("kind", "stream");
  expected.set("peer", "peer-7");
  expected.set("sid", 4242);
  expected.set("detail", text);
  // The event is compared as text, so the expected payload goes through the same conversion.
  EXPECT_EQ(stream.events->seen(), (std::vector<std::pair<std::string, std::string>>{
                                       {"session", expected.to_text()}}));
}

TEST(EncoderFallbackTest, EmptyListFailsAtOnce) {
  log::CaptureSink cap;
  Stream stream;
  ASSERT_TRUE(run_within(stream.job({}, "/nonexistent/ffmpeg"), 5s));
  const auto records = worker_records(cap);
  // Without candidates there is no attempt to warn about, so the final error stands alone.
  ASSERT_EQ(records.size(), 1u) << cap.dump();
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, kAllFailed);
  EXPECT_EQ(stream.status->texts(), std::vector<std::string>{"!" + failure_text("")});
  ASSERT_EQ(stream.events->seen().size(), 1u);
  auto payload = core::json::Value::parse(stream.events->seen()[0].second);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload->find("detail")->if_string(), failure_text(""));
  // The text ends in the empty brackets, so nothing was cut off or added after them.
  EXPECT_EQ(payload->find("detail")->if_string()->back(), ')');
}

TEST(EncoderFallbackTest, AStoppedStreamEndsTheWorkerSilently) {
  // Stopped during the watch: the stop ends the encoder, the worker says nothing.
  {
    FakeFfmpeg fake(testing::test_dir() / "watch", {}, FakeFfmpeg::Act::Hang);
    log::CaptureSink cap;
    Stream stream;
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    // The job is built in the capture, on this thread, so its scope is taken before the stop
    // below. run_within would not do here, because it waits for the end and the stop has to come
    // in the middle.
    std::thread([job = stream.job({{E::Software, C::X11grab}, {E::Vaapi, C::X11grab}}, fake.path), done]() mutable {
      run_encoder_fallback(std::move(job));
      done->set_value();
    }).detach();
    // Without this wait the stop could come before the first start, which is the second half of
    // this test.
    ASSERT_TRUE(fake.started(1));
    stream.group.kill_all();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(worker_records(cap).empty()) << cap.dump();
    EXPECT_TRUE(stream.status->texts().empty());
    EXPECT_TRUE(stream.events->seen().empty());
    const auto starts = fake.start_list();
    // The stop must not pass for a failed attempt: VA-API, next in the list, is never started.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(kestrune::testing::reaped_within(starts[0].pid, 5s));
  }
  // Stopped before the worker began: nothing starts, nothing is told, even with no candidates.
  for (const bool empty : {false, true}) {
    FakeFfmpeg fake(testing::test_dir() / (empty ? "before-empty" : "before"), {}, FakeFfmpeg::Act::Frames);
    log::CaptureSink cap;
    Stream stream;
    auto job = stream.job(empty ? std::vector<Candidate>{} : std::vector<Candidate>{{E::Software, C::X11grab}},
                          fake.path);
    // The job already holds its scope, so this ends the group the scope belongs to, although no
    // child is in it yet.
    stream.group.kill_all();
    ASSERT_TRUE(run_within(std::move(job), 10s));
    EXPECT_TRUE(worker_records(cap).empty()) << cap.dump();
    EXPECT_TRUE(fake.start_list().empty());
    EXPECT_TRUE(stream.status->texts().empty());
    EXPECT_TRUE(stream.events->seen().empty());
  }
}

// ffmpeg listening on an RTP port, describing every frame it decodes.
class RtpReader {
 public:
  // Starts the receiving side and returns once its port is open. False means that no port was free
  // or that ffmpeg did not bind it in time; the log then tells more.
  bool start(const std::string& dir) {
    port_ = kestrune::testing::free_rtp_port();
    if (port_ == 0) return false;
    const std::string sdp = dir + "/stream.sdp";
    // RTP does not announce its content, so this description tells the reader what to expect:
    // payload type 96 is H.264 with a 90 kHz clock.
    kestrune::testing::write_file(sdp, "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=test\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                           std::to_string(port_) +
                                           " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
    log_ = dir + "/reader.log";
    // The description is a file that leads to network input, so the protocols for both have to be
    // allowed. showinfo prints a line for each decoded frame, and the null output throws the
    // pictures away.
    child_ = kestrune::testing::Child::spawn({"ffmpeg", "-hide_banner", "-nostdin", "-protocol_whitelist",
                                              "file,udp,rtp", "-i", sdp, "-vf", "showinfo", "-f", "null", "-"},
                                             {}, log_);
    const auto until = Clock::now() + 10s;
    // UDP does not repeat lost packets, so what is sent before the port is bound would be missing
    // from the stream.
    while (!kestrune::testing::udp_port_bound(port_)) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::string dest() const { return "rtp://127.0.0.1:" + std::to_string(port_); }
  // Waits, bounded, for a decoded frame of that size.
  bool decoded(const std::string& size, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    // Reads the whole log again in each round. The blanks make the size match exactly: " s:320x240
    // " is not found in " s:1320x240 ".
    while (log().find("showinfo") == std::string::npos || log().find(" s:" + size + " ") == std::string::npos) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::string log() const { return kestrune::testing::read_file(log_); }
  void stop() { child_.stop(); }

 private:
  std::uint16_t port_ = 0;
  std::string log_;
  kestrune::testing::Child child_;
};

TEST(EncoderFallbackTest, RealVaapiFailsSoftwareH264StreamsFromTheXDisplay) {
  if (!kestrune::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // The test relies on VA-API failing, which only a machine without the render device guarantees.
  if (stdfs::exists("/dev/dri/renderD128")) GTEST_SKIP() << "a VA-API render device exists here; VA-API may work";
  auto server = kestrune::testing::Xvfb::start();
  if (!server) GTEST_SKIP() << server.error();
  const auto dir = testing::test_dir();
  RtpReader reader;
  ASSERT_TRUE(reader.start(dir.string())) << "the reading ffmpeg did not listen: " << reader.log();

  // Drops any registered directory first, so the lookup leads to the real ffmpeg and not to a
  // script.
  register_resource_dir(std::nullopt);
  const auto ffmpeg = tool_path("ffmpeg");
  log::CaptureSink cap;
  Stream stream;
  auto job = stream.job({{E::Vaapi, C::X11grab}, {E::Software, C::X11grab}}, ffmpeg);
  // Replaces the placeholders with the display started here and the port of the reader that
  // already listens.
  job.plan.request.input = (*server)->display_name();
  job.plan.request.dest = reader.dest();
  // The 4 s first-frame watch is proven with fakes; a real x11grab and
  // libx264 start on a loaded machine can take longer than that.
  job.timing.watch = 20s;
  // Two candidates with a watch of 20 s each can take 40 s, so the limit lies above that.
  ASSERT_TRUE(run_within(std::move(job), 60s));

  const auto warn = cap.find(log::Level::Warn, kProcessTarget, kNoFrames);
  ASSERT_TRUE(warn) << cap.dump();
  EXPECT_EQ(warn->field("encoder"), "Vaapi");
  // ffmpeg itself gave up on the missing device, before the watch ran out.
  EXPECT_EQ(warn->field("exited"), "true") << cap.dump();
  EXPECT_TRUE(cap.contains(log::Level::Info, kProcessTarget, kSettled,
                           {{"encoder", "Software"}, {"capture", "X11grab"}, {"attempt", 2}}))
      << cap.dump();
  EXPECT_EQ(cap.count(log::Level::Error, kProcessTarget, kAllFailed), 0u);
  ASSERT_EQ(stream.stats->lines().size(), 1u);
  EXPECT_NE(stream.stats->lines()[0].find("Software (CPU)"), std::string::npos);

  // The size from request() shows that the picture was scaled on its way; the worker's success
  // alone proves only that ffmpeg counted frames.
  EXPECT_TRUE(reader.decoded("320x240", 20s)) << reader.log();
  EXPECT_NE(reader.log().find("Video: h264"), std::string::npos) << reader.log();
  stream.group.kill_all();
  reader.stop();
}

}  // namespace
}  // namespace kestrune::app::process
