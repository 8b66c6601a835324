// Owned children, lists and groups with real processes (sleep, sh, true),
// the media job's records against a simulated job, and kill on close with a
// helper program that is itself killed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "app/process/child_group.hpp"
#include "app/process/line_reader.hpp"
#include "app/process/log_target.hpp"
#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"
#include "app/process/stderr_lines.hpp"
#include "common/testing/child.hpp"
#include "common/testing/proc.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/process.hpp"

namespace kestrune::app::process {
namespace {

using namespace std::chrono_literals;
namespace log = core::log;
using kestrune::testing::children_of;
using kestrune::testing::ends_within;
using kestrune::testing::proc_stat;

// Checks who owns a child process at each moment and that no path leaves one running or unreaped.
// Real programs show the guard, the piped start, the error line reader and the group, whose scopes
// stop working once the group has ended. A simulated platform makes the media job's calls fail on
// demand, which real processes cannot do reliably. The helper program named here starts a child of
// its own and is then killed, to show that the child goes with it.
const std::string kOwner = std::string(KESTRUNE_BINARY_DIR) + "/app/kestrune-child-owner";

platform::SpawnSpec command(std::string program, std::vector<std::string> args = {}) {
  platform::SpawnSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

// Starts through the shared media job and wraps the result in a guard. When the start fails the
// test is marked as failed and an empty guard comes back, on which get() would be fatal.
OwnedChild started(platform::SpawnSpec spec) {
  auto child = media_job().start(spec);
  EXPECT_TRUE(child.ok());
  return child ? OwnedChild(std::move(child).value()) : OwnedChild();
}

// Gone, not even a zombie.
bool gone(std::uint32_t pid) { return !proc_stat(static_cast<int>(pid)); }

// Waits for a condition that another thread makes true, at most `limit`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
  // The condition is tested before the time, so it is tried at least once even with a limit of
  // zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(OwnedChildTest, AProgramThatDoesNotExistLeavesNothingBehind) {
  // The comparison with this list afterwards shows that a failed start leaves no half-made child
  // of the test program.
  const auto before = children_of();
  log::CaptureSink cap;
  EXPECT_FALSE(spawn_owned(command("kestrune-no-such-program")).has_value());
  EXPECT_FALSE(spawn_owned(command("/nonexistent/kestrune-no-such-program")).has_value());
  EXPECT_EQ(children_of(), before);
  EXPECT_TRUE(cap.of_target(kJobTarget).empty());
}

TEST(OwnedChildTest, AGuardDroppedBeforeTheHandOverEndsItsChildBeforeTheDropReturns) {
  std::uint32_t pid = 0;
  {
    auto guard = started(command("sleep", {"1000"}));
    // Noted now, because the guard is gone when the check needs the number.
    pid = guard.id();
    // A failure here unwinds through the guard.
  }
  EXPECT_TRUE(gone(pid));
  // A group of its own: the shell's own child goes with it.
  std::uint32_t shell = 0;
  int grandchild = 0;
  {
    // The shell puts sleep in the background, prints its pid with $! and waits, so two processes
    // of one group are alive when the guard is dropped.
    auto s = command("sh", {"-c", "sleep 1000 & echo $!; wait"});
    s.output = platform::Stdio::Pipe;
    auto guard = started(s);
    shell = guard.id();
    std::string line;
    // Read one byte at a time up to the line end. Waiting for the end of the pipe would block,
    // since the background sleep holds it open too.
    std::uint8_t c = 0;
    while (platform::read_some(guard.get().output, std::span(&c, 1)).value_or(0) == 1 && c != '\n') line += char(c);
    grandchild = std::stoi(line);
  }
  EXPECT_TRUE(gone(shell));
  // The test program is not the parent of this sleep and cannot reap it, so its end is awaited for
  // a while instead of being expected at once.
  EXPECT_TRUE(ends_within(grandchild, 2000ms));
}

TEST(OwnedChildTest, AnEmptyGuardWhereAChildIsExpectedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(OwnedChild().get(), std::string(kOwnedChildFatal));
  EXPECT_DEATH(OwnedChild().transfer(), std::string(kOwnedChildTransferFatal));
  auto guard = started(command("true"));
  // transfer leaves the guard empty and the duty with the caller, so the test waits for the child
  // itself; nothing else would reap it.
  auto child = guard.transfer();
  EXPECT_FALSE(guard.holds());
  (void)child.process->wait();
}

TEST(OwnedChildTest, WaitLetsAnEndedChildGoAndKillAndReapOfAnEndedChildReturns) {
  auto guard = started(command("sh", {"-c", "exit 4"}));
  const auto pid = guard.id();
  OwnedChild::wait(std::move(guard));
  EXPECT_TRUE(gone(pid));

  auto ended = started(command("true"));
  // Makes sure that the child has ended before the kill, so that the call below meets an ended
  // child and not a running one.
  ASSERT_TRUE(eventually([&] { return ended.get().process->has_exited().value_or(false); }));
  kill_and_reap(ended.get());
  EXPECT_TRUE(gone(ended.id()));
  // A second call on the same child, already reaped, has to return as well and not wait again.
  kill_and_reap(ended.get());
}

TEST(OwnedChildTest, SpawnPipedHasOnePipeAndTheArgumentListsInOrder) {
  PipedSpec spec;
  spec.program = "sh";
  // The word after a -c script becomes $0, so the final "sh" fills that place. Without it "second"
  // would be taken as $0 and be missing from "$@". "hidden" goes to the error stream, which gets
  // no pipe here.
  spec.args = {"-c", "echo \"$@\"; echo hidden >&2", "sh"};
  spec.more_args = {"second", "list"};
  // The flag picks the one pipe: false to read the child's output, true to feed its input.
  auto reading = spawn_piped(spec, false);
  ASSERT_TRUE(reading.ok());
  auto& r = reading->get();
  EXPECT_FALSE(r.input.valid());
  EXPECT_FALSE(r.error.valid());
  ASSERT_TRUE(r.output.valid());
  std::string out;
  std::uint8_t buf[256];
  while (auto n = platform::read_some(r.output, buf)) {
    // Zero bytes mean that the child closed its end. An error ends the loop as well, through the
    // condition.
    if (*n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(out, "second list\n");

  spec.args = {"-c", "cat"};
  spec.more_args = {};
  auto feeding = spawn_piped(spec, true);
  ASSERT_TRUE(feeding.ok());
  EXPECT_TRUE(feeding->get().input.valid());
  EXPECT_FALSE(feeding->get().output.valid());
  EXPECT_FALSE(feeding->get().error.valid());

  spec.program = "kestrune-no-such-program";
  // The reason for the failed start reaches the caller, so a missing program can be told from
  // other errors.
  EXPECT_EQ(spawn_piped(spec, true).error().kind, platform::OsErrorKind::NotFound);
}

TEST(OwnedChildTest, EveryErrorLineOfAPipedChildIsLoggedUntilItClosesThePipe) {
  log::CaptureSink cap;
  // The carriage return must not reach the log. After the third line the shell closes its error
  // stream but lives on, so reading ends with the pipe and not with the process.
  auto s = command("sh", {"-c", "echo first >&2; printf 'second\\r\\n' >&2; echo third >&2; exec 2>&-; sleep 1000"});
  s.error = platform::Stdio::Pipe;
  auto child = spawn_owned(s);
  ASSERT_TRUE(child);
  // The caller no longer has the pipe; its lines arrive as log records instead.
  EXPECT_FALSE(child->error.valid());
  // The records come from another thread, so they may arrive after spawn_owned has returned.
  ASSERT_TRUE(eventually([&] { return cap.of_target(kRenderTarget).size() == 3; })) << cap.dump();
  const auto records = cap.of_target(kRenderTarget);
  EXPECT_EQ(records[0].message, "first");
  EXPECT_EQ(records[1].message, "second");
  EXPECT_EQ(records[2].message, "third");
  for (const auto& r : records) EXPECT_EQ(r.level, log::Level::Warn);
  kill_and_reap(*child);
}

TEST(OwnedChildTest, ErrorLinesEndAtALineThatIsNotUtf8AndALongLineIsCut) {
  log::CaptureSink cap;
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe.ok());
  const std::string long_line(100000, 'x');
  const std::string input = "one\n" + long_line + "\nlast without ending";
  // More than a pipe holds: written while the lines are read.
  std::thread writer([&] {
    (void)platform::write_all(pipe->write, as_bytes(input));
    // Closing the writing end is what lets the reader see the end of input; with it open
    // log_stderr_lines would wait for more.
    pipe->write.reset();
  });
  log_stderr_lines(std::move(pipe->read));
  writer.join();
  auto records = cap.of_target(kRenderTarget);
  // Three lines in, three records out: the rest of the cut line is dropped and does not become a
  // record of its own, and a last line without an ending still counts.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].message, long_line.substr(0, kMaxLineBytes));
  EXPECT_EQ(records[2].message, "last without ending");
  // The cut is noted once under the process target, apart from the lines themselves.
  EXPECT_EQ(cap.count(log::Level::Warn, kProcessTarget, kLongLineLog), 1u);

  cap.clear();
  auto bad = platform::make_pipe();
  // These few bytes fit into the pipe, so no second thread is needed to write them. The byte 0xff
  // never occurs in UTF-8, so reading stops there and "never" is not logged.
  ASSERT_TRUE(platform::write_all(bad->write, as_bytes("good\n\xff\xfe\nnever\n")).ok());
  bad->write.reset();
  log_stderr_lines(std::move(bad->read));
  records = cap.of_target(kRenderTarget);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "good");
}

TEST(ChildGroupTest, AScopeRefusesOnceTheGroupEndedAndTheGuardItGivesBackEndsTheChild) {
  ChildGroup group;
  // A scope stands for one generation of the group. It is taken before kill_all, so it is out of
  // date afterwards.
  auto old_scope = group.scope();
  const auto before = group.generation();
  group.kill_all();  // an empty group still moves on
  EXPECT_EQ(group.generation(), before + 1);

  auto guard = started(command("sleep", {"1000"}));
  const auto pid = guard.id();
  // The refusal hands the guard back inside the error, so the caller still owns the child and it
  // runs until that guard is dropped.
  auto refused = old_scope.add(std::move(guard));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().holds());
  EXPECT_FALSE(gone(pid));
  { auto back = std::move(refused).error(); }
  EXPECT_TRUE(gone(pid));

