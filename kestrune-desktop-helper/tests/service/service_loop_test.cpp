// The service loop in this process on real sockets, its worker start steps
// replaceable, the installed helper client as the applications and the
// installed program as their workers.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <thread>

#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/service/service.hpp"
#include "support/desk_worker.hpp"
#include "support/installation.hpp"

namespace kestrune::desktop_helper::service {
namespace {

using namespace std::chrono_literals;
using desktop_helper::testing::Child;
using desktop_helper::testing::Installation;
namespace sh = platform::service_host;

// Polls instead of sleeping a fixed time: done() runs at least once, and the deadline is looked at
// only after it returned false. With the default limit, a condition that becomes true after 12 ms
// is seen within about 5 ms.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has exited but
// was not yet reaped by its parent still counts, so this turns false only after the reaping.
bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// This system's processes, with the applications the test starts seen as
// the installed application on display :7 (the service runs in the test
// process, which no real client would trust, so a small script stands in).
class AppsAs final : public platform::ProcessInspector {
 public:
  AppsAs(std::filesystem::path service, std::filesystem::path app) : image_(std::move(service)), app_(std::move(app)) {}
  // Must come before the service opens this pid, since the substitution is decided inside open().
  // The lock is needed because the test thread adds pids while the service thread looks them up.
  void trust(std::uint32_t pid) {
    std::scoped_lock lock(mu_);
    pids_.push_back(pid);
  }
  // The real handle is opened first, so a vanished process still fails as it would without this
  // class. Pids never passed to trust() get that real handle unchanged, with their true image and
  // environment.
  kestrune::Result<std::unique_ptr<platform::ProcessHandle>, platform::OsError> open(std::uint32_t pid) override {
    auto real = platform::os_processes().open(pid);
    if (!real) return real;
    std::scoped_lock lock(mu_);
    if (std::find(pids_.begin(), pids_.end(), pid) == pids_.end()) return real;
    return std::unique_ptr<platform::ProcessHandle>(std::make_unique<Handle>(std::move(real).value(), app_.string()));
  }
  platform::ProcessAccount current_account() override { return platform::os_processes().current_account(); }
  // The running image is really the test binary. Answering with the installed service's path lets
  // the service's checks see a proper installation.
  kestrune::Result<std::string, platform::OsError> current_image() override { return image_.string(); }
  kestrune::Result<platform::FileIdentity, platform::OsError> identify(const std::filesystem::path& path) override {
    return platform::os_processes().identify(path);
  }
  kestrune::Result<platform::EntryStatus, platform::OsError> entry_status(const std::filesystem::path& path) override {
    return platform::os_processes().entry_status(path);
  }

 private:
  // Replaces just two answers, the image path and DISPLAY. Pid, account and liveness still come
  // from the real process, so those checks run against the truth.
  class Handle final : public platform::ProcessHandle {
   public:
    Handle(std::unique_ptr<platform::ProcessHandle> real, std::string image) : real_(std::move(real)), image_(image) {}
    std::uint32_t pid() const override { return real_->pid(); }
    kestrune::Result<platform::ProcessAccount, platform::OsError> account() override { return real_->account(); }
    kestrune::Result<std::string, platform::OsError> image_path() override { return image_; }
    kestrune::Result<std::optional<std::string>, platform::OsError> initial_env(std::string_view name) override {
      if (name == "DISPLAY") return std::optional<std::string>(":7");
      return real_->initial_env(name);
    }
    kestrune::Result<void, platform::OsError> confirm_alive() override { return real_->confirm_alive(); }

   private:
    std::unique_ptr<platform::ProcessHandle> real_;
    std::string image_;
  };
  std::filesystem::path image_;
  std::filesystem::path app_;
  std::mutex mu_;
  std::vector<std::uint32_t> pids_;
};

// Connects to the service pipe, prints the reply frame's JSON (or "closed"),
// then lives until its input closes.
constexpr std::string_view kAppScript = R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
def take(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            return None
        b += c
    return b
head = take(4)
body = take(struct.unpack("<I", head)[0]) if head else None
print(body.decode() if body else "closed", flush=True)
sys.stdin.read()
)";

class ServiceLoop : public ::testing::Test {
 protected:
  // After a skip here the test body does not run but TearDown still does, which is why stop() has
  // to cope with a service that was never started.
  void SetUp() override {
    if (!desktop_helper::testing::running_as_root()) {
      GTEST_SKIP() << "needs root: the service trusts only an elevated client of a root-owned installation";
    }
    std::filesystem::create_directories(inst_.service_dir());
    launcher_ = linux_launcher();
  }
  void TearDown() override { stop(); }

