// The records of one capture run: its cells, the init report, the build
// error's text and the debug log's private file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "common/testing/process.hpp"
#include "kestrune-capture/capture/build_error.hpp"
#include "kestrune-capture/capture/capture_handle.hpp"
#include "kestrune-capture/capture/debug_log.hpp"
#include "kestrune-capture/capture/init_report.hpp"

namespace kestrune::capture {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Checks what a run starts from: no stop, no switch or IDR request, zero counters and already
// alive.
TEST(CaptureCells, StartWithTheRunsInitialValues) {
  struct Case {
    std::uint32_t bitrate;
    std::uint32_t expected_bitrate;
    std::uint32_t output;
  };
  // Fields are configured bitrate, expected bitrate and output. A bitrate of 0 is raised to 1,
  // while 1 and 25000 pass unchanged.
  for (const Case c : {Case{0, 1, 0}, Case{1, 1, 3}, Case{25000, 25000, 1}}) {
    CaptureConfig config;
    config.bitrate_kbps = c.bitrate;
    config.output_idx = c.output;
    const CaptureCells cells = initial_cells(config);
    EXPECT_FALSE(cells.stop->load());
    EXPECT_EQ(cells.control->bitrate_kbps.load(), c.expected_bitrate);
    EXPECT_EQ(cells.control->switch_to.load(), kNoSwitch);
    EXPECT_FALSE(cells.control->idr.load());
    EXPECT_EQ(cells.output->load(), c.output);
    EXPECT_EQ(cells.build_gen->load(), 0u);
    EXPECT_EQ(cells.encode_us->load(), 0u);
    EXPECT_TRUE(cells.alive->load());
  }
}

// Swapping reads a request and resets it in one atomic step, so a request stored in between is not
// lost as it could be with a load and then a store.
TEST(CaptureCells, ARequestIsTakenExactlyOnceBySwapping) {
  const CaptureCells cells = initial_cells({});
  cells.control->switch_to.store(2);
  cells.control->idr.store(true);
  // The first swap returns the stored 2 and leaves kNoSwitch, which the second swap then finds.
  EXPECT_EQ(cells.control->switch_to.swap(kNoSwitch), 2);
  EXPECT_EQ(cells.control->switch_to.swap(kNoSwitch), kNoSwitch);
  EXPECT_TRUE(cells.control->idr.swap(false));
  EXPECT_FALSE(cells.control->idr.swap(false));
}

TEST(CaptureHandle, StopSetsTheCellAndWaitsForTheRun) {
  CaptureCells cells = initial_cells({});
  auto [tx, rx] = make_init_report();
  // The thread plays the part of a capture run: it reports success, spins until told to stop, then
  // clears alive as its last act.
  std::thread run([stop = cells.stop, alive = cells.alive, tx = std::move(tx)]() mutable {
    tx.send(InitOk{});
    while (!stop->load()) std::this_thread::yield();
    alive->store(false);
  });
  CaptureHandle handle(cells, std::move(run), std::move(rx));
  // Ten seconds is only an upper bound for a slow machine; the wait ends as soon as the report
  // arrives.
  EXPECT_EQ(handle.init_report.wait_for(10s), std::optional<InitReport>(InitOk{}));
  handle.stop();
  EXPECT_TRUE(cells.stop->load());
  // Holds reliably only because stop() waits for the thread, which clears alive after it has seen
  // the stop cell.
  EXPECT_FALSE(cells.alive->load());
  handle.stop();  // twice is harmless
}

// The first send wins: a later success cannot replace a reported failure, and once the message is
// taken a further wait finds nothing.
TEST(InitReport, CarriesExactlyOneMessage) {
  auto [tx, rx] = make_init_report();
  EXPECT_TRUE(tx.send(InitFailed{"nvenc init: no encoder"}));
  EXPECT_FALSE(tx.send(InitOk{}));
  EXPECT_EQ(rx.wait_for(0ms), std::optional<InitReport>(InitFailed{"nvenc init: no encoder"}));
  EXPECT_EQ(rx.wait_for(0ms), std::nullopt);
}

TEST(InitReport, ASenderThatEndsWithoutReportingEndsTheWait) {
  auto [tx, rx] = make_init_report();
  // Moving the sender into a local destroys it when the body ends, without a message sent.
  std::thread run([tx = std::move(tx)]() mutable { InitReportSender gone = std::move(tx); });
  // Well within the bound: the sender's end wakes the wait.
  EXPECT_EQ(rx.wait_for(std::chrono::hours(1)), std::nullopt);
  // A std::thread must be joined before its destruction, or the program terminates.
  run.join();
}

// A timeout does not close the channel: after an empty wait of 1 ms, the same pair still delivers
// a report.
TEST(InitReport, NothingArrivesWithinTheBoundWhileTheSenderLives) {
  auto [tx, rx] = make_init_report();
  EXPECT_EQ(rx.wait_for(1ms), std::nullopt);
  EXPECT_TRUE(tx.send(InitOk{}));
  EXPECT_EQ(rx.wait_for(0ms), std::optional<InitReport>(InitOk{}));
}

TEST(InitReport, ASendAfterTheStarterStoppedWaitingFails) {
  auto [tx, rx] = make_init_report();
  { InitReportReceiver gone = std::move(rx); }
  // The receiver was moved into the block above and destroyed with it, so send has nobody to
  // deliver to and answers false.
  EXPECT_FALSE(tx.send(InitOk{}));
}

// Pins the exact text of both stages, because callers recognise the stage by its prefix.
TEST(BuildError, InitTextNamesTheStageTheStartersMatchOn) {
  const BuildError capture{
      BuildError::Capture{{"XShmAttach", "BadAccess (attempt to access private resource denied)", 10}}};
  // The numeric code is printed as eight uppercase hex digits, so 10 becomes 0x0000000A. The stage
  // prefix is the same for an X11 call as for a DXGI one.
  EXPECT_EQ(capture.init_text(),
            "dxgi init: XShmAttach: BadAccess (attempt to access private resource denied) (0x0000000A)");
  const BuildError denied{
      BuildError::Capture{{"DuplicateOutput", "access denied", platform::capture::kErrorAccessDenied}}};
  EXPECT_EQ(denied.init_text(), "dxgi init: DuplicateOutput: access denied (0x80070005)");
  const BuildError encoder{BuildError::Encoder{"no H.264 encoder opens"}};
  EXPECT_EQ(encoder.init_text(), "nvenc init: no H.264 encoder opens");
  // Ties the literal texts above to the shared constants, so changing a stage name or the
  // separator on one side only makes the test fail.
  EXPECT_TRUE(capture.init_text().starts_with(std::string(kCaptureStage) + std::string(kInitSeparator)));
  EXPECT_TRUE(encoder.init_text().starts_with(std::string(kEncoderStage) + std::string(kInitSeparator)));
}

// Builds a lookup over a fixed map, so results do not depend on the environment of the test
// process. The closure owns the map and can outlive the caller's argument.
core::fs::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Walks the order of precedence. For an ordinary user KESTRUNE_HOME works alone, XDG_DATA_HOME
// beats HOME, and with none of them there is no path. For root, HOME is ignored and KESTRUNE_HOME
// becomes a prefix to the system log path.
TEST(CaptureDebugLog, EachPrincipalHasItsOwnPlace) {
  struct Case {
    std::map<std::string, std::string> env;
    bool root;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {{{"KESTRUNE_HOME", "/k"}}, false, "/k/data/com.kestrune.app/logs/kestrune-capture-dbg.txt"},
      {{{"HOME", "/home/u"}}, false, "/home/u/.local/share/com.kestrune.app/logs/kestrune-capture-dbg.txt"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}, false, "/x/com.kestrune.app/logs/kestrune-capture-dbg.txt"},
      {{}, false, std::nullopt},
      {{{"HOME", "/root"}}, true, "/var/log/kestrune/kestrune-capture-dbg.txt"},
      {{{"KESTRUNE_HOME", "/k"}}, true, "/k/var/log/kestrune/kestrune-capture-dbg.txt"},
  };
  for (const auto& c : cases) {
    auto p = capture_debug_log_path(env_of(c.env), c.root);
    // Converted to optional strings so that a missing path compares equal to nullopt and a
    // mismatch prints readably.
    EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, c.path);
  }
}