  // The scope taken now accepts.
  auto scope = group.scope();
  auto listed = scope.add(started(command("sleep", {"1000"})));
  ASSERT_TRUE(listed.ok());
  // The old scope does not see the child even though the group lists it, because the generation no
  // longer fits.
  EXPECT_EQ(old_scope.poll(*listed), ChildPoll::Unknown);
  EXPECT_EQ(scope.poll(*listed), ChildPoll::Running);
  group.kill_all();
  EXPECT_TRUE(gone(*listed));
  EXPECT_EQ(scope.poll(*listed), ChildPoll::Unknown);
}

TEST(ChildGroupTest, PollAnswersExitedRunningOrUnknownAndTakeRemovesOnlyThatChild) {
  ChildGroup group;
  auto scope = group.scope();
  EXPECT_EQ(scope.poll(12345), ChildPoll::Unknown);

  const auto quick = scope.add(started(command("true"))).value();
  const auto slow = scope.add(started(command("sleep", {"1000"}))).value();
  // Polling only looks: the ended child stays in the list and gives the same answer again until
  // someone takes it.
  ASSERT_TRUE(eventually([&] { return scope.poll(quick) == ChildPoll::Exited; }));
  EXPECT_EQ(scope.poll(quick), ChildPoll::Exited);  // still listed
  EXPECT_EQ(scope.poll(slow), ChildPoll::Running);

  // The caller gets the bare child and with it the duty to end it, which is why the test puts it
  // into a new guard.
  auto taken = scope.take(quick);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->process->id(), quick);
  { OwnedChild end(std::move(*taken)); }
  EXPECT_EQ(scope.poll(quick), ChildPoll::Unknown);
  EXPECT_FALSE(scope.take(quick));
  EXPECT_EQ(scope.poll(slow), ChildPoll::Running);
  // A running child can be taken as well. The guard below then ends it with the test, as the group
  // no longer would.
  auto second = scope.take(slow);
  ASSERT_TRUE(second);
  OwnedChild end(std::move(*second));
}