  // Needs the previous run to have been joined: replacing ctx_ destroys the old context, and
  // assigning to a joinable std::thread would terminate the program. reports_ is not cleared, so
  // it grows over several starts in one test.
  void start() {
    ctx_ = std::unique_ptr<Context>(new Context{security::System{image_, inst_.program_files().string()}, *pipes_, inst_.service_dir(),
                                                inst_.service(), launcher_, [this](const ServiceStatus& s) {
                                                  // Reports arrive from two threads: the service loop,
                                                  // and the test thread when it calls control_handler,
                                                  // so the list is guarded.
                                                  std::scoped_lock lock(mu_);
                                                  reports_.push_back(s);
                                                  cv_.notify_all();
                                                }});
    thread_ = std::thread([this] { code_ = service_main(*ctx_); });
  }
  // n counts every report since the fixture was made, not since the last start. A test that
  // restarts the service must add the number it already had.
  bool wait_reports(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
  }
  // Does nothing when no thread is running or a test has joined it already, so a test may stop the
  // service itself and TearDown can still call this. Once it returns, code_ can be read without a
  // lock.
  void stop() {
    if (!thread_.joinable()) return;
    control_handler(*ctx_, kControlStop);
    thread_.join();
  }
  std::vector<ServiceStatus> reports() {
    std::scoped_lock lock(mu_);
    return reports_;
  }
  std::size_t workers() {
    std::scoped_lock lock(ctx_->table_mu);
    return ctx_->workers.size();
  }

  // An application: the script, trusted before it connects.
  std::unique_ptr<Child> app() {
    // It waits for its input before connecting, so it is trusted first.
    auto c = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "read go; exec python3 -c \"$0\" \"$1\"", std::string(kAppScript),
                                 (inst_.service_dir() / "Kestrune.Desktop.v1").string()},
        std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH"))});
    // The shell replaces itself with python3 through exec, so the pid trusted here is the same one
    // that later connects to the service.
    image_.trust(c->pid());
    const char go[] = "go\n";
    (void)!::write(c->input_fd(), go, 3);
    return c;
  }

