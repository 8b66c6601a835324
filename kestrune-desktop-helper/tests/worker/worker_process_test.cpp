// The worker as a process started by hand: its start checks in order, the
// wait for its one connection, and a stranger on its pipe. A stand-in
// application (the probe, installed as `kestrune`) lives on display :7.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/worker/worker.hpp"
#include "platform/service_host.hpp"
#include "support/installation.hpp"

namespace kestrune::desktop_helper::worker {
namespace {

using namespace std::chrono_literals;
using desktop_helper::testing::Child;
using desktop_helper::testing::Installation;
namespace sh = platform::service_host;

// The 32 hex digits at the end also appear in the socket and stop event file names below, so a
// change here has to be made in those places too.
const std::string kEndpoint = R"(\\.\pipe\Kestrune.Desktop.0123456789abcdef0123456789abcdef)";

// Each test gets its own installation and a live application. A test then starts a worker with
// chosen arguments and judges it by exit code and merged output. Tests that need the worker to get
// past its start checks call make_event() first.
class WorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_helper::testing::running_as_root()) {
      GTEST_SKIP() << "needs root: a worker checks that it and its application run as root";
    }
    std::filesystem::create_directories(inst_.service_dir());
    app_ = std::make_unique<Child>(std::vector<std::string>{inst_.app().string(), "wait"}, inst_.env({"DISPLAY=:7"}));
    // Waiting for "ready" makes sure the application is up before a worker is given its pid to
    // check.
    ASSERT_EQ(app_->read_line(), "ready");
  }

  std::string app_pid() const { return std::to_string(app_->pid()); }

  // The shell only merges standard error into standard output. Because of `exec` the worker takes
  // the shell's place, so the exit code that wait() gives is the worker's own. "$0" is the service
  // program and "$@" the arguments after it.
  std::unique_ptr<Child> worker(const std::string& endpoint, const std::string& session = "8",
                                const std::string& display = ":7") {
    return std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", inst_.service().string(), "--worker",
                                 endpoint, app_pid(), session},
        inst_.env({"DISPLAY=" + display}));
  }
  // Reads to the end of the output before waiting, so a worker with much to say cannot block on a
  // full pipe while the test waits for its exit.
  testing::Outcome finish(std::unique_ptr<Child> w) {
    testing::Outcome o;
    o.out = w->read_all();
    o.code = w->wait();
    return o;
  }
  // Creates the file that the worker derives from kEndpoint and opens as its cancel event. It has
  // to exist before the worker starts, since a failed open ends the worker before it creates its
  // pipe.
  void make_event() {
    auto made = sh::create_event(inst_.service_dir() / "Kestrune.Desktop.Stop.0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(made);
    // Kept in the fixture so that the event outlives this function and a test can set it later.
    event_ = std::move(made->event);
  }

  Installation inst_{KESTRUNE_SERVICE_PROGRAM, KESTRUNE_HELPER_PROBE};
  std::unique_ptr<Child> app_;
  std::unique_ptr<sh::Event> event_;
};

TEST_F(WorkerProcess, StartChecksInOrder) {
  struct Row {
    std::string endpoint;
    std::string session;
    std::string display;
    std::string text;
  };
  // Each row passes the checks that come before the one it names. Session 3 fails against an
  // application on :7, while a worker on :5 passes that check and fails on its own session. The
  // last row has the right prefix and fails only when the event name is derived, because Z is no
  // hex digit. No event exists here, so none of these rows can depend on one.
  const std::vector<Row> rows = {
      {"\\\\.\\pipe\\Other.0123456789abcdef0123", "8", ":7", "invalid worker pipe"},
      {"\\\\.\\pipe\\Kestrune.Desktop", "8", ":7", "invalid worker pipe"},
      {kEndpoint, "3", ":7", "unexpected app image or session"},
      {kEndpoint, "8", ":5", "worker is in the wrong session"},
      {std::string(pipe::kWorkerPipePrefix) + "0123456789abcdef0123456789abcdeZ", "8", ":7", "invalid worker endpoint"},
  };
  for (const auto& row : rows) {
    const auto r = finish(worker(row.endpoint, row.session, row.display));
    EXPECT_EQ(r.code, 1) << row.text;
    // The whole output is compared, so a second message or a stray line fails the row too.
    EXPECT_EQ(r.out, "Kestrune desktop service: " + row.text + "\n");
  }
  // Without its cancel event the worker cannot watch for the service's stop.
  const auto r = finish(worker(kEndpoint));
  EXPECT_EQ(r.code, 1);
  // Only the marker of a system error is looked for, which leaves the wording and the number to
  // the platform.
  EXPECT_TRUE(r.out.find("(os error ") != std::string::npos) << r.out;
}

TEST_F(WorkerProcess, EndsWhenTheApplicationEndsBeforeConnecting) {
  make_event();
  auto w = worker(kEndpoint);
  auto pipes = platform::unix_pipes(inst_.service_dir());
  // The socket file shows that the worker has created its pipe and so has passed its start checks.
  // Killing the application earlier could make one of those checks fail instead, with exit code 1.
  const auto socket = inst_.service_dir() / "Kestrune.Desktop.0123456789abcdef0123456789abcdef";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(socket));
  app_->kill();
  const auto killed = std::chrono::steady_clock::now();
  const auto r = finish(std::move(w));
  // An application that ends before connecting is a normal end for the worker, hence code 0 and no
  // output.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // Two seconds is well below the ten of the connection wait, so passing shows that the worker
  // noticed the end and did not just time out.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
}

TEST_F(WorkerProcess, AStrangerOnThePipe) {
  make_event();
  auto w = worker(kEndpoint);
  auto pipes = platform::unix_pipes(inst_.service_dir());
  // Starts as a failure, so that the assertion after the loop reports a worker that never
  // listened.
  Result<pipe::Pipe> conn = fail(ErrorKind::Other, "not yet");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto c = pipes->connect(kEndpoint);
    if (c) {
      // Moved out of the loop's scope to keep the connection open while the worker looks up who is
      // on the other end.
      conn = std::move(c).value();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(conn) << "never listened";
  const auto r = finish(std::move(w));
  // The test process itself is the client here. It connects as root, yet its pid is not the
  // application's, and that alone has to end the worker with an error.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Kestrune desktop service: unexpected client PID\n");
}

TEST_F(WorkerProcess, NobodyConnectsWithinTenSeconds) {
  make_event();
  auto w = worker(kEndpoint);
  const auto started = std::chrono::steady_clock::now();
  const auto socket = inst_.service_dir() / "Kestrune.Desktop.0123456789abcdef0123456789abcdef";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // Set only once the socket exists, when the worker has already opened the event.
  ASSERT_TRUE(event_->set());
  // Waiting for the connection consults the application's end, not the stop
  // flag; nobody comes, so the worker ends with success after its 10 s.
  const auto r = finish(std::move(w));
  EXPECT_EQ(r.code, 0) << r.out;
  // The clock started before the worker's ten seconds did, so a correct run takes longer than ten;
  // nine leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
}

}  // namespace
}  // namespace kestrune::desktop_helper::worker
