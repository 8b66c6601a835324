// The viewer's microphone to the host: recorders as real child processes
// (small scripts in place of the sound programs, and the real ones against
// a private sound server), their output on a play session's data queue as
// the hold task would take it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/i18n/tr.hpp"
#include "app/io_cmds/keyboard_capture.hpp"
#include "app/play/play_session.hpp"
#include "app/process/media_job.hpp"
#include "app/process/tool_path.hpp"
#include "app/session_cmds/mic.hpp"
#include "app/session_cmds/session_commands.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/dispatch.hpp"
#include "app/viewer/session_lookup.hpp"
#include "common/testing/pulse_server.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"

namespace kestrune::app::session_cmds {
namespace {

namespace stdfs = std::filesystem;
namespace wire = core::service::wire;
using namespace std::chrono_literals;
using Msg = wire::DataMsg;

// Drives the microphone commands against a live play session and checks what they put on its data
// queue and which process they leave behind. The fixture keeps the queue's receiver while the
// session, registered in the app state, holds the sender. Commands run as coroutines on the
// fixture's runtime; the test thread waits for their result and then polls the receiver. The
// session's recorder slot, guarded by its own mutex, shows which process a start left there and
// whether a stop emptied it. The last tests also go through the command dispatcher with JSON
// arguments.
constexpr std::uint64_t kMicPlayId = 4;
constexpr auto kMicLimit = 20s;

// Arguments a test pushes after the body reach the shell as $0, $1 and so on. The output must be a
// pipe, since that is where the recorder's sound is read from.
platform::SpawnSpec mic_script(const std::string& body) {
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", body};
  spec.input = platform::Stdio::Null;
  spec.output = platform::Stdio::Pipe;
  spec.error = platform::Stdio::Pipe;
  return spec;
}

// The path does not exist, so this candidate cannot be spawned, and a start has to go on to the
// next one in its list or fail.
platform::SpawnSpec mic_missing() {
  auto spec = mic_script("");
  spec.program = "/nonexistent/kestrune-no-recorder";
  return spec;
}

// Whether a process with this id still exists (a zombie counts as gone).
bool mic_process_alive(std::uint32_t pid) {
  // Once a process has been reaped its stat file is gone, so the failed read also means "not
  // alive".
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces and brackets.
  // Searching from the right finds the bracket that ends it: in "42 (a) b) S 1" the state is the S
  // two places after the last one.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The completion of co_spawn carries a value beside the exception, so it needs one even when the
// coroutine threw. An empty optional serves there for a T that has no default constructor.
template <class T>
core::runtime::Task<std::optional<T>> mic_optional(core::runtime::Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

// Whether the file comes to hold exactly `want` (each start of a counted recorder adds a line).
bool mic_wait_lines(const stdfs::path& file, const std::string& want) {
  // The recorder writes the file from another process, so it is polled. The match is exact: a
  // surplus line already there makes the wait run out its limit and fail.
  for (auto until = std::chrono::steady_clock::now() + kMicLimit; std::chrono::steady_clock::now() < until;) {
    if (testing::slurp(file) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << file << " holds " << testing::slurp(file);
  return false;
}

class MicCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = core::runtime::make_channel<Msg>(play::kDataQueueCapacity);
    rx_ = std::move(rx);
    session_ = std::make_shared<play::PlaySession>();
    session_->data_queue = std::move(tx);
    // The commands find the session by this id in the shared map; session_ is a second owner, so
    // clearing the map alone does not free the record.
    state_->sessions->with([&](state::ViewerSessions& s) { s[kMicPlayId] = session_; });
  }
  void TearDown() override {
    // The stop comes first, while the session can still be found and the runtime still runs, so
    // that no recorder outlives its test. Where a test has already cleared the map, it is a stop
    // for an unknown id, which simply returns.
    run(mic_stop(state_, kMicPlayId));
    state_->sessions->with([&](state::ViewerSessions& s) { s.clear(); });
    session_.reset();
    rt_.shutdown();
  }

  template <class T>
  T run(core::runtime::Task<T> task) {
    auto f = boost::asio::co_spawn(core::runtime::executor(rt_), mic_optional(std::move(task)), boost::asio::use_future);
    // A command that hangs becomes a failed test here instead of blocking the whole program.
    if (f.wait_for(kMicLimit) != std::future_status::ready) throw std::runtime_error("the command did not end");
    // get() rethrows whatever the coroutine threw, so the optional holds a value whenever it is
    // dereferenced.
    return std::move(*f.get());
  }
  // With no value to carry, the task needs no optional; get() is still called so that an exception
  // reaches the test.
  void run(core::runtime::Task<void> task) {
    auto f = boost::asio::co_spawn(core::runtime::executor(rt_), std::move(task), boost::asio::use_future);
    if (f.wait_for(kMicLimit) != std::future_status::ready) throw std::runtime_error("the command did not end");
    f.get();
  }

  // Messages until `until` says stop, the queue ends, or the limit passes.
  template <class Pred>
  std::vector<Msg> take(Pred until, std::chrono::seconds limit = kMicLimit) {
    std::vector<Msg> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked before each receive, so nothing is taken beyond the message that
    // met it. Later messages stay queued for the next take.
    while (!until(out) && std::chrono::steady_clock::now() < end) {
      auto m = rx_.try_receive();
      if (m) {
        out.push_back(std::move(*m));
      } else if (rx_.drained()) {
        break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return out;
  }
  // Joins the sound in queue order and skips other kinds of message. The size behind `largest` is
  // only ever raised, so the caller must set it to 0 first.
  static Bytes audio_bytes(const std::vector<Msg>& messages, std::size_t* largest = nullptr) {
    Bytes out;
    for (const auto& m : messages) {
      if (auto* a = std::get_if<wire::Audio>(&m)) {
        if (largest) *largest = std::max(*largest, a->value.size());
        out.insert(out.end(), a->value.begin(), a->value.end());
      }
    }
    return out;
  }
  std::optional<std::uint32_t> recorder_pid() {
    // The commands work on the same slot from runtime threads, hence the lock. session_ must still
    // be set; tests that release it read the pid beforehand.
    std::scoped_lock hold(session_->mic_child->mu);
    if (!session_->mic_child->child) return std::nullopt;
    return session_->mic_child->child->process->id();
  }

  // Declared first and so destroyed last: the state, the session and the receiver are gone before
  // the runtime object is.
  core::runtime::Runtime rt_{2, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(testing::env_of({}));
  std::shared_ptr<play::PlaySession> session_;
  core::runtime::Receiver<Msg> rx_;
};

// The import line comes before the code, so snippets can use sys and time directly.
platform::SpawnSpec mic_python(const std::string& code) {
  auto spec = mic_script("");
  spec.program = "/usr/bin/python3";
  spec.args = {"-c", "import sys, time\n" + code};
  return spec;
}

// 10,000 bytes in one write, then the recorder waits to be ended.
constexpr const char* kMicBurst =
    "sys.stdout.buffer.write(bytes(i % 251 for i in range(10000))); sys.stdout.flush(); time.sleep(100)";

TEST_F(MicCommands, ABurstArrivesInOrderInReadsOfAtMost3840BytesAndAudioEndComesLast) {
  // The first candidate cannot be spawned, so the start succeeds only by going on to the second.
  auto start = run(mic_start(state_, kMicPlayId, {mic_missing(), mic_python(kMicBurst)}));
  ASSERT_TRUE(start) << start.error();
  EXPECT_FALSE(*start);
  const auto pid = recorder_pid();
  ASSERT_TRUE(pid);
  auto messages = take([](const std::vector<Msg>& got) { return audio_bytes(got).size() >= 10000; });
  std::size_t largest = 0;
  const Bytes got = audio_bytes(messages, &largest);
  Bytes want(10000);
  // The pattern repeats every 251 bytes, which does not divide the read size. A lost or swapped
  // read of 3840 bytes would shift it by 75 (3840 = 15 * 251 + 75) and fail the comparison.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(got, want);
  EXPECT_LE(largest, kMicReadBytes);
  // 10,000 bytes in pieces of at most 3840 need three messages, as two carry only 7680.
  EXPECT_GE(messages.size(), 3u);

  run(mic_stop(state_, kMicPlayId));
  EXPECT_FALSE(recorder_pid());
  // Checked once without waiting: the process must already be gone when the stop returns.
  EXPECT_FALSE(mic_process_alive(*pid));
  auto rest = take([](const std::vector<Msg>& got) {
    return !got.empty() && std::holds_alternative<wire::AudioEnd>(got.back());
  });
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(std::holds_alternative<wire::AudioEnd>(rest.back()));
  // All 10,000 bytes were taken above and the script only sleeps after them, so any sound found
  // here would be a repeat.
  EXPECT_TRUE(audio_bytes(rest).empty());
}

TEST_F(MicCommands, ARecorderThatEndsAtOnceSendsNothingAndStaysInTheSlotUntilTheStop) {
  auto start = run(mic_start(state_, kMicPlayId, {mic_script("exit 0")}));
  ASSERT_TRUE(start) << start.error();
  const auto pid = recorder_pid();
  ASSERT_TRUE(pid);
  // The reader's end lets go of its sender: with the session's gone too, the queue ends.
  state_->sessions->with([&](state::ViewerSessions& s) { s.clear(); });
  // Holding the slot by itself keeps the recorder's record reachable after the session is freed.
  auto slot = session_->mic_child;
  session_.reset();
  // The condition never holds, so only the end of the queue or the time limit ends this take; the
  // drained check below tells the two apart.
  auto messages = take([](const std::vector<Msg>&) { return false; });
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(rx_.drained());
  std::scoped_lock hold(slot->mu);
  EXPECT_TRUE(slot->child.has_value()) << "a recorder that ended by itself is still the slot's";
  // The map no longer leads to this slot, so the stop in TearDown cannot find it and the test
  // collects the child itself.
  process::kill_and_reap(*slot->child);
  slot->child.reset();
}

TEST_F(MicCommands, AClosedQueueStopsTheReaderAndTheRecorderLosesItsReader) {
  // An endless writer is needed, because only a write can notice the closed pipe. With exec the
  // shell is replaced, so the process in the slot is cat itself.
  auto start = run(mic_start(state_, kMicPlayId, {mic_script("exec cat /dev/zero")}));
  ASSERT_TRUE(start) << start.error();
  (void)take([](const std::vector<Msg>& got) { return !got.empty(); });
  rx_.close();
  // The reader closes its end: the recorder's next write fails and it ends.
  std::shared_ptr<play::MicSlot> slot = session_->mic_child;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + kMicLimit; !ended && std::chrono::steady_clock::now() < until;) {
    {
      // The lock is taken anew for each look and released before the sleep, so others can use the
      // slot between polls.
      std::scoped_lock hold(slot->mu);
      auto exited = slot->child->process->has_exited();
      // A failed query counts as "not ended yet" and is tried again until the limit.
      ended = exited && *exited;
    }
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
}

TEST_F(MicCommands, AFreedSessionRecordEndsItsRecorder) {
  auto start = run(mic_start(state_, kMicPlayId, {mic_script("exec sleep 100")}));
  ASSERT_TRUE(start) << start.error();
  const auto pid = recorder_pid();
  ASSERT_TRUE(pid);
  state_->sessions->with([&](state::ViewerSessions& s) { s.clear(); });
  // This drops the test's own reference after the map's. No stop is called, and the process is
  // checked at once, so the recorder has to be ended as part of freeing the record.
  session_.reset();
  EXPECT_FALSE(mic_process_alive(*pid));
}

TEST_F(MicCommands, OneRecorderForTwoStartsAndNoneAfterItWasKilledUntilTheStop) {
  const auto marks = testing::test_dir() / "starts";
  auto counted = mic_script("echo x >> \"$0\"; exec sleep 100");
  // The path follows the script body in the arguments and so becomes $0, which spares quoting it
  // inside the script.
  counted.args.push_back(marks.string());
  // Spawned without waiting, so that the second start can overlap it on the runtime's threads.
  auto first = boost::asio::co_spawn(core::runtime::executor(rt_),
                                     mic_optional(mic_start(state_, kMicPlayId, {counted})), boost::asio::use_future);
  auto second = run(mic_start(state_, kMicPlayId, {counted}));
  ASSERT_EQ(first.wait_for(kMicLimit), std::future_status::ready);
  auto first_answer = *first.get();
  ASSERT_TRUE(first_answer && second);
  EXPECT_FALSE(*first_answer);
  EXPECT_FALSE(*second);
  const auto pid = recorder_pid();
  ASSERT_TRUE(pid);
  // The mark must be in the file before the kill below; a recorder killed before its echo would
  // leave the count one short.
  ASSERT_TRUE(mic_wait_lines(marks, "x\n"));
  // Killed from outside: the slot still holds it, and a start starts nothing.
  {
    std::scoped_lock hold(session_->mic_child->mu);
    ASSERT_TRUE(session_->mic_child->child->process->kill());
  }
  auto again = run(mic_start(state_, kMicPlayId, {counted}));
  ASSERT_TRUE(again);
  EXPECT_EQ(recorder_pid(), pid);
  run(mic_stop(state_, kMicPlayId));
  auto fresh = run(mic_start(state_, kMicPlayId, {counted}));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(recorder_pid());
  EXPECT_NE(*recorder_pid(), *pid);
  // Four starts, two marks: one for the overlapping pair, none for the start after the kill, one
  // after the stop.
  EXPECT_TRUE(mic_wait_lines(marks, "x\nx\n"));
}

TEST_F(MicCommands, FailuresAndTheCameraCommands) {
  core::log::CaptureSink cap;
  // With every candidate missing, the start gives the translated error, logs a warning and leaves
  // the slot empty.
  auto none = run(mic_start(state_, kMicPlayId, {mic_missing(), mic_missing()}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), i18n::tr_owned(kMicRecorderKey));
  EXPECT_TRUE(cap.contains(core::log::Level::Warn, io_cmds::kIoCmdsTarget, kNoMicRecorder)) << cap.dump();
  EXPECT_FALSE(recorder_pid());

  auto no_output = mic_script("exec sleep 100");
  // This recorder does start, but there is no pipe to read. It has an error text of its own, and
  // the running process must not stay in the slot.
  no_output.output = platform::Stdio::Null;
  auto closed = run(mic_start(state_, kMicPlayId, {no_output}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), i18n::tr_owned(kMicOutputKey));
  EXPECT_FALSE(recorder_pid());

  auto unknown = run(mic_start(state_, 99, {mic_script("exit 0")}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), i18n::tr_owned(viewer::kSessionKey));
  run(mic_stop(state_, 99));

  // A stop without a start still tells the host.
  run(mic_stop(state_, kMicPlayId));
  // This is the first message taken in the test, so it also shows that the failed starts above
  // queued nothing.
  auto end = take([](const std::vector<Msg>& got) { return !got.empty(); });
  ASSERT_EQ(end.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::AudioEnd>(end[0]));

  commands::Registry registry;
  register_session_commands(registry, shell::AppHandle{});
  commands::Dispatcher dispatcher(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt_),
                                  &rt_);
  // One id has a session and the other has none: the camera's answers are the same for both.
  for (std::uint64_t id : {std::uint64_t{kMicPlayId}, std::uint64_t{99}}) {
    const std::string args = R"({"id":)" + std::to_string(id) + "}";
    auto camera = testing::dispatch_command(dispatcher, "camera_start", args, state_);
    auto got = testing::reply_within(camera, 10000ms);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->json, core::json::Value(i18n::tr_owned(kCameraHostKey)).to_text());
    auto stop = testing::dispatch_command(dispatcher, "camera_stop", args, state_);
    got = testing::reply_within(stop, 10000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->json, "null");
  }
}

// The tone's frequency from the median distance of upward zero crossings of
// 16-bit little-endian mono samples; gaps the sound server fills with
// silence do not move it.
double mic_tone_hz(const Bytes& pcm) {
  std::vector<std::size_t> gaps;
  std::optional<std::size_t> last;
  std::int16_t prev = 0;
  const std::size_t samples = pcm.size() / 2;
  for (std::size_t i = 0; i < samples; ++i) {
    // The low byte comes first and the cast restores the sign: bytes 00 FF give 0xFF00, which is
    // -256.
    const auto v = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    // A crossing needs a kept sample below -64 before it, so faint noise around zero is not
    // counted.
    if (i > 0 && prev < -64 && v >= 0) {
      if (last) gaps.push_back(i - *last);
      last = i;
    }
    // Samples from -64 to -1 are passed over. In -200, -30, 5 the -30 leaves prev at -200, and the
    // 5 still counts as a crossing.
    if (v < -64 || v >= 0) prev = v;
  }
  // Fewer than two crossings give no distance; the 0 then fails the caller's range check.
  if (gaps.empty()) return 0;
  // Only the middle element has to be in place, so a full sort is not needed. A 440 Hz tone has
  // 109.09 samples per period, so the gaps are mostly 109 or 110, giving 440.4 or 436.4 Hz.
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  return 48000.0 / static_cast<double>(gaps[gaps.size() / 2]);
}

TEST_F(MicCommands, TheRealRecorderSendsTheSoundServersDefaultSource) {
  const auto dir = testing::test_dir() / "pulse";
  kestrune::testing::PulseServer pulse(dir.string(), {{"tone", "rate=48000 channels=1", ""}});
  // A machine on which the sound server cannot run skips the test instead of failing it.
  if (!pulse.running()) GTEST_SKIP() << pulse.error();
  ASSERT_EQ(pulse.pactl("set-default-source tone.monitor"), 0);
  // A 440 Hz tone into the sink whose monitor is the default source.
  kestrune::testing::Child tone = kestrune::testing::Child::spawn(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000", "-t", "60", "-f", "pulse", "-device", "tone", "kestrune-tone"},
      {}, (dir / "tone.log").string());
  ASSERT_TRUE(tone.running());
  process::register_resource_dir(std::nullopt);
  commands::Registry registry;
  register_session_commands(registry, shell::AppHandle{});
  commands::Dispatcher dispatcher(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt_),
                                  &rt_);
  // No list of recorders is passed here, so the command picks its own. The id is kMicPlayId
  // written out.
  auto started = testing::dispatch_command(dispatcher, "mic_start", R"({"id":4})", state_);
  auto answer = testing::reply_within(started, 20000ms);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(answer->json, "false");
  // A second of sound after the first bytes, by the amount of data, not the clock.
  auto first = take([](const std::vector<Msg>& got) { return !audio_bytes(got).empty(); });
  ASSERT_FALSE(first.empty()) << "no sound from the recorder";
  // 96,000 bytes are 48,000 samples of two bytes, one second at 48 kHz. The messages of the first
  // take are not part of it.
  auto more = take([](const std::vector<Msg>& got) { return audio_bytes(got).size() >= 96000; });
  const Bytes pcm = audio_bytes(more);
  ASSERT_GE(pcm.size(), 96000u);
  const double hz = mic_tone_hz(pcm);
  EXPECT_NEAR(hz, 440.0, 22.0);
  const auto pid = recorder_pid();
  ASSERT_TRUE(pid);
  auto stop = testing::dispatch_command(dispatcher, "mic_stop", R"({"id":4})", state_);
  ASSERT_TRUE(testing::reply_within(stop, 20000ms));
  EXPECT_FALSE(mic_process_alive(*pid));
  // Sound recorded before the stop may still be queued, so only the last message is required to be
  // the end mark.
  auto rest = take([](const std::vector<Msg>& got) {
    return !got.empty() && std::holds_alternative<wire::AudioEnd>(got.back());
  });
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(std::holds_alternative<wire::AudioEnd>(rest.back()));
  tone.stop();
}

}  // namespace
}  // namespace kestrune::app::session_cmds