TEST(ChildGroupTest, KillAllEndsEveryChildOfTheGroupAndAListOwnsWhatItIsGiven) {
  ChildGroup group;
  ChildGroup same = group;  // copies share the list and the generation
  auto scope = same.scope();
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 3; ++i) pids.push_back(scope.add(started(command("sleep", {"1000"}))).value());
  // The children were added through the copy and are ended through the original, so both work on
  // the same list.
  group.kill_all();
  for (auto pid : pids) EXPECT_TRUE(gone(pid));
  EXPECT_EQ(same.generation(), group.generation());

  auto list = std::make_shared<ChildList>();
  auto guard = started(command("true"));
  list->add(std::move(guard));
  // A plain list has no generation to compare, so add takes the child over and leaves the guard
  // empty.
  EXPECT_FALSE(guard.holds());
}

// The replacement of one child by another, as a stream's sound does when
// its format changes: in the old one's stead, or back to the caller when the
// old one is no longer listed.
TEST(ChildGroupTest, ReplaceSwapsInPlaceEndsTheOldOneAndRefusesAfterTheGroupEnded) {
  ChildGroup group;
  auto scope = group.scope();
  const auto video = scope.add(started(command("sleep", {"1000"}))).value();
  const auto old_audio = scope.add(started(command("sleep", {"1000"}))).value();

  auto fresh = started(command("sleep", {"1000"}));
  const auto fresh_pid = fresh.id();
  // The new child is already running when it is handed in, and it takes over the old one's place
  // in the list. The result is the new pid, which the caller needs for the next poll or
  // replacement.
  auto swapped = scope.replace(old_audio, std::move(fresh));
  ASSERT_TRUE(swapped.ok());
  EXPECT_EQ(*swapped, fresh_pid);
  EXPECT_TRUE(gone(old_audio)) << "the old child is ended and reaped before replace returns";
  EXPECT_EQ(scope.poll(old_audio), ChildPoll::Unknown);
  EXPECT_EQ(scope.poll(fresh_pid), ChildPoll::Running);
  EXPECT_EQ(scope.poll(video), ChildPoll::Running) << "the other children stay";

  // A pid that is not listed: nothing is taken out, the new child comes back.
  auto stray = started(command("sleep", {"1000"}));
  const auto stray_pid = stray.id();
  // old_audio was taken out by the first replacement, so the same number now names nobody.
  auto unknown = scope.replace(old_audio, std::move(stray));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().holds());
  EXPECT_EQ(scope.poll(fresh_pid), ChildPoll::Running);
  EXPECT_EQ(scope.poll(video), ChildPoll::Running);
  { auto back = std::move(unknown).error(); }
  EXPECT_TRUE(gone(stray_pid));

  // The group ended: even the current pid is refused and the guard ends its child.
  group.kill_all();
  EXPECT_TRUE(gone(fresh_pid));
  auto late = started(command("sleep", {"1000"}));
  const auto late_pid = late.id();
  // fresh_pid was listed until the stop, so it is the ended generation that leads to the refusal.
  auto refused = scope.replace(fresh_pid, std::move(late));
  ASSERT_FALSE(refused.ok());
  { auto back = std::move(refused).error(); }
  EXPECT_TRUE(gone(late_pid));
  EXPECT_EQ(group.scope().poll(late_pid), ChildPoll::Unknown);
}