  // Order matters: pipes_ and image_ are initialised from inst_, so it must stay first. ctx_ is
  // built from all of these and, declared after them, is destroyed before them.
  Installation inst_{KESTRUNE_SERVICE_PROGRAM, KESTRUNE_HELPER_CLIENT};
  std::unique_ptr<platform::PipeSystem> pipes_ = platform::unix_pipes(inst_.service_dir());
  AppsAs image_{inst_.service(), inst_.app()};
  Launcher launcher_;
  std::unique_ptr<Context> ctx_;
  std::thread thread_;
  // Starts at a value that no test expects, so a loop that never returned cannot pass for a clean
  // exit with 0.
  std::uint32_t code_ = 99;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;
};

TEST_F(ServiceLoop, ReportsAndControls) {
  start();
  ASSERT_TRUE(wait_reports(1));
  EXPECT_EQ(reports()[0], (ServiceStatus{kOwnProcess, ServiceState::Running, kAcceptStopShutdown, 0}));
  EXPECT_EQ(control_handler(*ctx_, kControlInterrogate), kNoError);
  EXPECT_EQ(control_handler(*ctx_, 2), kCallNotImplemented);
  EXPECT_EQ(reports().size(), 1u) << "neither reports anything";
  EXPECT_EQ(control_handler(*ctx_, kControlShutdown), kNoError);
  // At least two, not exactly two: the loop runs on its own thread and may have added its final
  // report by now.
  ASSERT_GE(reports().size(), 2u) << "at once, from the handler";
  EXPECT_EQ(reports()[1].state, ServiceState::StopPending) << "before the loop can report the stop";
  thread_.join();
  EXPECT_EQ(code_, 0u);
  EXPECT_EQ(reports().back(), (ServiceStatus{kOwnProcess, ServiceState::Stopped, 0, 0}));
  EXPECT_EQ(reports().size(), 3u);
}

TEST_F(ServiceLoop, ANameServedAlreadyStopsWith1066) {
  auto other = pipe::create_instance(*pipes_, pipe::kServicePipe, true);
  ASSERT_TRUE(other) << other.error().to_string();
  start();
  // Joined without any stop control, so the loop has to give up on its own. The instance in other
  // lives until the test ends and keeps the name taken throughout.
  thread_.join();
  EXPECT_EQ(code_, kServiceSpecificError);
  ASSERT_EQ(reports().size(), 1u) << "never RUNNING";
  EXPECT_EQ(reports()[0], (ServiceStatus{kOwnProcess, ServiceState::Stopped, 0, kServiceSpecificError}));
}

TEST_F(ServiceLoop, EachFailingStartStepDropsOnlyThatClient) {
  std::vector<std::uint32_t> started;
  std::mutex started_mu;
  const Launcher real = linux_launcher();
  auto failing = [] { return fail(ErrorKind::Other, "refused"); };
  struct Step {
    std::string name;
    std::function<void(Launcher&)> break_it;
  };
  const std::vector<Step> steps = {
      {"privileges", [&](Launcher& l) { l.enable_privileges = [=] { return Result<void>(failing()); }; }},
      {"identity", [&](Launcher& l) { l.worker_environment = [=](auto&) { return Result<std::vector<std::string>>(failing()); }; }},
      {"event exists",
       [&](Launcher& l) {
         // Makes a real event, then marks it as having existed before. The file is removed here
         // because the service is expected to leave it alone, and the search for leftover event
         // files below would otherwise find it.
         l.create_event = [=](const std::filesystem::path& p) {
           // Someone else's event of that name: the service must leave it be.
           auto made = real.create_event(p);
           if (made) made->existed = true;
           std::filesystem::remove(p);
           return made;
         };
       }},
      {"process", [&](Launcher& l) { l.start = [=](auto&) { return Result<std::unique_ptr<sh::Child>>(failing()); }; }},
      {"application handle",
       [&](Launcher& l) {
         // Starts a real worker and notes its pid, so that the failure of the next step, open_app,
         // leaves a live process which the service must end.
         l.start = [&, real](const sh::Launch& spec) {
           auto child = real.start(spec);
           if (child) {
             std::scoped_lock lock(started_mu);
             started.push_back(child.value()->pid());
           }
           return child;
         };
         l.open_app = [=](std::uint32_t) { return Result<std::unique_ptr<sh::ProcessEnd>>(failing()); };
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A fresh launcher each round keeps the breakage of one step from leaking into the next. The
    // stop() at the end of the round makes this replacement happen while no service runs.
    launcher_ = linux_launcher();
    step.break_it(launcher_);
    const std::size_t reported = reports().size();  // before the start: its report may come at once
    start();
    ASSERT_TRUE(wait_reports(reported + 1));
    auto a = app();
    EXPECT_EQ(a->read_line(), "closed");
    EXPECT_EQ(workers(), 0u);
    // Nothing of the start is left: no event file, no process.
    for (const auto& e : std::filesystem::directory_iterator(inst_.service_dir())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("Kestrune.Desktop.Stop.")) << e.path();
    }
    {
      std::scoped_lock lock(started_mu);
      // The list is kept across rounds, but only the last step fills it; for the others this loop
      // has nothing to check.
      for (auto pid : started) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "worker " << pid << " kept";
    }
    stop();
    EXPECT_EQ(code_, 0u) << "the service went on";
  }
  // With nothing broken the same client is served.
  launcher_ = linux_launcher();
  const std::size_t reported = reports().size();  // before the start: its report may come at once
  start();
  ASSERT_TRUE(wait_reports(reported + 1));
  auto a = app();
  // Only the start of the reply is compared, because the endpoint's name differs from worker to
  // worker.
  EXPECT_TRUE(a->read_line().starts_with(R"({"r":"endpoint","name":")"));
  EXPECT_EQ(workers(), 1u);
}

TEST_F(ServiceLoop, AWorkerOfAnEndedApplicationIsCancelledThenKilled) {
  // A worker that ignores its cancel event: it only sleeps.
  launcher_.start = [real = linux_launcher()](const sh::Launch& spec) {
    // Only the program and its arguments change; the rest of the launch stays as the service built
    // it. Thirty seconds is far beyond the limits below, so the sleeper cannot end by itself in
    // time to pass the test.
    sh::Launch sleeper = spec;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"30"};
    return real.start(sleeper);
  };
  start();
  ASSERT_TRUE(wait_reports(1));
  auto a = app();
  EXPECT_TRUE(a->read_line().starts_with(R"({"r":"endpoint","name":")"));
  ASSERT_EQ(workers(), 1u);
  std::uint32_t pid = 0;
  {
    // The service thread changes this table, so the lock is held while the entry is read. Only the
    // pid is kept, as the entry itself goes away with the worker.
    std::scoped_lock lock(ctx_->table_mu);
    pid = ctx_->workers[0].process->pid();
  }
  std::filesystem::path event_file;
  for (const auto& e : std::filesystem::directory_iterator(inst_.service_dir())) {
    if (e.path().filename().string().starts_with("Kestrune.Desktop.Stop.")) event_file = e.path();
  }
  ASSERT_FALSE(event_file.empty());
  // Opened while the file still exists, so the test can go on watching the event through its own
  // handle.
  auto event = sh::open_event(event_file);
  ASSERT_TRUE(event);
  EXPECT_FALSE(sh::is_signalled(*event.value()));
  // The script blocks reading its input, so closing it ends the application. The clock starts only
  // after wait() has returned.
  a->close_input();
  a->wait();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return sh::is_signalled(*event.value()); }, 1000ms)) << "no cancel";
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 200ms);
  ASSERT_TRUE(eventually([&] { return !alive(pid); }, 4000ms));
  const auto after = std::chrono::steady_clock::now() - gone;
  // The worker gets about two seconds between cancel and kill. The lower bound allows 100 ms of
  // slack because the service may notice the exit before the test takes its time: noticed 50 ms
  // earlier, a two second grace measures as 1950 ms and still passes.
  EXPECT_GE(after, 1900ms);
  EXPECT_LT(after, 3000ms);
  EXPECT_EQ(workers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(event_file));
}

}  // namespace
}  // namespace kestrune::desktop_helper::service