TEST(CaptureDebugLog, AppendsLinesToAFileOnlyItsOwnerCanRead) {
  const std::string dir = testing::scratch_dir("capture-debug-log");
  // Dereferenced without a check because KESTRUNE_HOME is set, which yields a path as the table
  // above shows.
  const auto file = *capture_debug_log_path(env_of({{"KESTRUNE_HOME", dir}}), false);
  append_debug_line(file, "nvenc_codecs: [H264]");
  append_debug_line(file, "second line");
  // Two calls give two lines in order, so the second call neither truncates the file nor omits the
  // newline.
  EXPECT_EQ(testing::read_file(file.string()), "nvenc_codecs: [H264]\nsecond line\n");
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link here would not be mistaken for the file
  // it points to.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(file.parent_path().c_str(), &st), 0);
  // The folder also needs the owner's execute bit, without which files inside could not be
  // reached.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CaptureDebugLog, ALinkPlantedAtItsNameIsNotFollowed) {
  const std::string dir = testing::scratch_dir("capture-debug-log-link");
  const auto file = *capture_debug_log_path(env_of({{"KESTRUNE_HOME", dir}}), false);
  // The folder has to exist first, since create_symlink does not make missing parents.
  stdfs::create_directories(file.parent_path());
  const std::string victim = dir + "/victim.txt";
  testing::write_file(victim, "precious\n");
  stdfs::create_symlink(victim, file);
  append_debug_line(file, "planted");
  // The target keeps its old content, so the line was not written through the link.
  EXPECT_EQ(testing::read_file(victim), "precious\n");
  // The link itself must also survive: the append does not replace it with a regular file.
  EXPECT_TRUE(stdfs::is_symlink(file));

  // A dangling link must not create its target either.
  stdfs::remove(file);
  const std::string absent = dir + "/created-through-link.txt";
  // The target does not exist, so a plain open for appending with creation would make it through
  // the link.
  stdfs::create_symlink(absent, file);
  append_debug_line(file, "planted");
  EXPECT_FALSE(stdfs::exists(absent));
}

// Here the link is the log folder, not the file, so a check on the last path component alone would
// not catch it.
TEST(CaptureDebugLog, AFolderLinkedElsewhereIsRefused) {
  const std::string dir = testing::scratch_dir("capture-debug-log-folder");
  const auto file = *capture_debug_log_path(env_of({{"KESTRUNE_HOME", dir}}), true);
  const std::string elsewhere = dir + "/elsewhere";
  stdfs::create_directories(elsewhere);
  // Creates the path only down to the folder's parent, leaving the folder's own name free for the
  // link.
  stdfs::create_directories(file.parent_path().parent_path());
  stdfs::create_directory_symlink(elsewhere, file.parent_path());
  append_debug_line(file, "planted");
  // Looks in the folder the link leads to, where the log would appear if the link had been
  // followed.
  EXPECT_FALSE(stdfs::exists(stdfs::path(elsewhere) / kDebugLogName));
}

}  // namespace
}  // namespace kestrune::capture