TEST(MediaJobTest, AJobThatCannotBeMadeIsLoggedOnceAndChildrenStartWithoutIt) {
  platform::sim::SimChildProcesses sim;
  sim.fail_job_creation(platform::OsError::from_code(platform::os_code::kPermissionDenied));
  MediaJob job(sim);
  log::CaptureSink cap;
  // So many starts show that the failure is remembered: one record in all, not one for each child.
  for (int i = 0; i < 1000; ++i) {
    auto child = spawn_owned(command("ffmpeg"), job);
    ASSERT_TRUE(child);
    EXPECT_FALSE(sim.in_job(child->process->id()));
    (void)child->process->kill();
  }
  const auto records = cap.of_target(kJobTarget);
  ASSERT_EQ(records.size(), 1u) << cap.dump();
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message, kJobNotCreated);
  EXPECT_EQ(records[0].field("error"), platform::OsError::from_code(platform::os_code::kPermissionDenied).to_string());
  // Without a job there is nothing to join, so it is not even tried.
  EXPECT_EQ(sim.joins(), 0u);
}

TEST(MediaJobTest, APolicyFailureAndTheFirstFailedJoinAreLoggedOnce) {
  {
    platform::sim::SimChildProcesses sim;
    sim.fail_job_policy(platform::OsError::from_code(platform::os_code::kInvalidArgument));
    MediaJob job(sim);
    log::CaptureSink cap;
    // The policy failure belongs to the job and not to a child, so three starts give a single
    // record.
    for (int i = 0; i < 3; ++i) (void)spawn_owned(command("ffmpeg"), job);
    EXPECT_EQ(cap.count(log::Level::Debug, kJobTarget, kJobPolicyNotSet), 1u);
    EXPECT_EQ(cap.of_target(kJobTarget).size(), 1u);
  }
  platform::sim::SimChildProcesses sim;
  sim.fail_join(platform::OsError::from_code(platform::os_code::kPermissionDenied));
  MediaJob job(sim);
  log::CaptureSink cap;
  for (int i = 0; i < 5; ++i) {
    auto child = spawn_owned(command("ffmpeg"), job);
    ASSERT_TRUE(child);  // the child runs on
    EXPECT_TRUE(sim.running(child->process->id()));
  }
  // Each start tries to join again, although the earlier tries failed; only the first failure is
  // logged.
  EXPECT_EQ(sim.joins(), 5u);
  EXPECT_EQ(cap.count(log::Level::Debug, kJobTarget, kJobJoinFailed), 1u);
  EXPECT_EQ(cap.of_target(kJobTarget).size(), 1u);
}

TEST(MediaJobTest, AKillThatFailsIsIgnoredAndTheGuardStillLetsGo) {
  platform::sim::SimChildProcesses sim;
  MediaJob job(sim);
  auto started = job.start(command("ffmpeg"));
  ASSERT_TRUE(started.ok());
  // Noted before the child moves into the guard, since the simulation is asked about it by number
  // later.
  const auto id = started->process->id();
  sim.fail_kill(platform::OsError::from_code(platform::os_code::kPermissionDenied));
  // The guard's destructor blocks here until the child ends, so it runs on its own thread while
  // this one plays the child's exit.
  std::thread ender([&] {
    // The kill fails, so the guard's wait lasts until the child ends itself.
    OwnedChild guard(std::move(started).value());
  });
  // The exit must come after the kill was tried; earlier, the guard could meet an ended child and
  // the failed kill would go untested.
  ASSERT_TRUE(eventually([&] { return sim.kills() == 1; }));
  sim.exit(id, 0);
  ender.join();
  EXPECT_FALSE(sim.running(id));
}

// A child of a process that is killed: the helper starts `sleep 1000` and
// prints its pid; killing the helper must end the sleep.
class KillOnCloseTest : public ::testing::TestWithParam<bool> {};

TEST_P(KillOnCloseTest, TheChildEndsWhenItsOwnerIsKilled) {
  const bool from_thread = GetParam();
  std::vector<std::string> argv = {kOwner};
  // With this flag the helper starts the child from a thread that then ends, and reports that in a
  // second line.
  if (from_thread) argv.push_back("--from-ended-thread");
  argv.insert(argv.end(), {"sleep", "1000"});
  auto owner = kestrune::testing::Child::spawn_reading(argv, {}, "/dev/null");
  ASSERT_TRUE(owner.running());
  const auto line = owner.read_line(10s);
  ASSERT_TRUE(line) << "the helper printed no pid";
  const int sleep_pid = std::stoi(*line);
  if (from_thread) {
    // On Linux a parent-death signal follows the thread that created the child, not the whole
    // process. A child tied to a thread that ended would be gone within this time.
    EXPECT_EQ(owner.read_line(10s), "thread ended");
    // The thread that asked for the start has ended; the child lives on.
    EXPECT_FALSE(ends_within(sleep_pid, 300ms));
  }
  ASSERT_TRUE(proc_stat(sleep_pid));
  // Proves that sleep is the helper's direct child, so that its end below follows from the death
  // of its owner.
  EXPECT_EQ(proc_stat(sleep_pid)->parent, owner.pid());
  ::kill(owner.pid(), SIGKILL);
  // SIGKILL gives the helper no chance to clean up, so the child's end cannot come from its
  // destructors.
  EXPECT_TRUE(ends_within(sleep_pid, 2000ms));
  EXPECT_TRUE(owner.wait_exit(2000ms));
}

// Runs the test with false and true; the function gives the two runs readable names in place of
// numbers.
INSTANTIATE_TEST_SUITE_P(Starts, KillOnCloseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FromAnEndedThread" : "FromTheMainThread"; });

}  // namespace
}  // namespace kestrune::app::process
