// Installation and removal on the in-memory service manager, which runs
// the real service loop on simulated pipes over a simulated installation;
// then --install and --uninstall as processes against a unit folder and a
// recording systemctl of the test's own, whose answers the test scripts, for
// the unit's text and the command lines.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/os_error.hpp"

#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/service/memory_manager.hpp"
#include "platform/sim/pipe.hpp"
#include "platform/sim/process_identity.hpp"
#include "support/installation.hpp"

namespace kestrune::desktop_helper {
namespace {

using testing::Installation;
using service::ServiceState;
using service::ServiceStatus;

// Install, uninstall and the wait for a stop are driven at two levels. MemoryInstall calls the
// functions directly, with a manager that gets its service context from the fixture, and reads
// back registrations and status reports. InstallRole starts the service program with --install or
// --uninstall and compares exit code, output, unit file and the log of systemctl calls. Its
// script() has to set the states before role() runs, and calls() empties the log as it reads it.
// Both levels check that a refused or failed operation leaves the earlier registration in place.
constexpr std::uint32_t kServicePid = 10;
constexpr std::string_view kInstalled = "/opt/Kestrune/kestrune-service";

// Stop and shutdown are accepted only while running; in the other states the accepted controls are
// 0. The code stays 0 unless a failure is expected.
ServiceStatus status(ServiceState state, std::uint32_t code = 0) {
  return ServiceStatus{service::kOwnProcess, state, state == ServiceState::Running ? service::kAcceptStopShutdown : 0u,
                       code};
}

class MemoryInstall : public ::testing::Test {
 protected:
  // Two places to run from: a folder below /opt, which system_ takes as Program Files, and a home
  // folder owned by user 1000. Tests start in the first one and may move with run_from.
  MemoryInstall() {
    table_.add_dir("/opt");
    table_.add_dir("/opt/Kestrune");
    table_.add_file(std::string(kInstalled));
    table_.add_dir("/home", 0, 0755);
    table_.add_dir("/home/u", 1000, 0755);
    table_.add_file("/home/u/kestrune-service", 1000, 0755);
    run_from(kInstalled);
  }
  // Puts a process with this image under the service's pid and makes it the current one, which is
  // where the installation check finds the path it judges.
  void run_from(std::string_view image) {
    table_.start(kServicePid, {{0, 0}, std::string(image)});
    table_.set_current(kServicePid);
  }

  // The manager calls this for the service it is to run and passes the sink for its status
  // reports, which is how reports() fills up.
  std::unique_ptr<service::Context> make(service::StatusSink report) {
    return std::unique_ptr<service::Context>(new service::Context{
        system_, *pipes_, folder_.path(), std::string(kInstalled), service::linux_launcher(), std::move(report)});
  }

  platform::sim::ProcessTable table_;
  // "/opt" takes the part of Program Files, so /opt/Kestrune is the installation folder.
  security::System system_{table_, "/opt"};
  // One namespace shared by the simulated processes: a pipe name taken by another pid in it is
  // taken for the service too.
  std::shared_ptr<platform::sim::PipeNamespace> names_ = platform::sim::PipeNamespace::create();
  std::unique_ptr<platform::PipeSystem> pipes_ = names_->process(kServicePid);
  testing::TempDir folder_;
  // Declared last and so destroyed first, while the table, pipes and folder that its service works
  // with still exist.
  service::MemoryServiceManager manager_{[this](service::StatusSink r) { return make(std::move(r)); }};
};

TEST_F(MemoryInstall, InstallsThenReinstallsKeepingTheDescription) {
  ASSERT_TRUE(service::install(system_, manager_));
  using Reg = service::MemoryServiceManager::Registration;
  // A first install has no description to keep and uses the default one.
  EXPECT_EQ(manager_.registered(), (Reg{std::string(kInstalled), "Kestrune Desktop"}));
  EXPECT_EQ(manager_.reports(), (std::vector{status(ServiceState::Running)}));

  // Someone renamed it; a second install stops the running service, rewrites and starts it.
  ASSERT_TRUE(manager_.register_service(std::string(kInstalled), "Kept Name"));
  ASSERT_TRUE(service::install(system_, manager_));
  EXPECT_EQ(manager_.registered(), (Reg{std::string(kInstalled), "Kept Name"}));
  // Reports add up over both installs: the first Running is from the first one, and the other
  // three show the stop finishing before the new start.
  EXPECT_EQ(manager_.reports(), (std::vector{status(ServiceState::Running), status(ServiceState::StopPending),
                                             status(ServiceState::Stopped), status(ServiceState::Running)}));
}

// Another process serves the service's name: the service stops with 1066
// and the install reads that code back.
TEST_F(MemoryInstall, AServiceThatFailsItsStart) {
  // Held until the end of the test, since the name has to stay taken while the install starts the
  // service.
  auto other_pipes = names_->process(kServicePid + 1);
  auto other = pipe::create_instance(*other_pipes, pipe::kServicePipe, true);
  ASSERT_TRUE(other) << other.error().to_string();
  const auto r = service::install(system_, manager_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "desktop service startup failed (1066)");
  // The only report is Stopped: the service gave up without having said it was running, and the
  // code it gave is the one shown in the install's message.
  EXPECT_EQ(manager_.reports(), (std::vector{status(ServiceState::Stopped, service::kServiceSpecificError)}));
}

TEST_F(MemoryInstall, AServiceThatNeverStops) {
  ASSERT_TRUE(service::install(system_, manager_));
  ASSERT_TRUE(manager_.register_service(std::string(kInstalled), "Kept Name"));
  // From here on stop requests have no effect, so both install and uninstall have to run into the
  // end of their wait.
  manager_.ignore_stops(true);
  const auto r = service::install(system_, manager_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, service::kDidNotStop);
  EXPECT_EQ(manager_.registered()->description, "Kept Name") << "the old registration stays";
  // Removal waits for the stop in the same way and gives up before it unregisters.
  const auto u = service::uninstall(manager_);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, service::kDidNotStop);
  EXPECT_TRUE(manager_.registered()) << "a failed removal leaves it registered";
}

// A manager whose every state query is slow and never says stopped.
class SlowManager final : public service::ServiceManager {
 public:
  // The calls other than state() succeed at once, so the time measured below is spent in the state
  // queries and the waiting.
  Result<std::optional<std::string>> registration() override { return std::optional<std::string>("x"); }
  Result<void> register_service(const std::filesystem::path&, std::string_view) override { return {}; }
  Result<void> unregister() override { return {}; }
  Result<void> start() override { return {}; }
  void request_stop() override {}
  Result<service::UnitState> state() override {
    ++queries;
    // Long enough that the queries, and not the pauses between them, take up a large part of the
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return service::UnitState{true, false, 0};
  }
  int queries = 0;
};

TEST(StopAndWait, TheWaitIsADeadlineNotACountOfQueries) {
  SlowManager slow;
  // Passed in place of the normal wait to keep the test short.
  const auto wait = std::chrono::milliseconds(600);
  const auto before = std::chrono::steady_clock::now();
  const auto r = service::stop_and_wait(slow, wait);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, service::kDidNotStop);
  EXPECT_GE(took, wait);
  // The upper bound leaves room for a query that is still running at the deadline and for a busy
  // machine.
  EXPECT_LT(took, wait + std::chrono::milliseconds(1000));
  // At 150 ms each, four queries fill the 600 ms, and one more is allowed for at the edge.
  EXPECT_LE(slow.queries, 5);
}

TEST_F(MemoryInstall, Uninstall) {
  // Removing a service that isn't registered is a success, and nothing is started or stopped for
  // it.
  ASSERT_TRUE(service::uninstall(manager_)) << "nothing to remove";
  EXPECT_TRUE(manager_.reports().empty());
  ASSERT_TRUE(service::install(system_, manager_));
  ASSERT_TRUE(service::uninstall(manager_));
  EXPECT_FALSE(manager_.registered());
  // The service was stopped before its registration went, not left running without one.
  EXPECT_EQ(manager_.reports().back(), status(ServiceState::Stopped));
  EXPECT_FALSE(manager_.start()) << "an unregistered service cannot start";
}

TEST_F(MemoryInstall, InstallOutsideTheInstallationRegistersNothing) {
  // Same pid, but now an image outside /opt in a folder that root doesn't own.
  run_from("/home/u/kestrune-service");
  const auto r = service::install(system_, manager_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, security::kNotInstalled);
  // The place is checked before the manager is changed, so a refusal leaves nothing to undo.
  EXPECT_FALSE(manager_.registered());
  EXPECT_TRUE(manager_.reports().empty());
}

// A file that can't be opened reads as empty text, which lets calls() return "" when systemctl was
// not run.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so the text is flushed and closed by the end of the statement, before
// a child process reads it. An existing file is replaced.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// The answer to "show" holds the two properties that the service program asks for.
constexpr std::string_view kRunning = "ActiveState=active\nStatusErrno=0\n";
constexpr std::string_view kStopped = "ActiveState=inactive\nStatusErrno=0\n";

class InstallRole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::running_as_root()) {
      GTEST_SKIP() << "needs root: installation is checked to be root's before anything is registered";
    }
    std::filesystem::create_directories(fake());
    // The script logs its arguments first, so calls that fail are recorded too. A file fail_<verb>
    // makes that verb print the file to stderr and exit with 1, and "slow" delays only show. Stop
    // and start copy the prepared next state over the current one; enable, disable and
    // daemon-reload just succeed.
    write(systemctl(),
          "#!/bin/sh\n"
          "echo \"$@\" >> \"$FAKE_DIR/calls\"\n"
          "if [ -f \"$FAKE_DIR/fail_$1\" ]; then cat \"$FAKE_DIR/fail_$1\" >&2; exit 1; fi\n"
          "[ \"$1\" = show ] && [ -f \"$FAKE_DIR/slow\" ] && sleep \"$(cat \"$FAKE_DIR/slow\")\"\n"
          "case \"$1\" in\n"
          "  show) cat \"$FAKE_DIR/state\";;\n"
          "  stop) cp \"$FAKE_DIR/after_stop\" \"$FAKE_DIR/state\";;\n"
          "  start) cp \"$FAKE_DIR/after_start\" \"$FAKE_DIR/state\";;\n"
          "esac\n");
    std::filesystem::permissions(systemctl(), std::filesystem::perms(0755));
    // The default is a first install that goes well: stopped now, running after the start.
    script(kStopped, kStopped, kRunning);
  }

  std::filesystem::path fake() const { return inst_.root() / "fake"; }
  std::filesystem::path systemctl() const { return fake() / "systemctl"; }
  std::filesystem::path units() const { return inst_.root() / "units"; }
  std::filesystem::path unit() const { return units() / "KestruneDesktop.service"; }

  // Sets what show answers now, after a stop and after a start. The last two are only files until
  // the matching verb copies them.
  void script(std::string_view now, std::string_view after_stop, std::string_view after_start) {
    write(fake() / "state", std::string(now));
    write(fake() / "after_stop", std::string(after_stop));
    write(fake() / "after_start", std::string(after_start));
  }
  // Reading also deletes the log, so the next call returns only what was run in between.
  std::string calls() {
    const auto text = read(fake() / "calls");
    std::filesystem::remove(fake() / "calls");
    return text;
  }

  // The shell is there only to join stderr to stdout: "$0" is the installed service, "$@" is the
  // role, and exec puts the program in the shell's place so that its exit code comes back
  // directly. Arguments left out mean the test's own unit folder, the recording systemctl and the
  // current account.
  testing::Outcome role(std::string_view which, std::optional<std::filesystem::path> unit_dir = std::nullopt,
                        std::optional<std::filesystem::path> program = std::nullopt,
                        std::optional<uid_t> uid = std::nullopt) {
    return testing::run({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", inst_.service().string(), std::string(which)},
                        inst_.env({"KESTRUNE_SYSTEMD_DIR=" + unit_dir.value_or(units()).string(),
                                   "KESTRUNE_SYSTEMCTL=" + program.value_or(systemctl()).string(),
                                   "FAKE_DIR=" + fake().string()}),
                        uid);
  }

  // The whole unit is compared, blank lines included, so a change to the text the program writes
  // has to be made here as well. The program path is in quotes.
  std::string unit_for(std::string_view description) {
    return "[Unit]\nDescription=" + std::string(description) +
           "\n\n[Service]\nType=notify\nExecStart=\"" + inst_.service().string() +
           "\" --service\nUser=root\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n";
  }

  // Here the real service program is placed, so the role runs from inside the installation folder.
  Installation inst_{KESTRUNE_SERVICE_PROGRAM, KESTRUNE_HELPER_CLIENT};
};

TEST_F(InstallRole, InstallsThenReinstallsKeepingTheDescription) {
  auto r = role("--install");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read(unit()), unit_for("Kestrune Desktop"));
  // The unit is loaded and enabled before the start. One show is enough because the script's start
  // makes the state active at once, and there is no stop as nothing was registered.
  EXPECT_EQ(calls(),
            "daemon-reload\nenable KestruneDesktop.service\nstart --no-block KestruneDesktop.service\n"
            "show KestruneDesktop.service --property=ActiveState,StatusErrno\n");

  // Someone renamed it; a second install stops the running service, rewrites and starts it.
  auto text = read(unit());
  // 16 is the length of "Kestrune Desktop"; the first match is the one in the Description line.
  text.replace(text.find("Kestrune Desktop"), 16, "Kept Name");
  write(unit(), text);
  script(kRunning, kStopped, kRunning);
  r = role("--install");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(read(unit()), unit_for("Kept Name"));
  // Only the beginning is compared: the stop is confirmed by a show before the unit is loaded
  // again.
  EXPECT_TRUE(calls().starts_with("stop --no-block KestruneDesktop.service\n"
                                  "show KestruneDesktop.service --property=ActiveState,StatusErrno\n"
                                  "daemon-reload\n"));
}

TEST_F(InstallRole, AServiceThatFailsItsStart) {
  // The start command itself succeeds; the failure is seen only in the state that show reports
  // afterwards.
  script(kStopped, kStopped, "ActiveState=failed\nStatusErrno=1066\n");
  const auto r = role("--install");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Kestrune desktop service: desktop service startup failed (1066)\n");
}

// A registration that fails says which program or file failed and why,
// and leaves the unit folder as it found it.
TEST_F(InstallRole, AFailedRegistrationSaysWhyAndLeavesTheUnitAsItWas) {
  const std::string prefix(service::kExitPrefix);
  const std::string bus_error = "Failed to connect to bus: No such file or directory";
  struct Case {
    const char* name;
    bool registered;                  // a unit "Kept Name" is there already
    std::optional<std::string> fails;  // the systemctl verb that fails with bus_error
    bool missing_systemctl;
    std::string want;       // after the prefix
    std::string want_calls;  // empty: not looked at
    bool linked = false;    // the earlier unit is a link, which is not read back
  };
  const std::string systemctl_text = systemctl().string();
  const std::string missing = (fake() / "no-systemctl").string();
  const std::string show = "show KestruneDesktop.service --property=ActiveState,StatusErrno\n";
  // The second daemon-reload in the call lists belongs to the undoing: once the unit is removed or
  // put back, systemd has to read the folder again. A reinstall stops the service first, so a
  // failing show ends it before the registration. When the earlier unit is a link, the message
  // also says that the unit stays, and where.
  const Case cases[] = {
      {"systemctl cannot run", false, std::nullopt, true,
       "cannot run " + missing + ": " + os_error_text(std::error_code(ENOENT, std::system_category())), ""},
      {"daemon-reload fails", false, "daemon-reload", false,
       systemctl_text + " daemon-reload failed with exit code 1: " + bus_error, "daemon-reload\ndaemon-reload\n"},
      {"enable fails", false, "enable", false, systemctl_text + " enable failed with exit code 1: " + bus_error,
       "daemon-reload\nenable KestruneDesktop.service\ndaemon-reload\n"},
      {"enable fails on a reinstall", true, "enable", false,
       systemctl_text + " enable failed with exit code 1: " + bus_error,
       "stop --no-block KestruneDesktop.service\n" + show +
           "daemon-reload\nenable KestruneDesktop.service\ndaemon-reload\n"},
      {"show fails on a reinstall", true, "show", false, systemctl_text + " show failed with exit code 1: " + bus_error,
       ""},
      {"enable fails on a reinstall over a linked unit", true, "enable", false,
       systemctl_text + " enable failed with exit code 1: " + bus_error + std::string(service::kUnitStays) +
           unit().string() + ")",
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the units, the call log and the failure files of the case
    // before have to go; a leftover fail_ file would make the wrong verb fail.
    std::filesystem::remove_all(units());
    std::filesystem::remove(fake() / "calls");
    for (const char* verb : {"daemon-reload", "enable", "show"}) std::filesystem::remove(fake() / ("fail_" + std::string(verb)));
    std::optional<std::string> before;
    if (c.registered) {
      std::filesystem::create_directories(units());
      // For a linked case the text goes into a second file and the unit's name becomes a link to
      // it; reading the unit follows the link, so the same comparison serves both kinds.
      const auto at = c.linked ? units() / "elsewhere.service" : unit();
      write(at, unit_for("Kept Name"));
      if (c.linked) std::filesystem::create_symlink(at, unit());
      before = read(unit());
      script(kRunning, kStopped, kRunning);
    } else {
      script(kStopped, kStopped, kRunning);
    }
    // As systemctl writes it: a line, then an empty one.
    if (c.fails) write(fake() / ("fail_" + *c.fails), bus_error + "\n\n");

    const auto r = role("--install", std::nullopt,
                        c.missing_systemctl ? std::optional<std::filesystem::path>(missing) : std::nullopt);

    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, prefix + c.want + "\n");
    if (before) {
      EXPECT_EQ(read(unit()), *before) << "the earlier unit is back";
    } else {
      EXPECT_FALSE(std::filesystem::exists(unit())) << "a unit the failed install wrote stayed";
    }
    if (!c.want_calls.empty()) {
      EXPECT_EQ(calls(), c.want_calls);
    }
    // With the error code a missing unit folder gives an empty loop instead of an exception; after
    // a failed first install the folder need not be there.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(units(), ec)) {
      // This file is the test's own link target, not something the install left.
      if (c.linked && e.path().filename() == "elsewhere.service") continue;
      EXPECT_EQ(e.path(), unit()) << "a temporary stayed";
    }
  }
}

// A unit folder that cannot take the unit: the file it could not write and
// the system's reason, before anything is asked of systemctl.
TEST_F(InstallRole, AUnitFolderThatCannotTakeTheUnitSaysWhy) {
  const std::string prefix(service::kExitPrefix);
  // Looking for a name below an ordinary file fails with ENOTDIR, even for root.
  const auto not_a_folder = inst_.root() / "a-file";
  write(not_a_folder, "x");
  std::filesystem::create_directories(units());
  // Set outright rather than left to the umask: others may enter the folder but not write, so user
  // 65534 gets EACCES.
  std::filesystem::permissions(units(), std::filesystem::perms(0755));
  struct Case {
    const char* name;
    std::filesystem::path dir;
    std::optional<uid_t> uid;
    int code;
  };
  const Case cases[] = {
      {"a file where the folder should be", not_a_folder, std::nullopt, ENOTDIR},
      {"root's folder, run by another user", units(), 65534, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The account is passed only in the second case; the first runs as root like the other tests.
    const auto r = role("--install", c.dir, std::nullopt, c.uid);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, prefix + "cannot write " + (c.dir / "KestruneDesktop.service").string() + ": " +
                         os_error_text(std::error_code(c.code, std::system_category())) + "\n");
    // The text after << is evaluated only on a failure, so a passing check doesn't touch the log.
    EXPECT_FALSE(std::filesystem::exists(fake() / "calls")) << calls();
  }
  // The second case aimed at this folder, and not even a temporary file may be left in it.
  EXPECT_TRUE(std::filesystem::is_empty(units()));
}

// Each state query starts systemctl, which takes its time: the wait for a
// stop is 10 s however many queries fit in it.
TEST_F(InstallRole, AServiceThatNeverStopsIsGivenUpAfterTenSeconds) {
  std::filesystem::create_directories(units());
  write(unit(), unit_for("Kept Name"));
  // The state after a stop is still running, so the stop command succeeds without any effect.
  script(kRunning, kRunning, kRunning);
  // At 0.2 s for each show, no more than about 50 queries fit in the 10 s; time spent in them has
  // to count towards the wait.
  write(fake() / "slow", "0.2");
  const auto before = std::chrono::steady_clock::now();
  const auto r = role("--install");
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, std::string(service::kExitPrefix) + std::string(service::kDidNotStop) + "\n");
  EXPECT_GE(took, service::kStopWait);
  // The 3 s cover starting the program, a last query that overlaps the deadline and a slow
  // machine.
  EXPECT_LT(took, service::kStopWait + std::chrono::seconds(3)) << "the wait went past its deadline";
  EXPECT_EQ(read(unit()), unit_for("Kept Name")) << "the old configuration stays";
}

TEST_F(InstallRole, Uninstall) {
  auto r = role("--uninstall");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // Without a unit file the program finishes without running systemctl even once.
  EXPECT_FALSE(std::filesystem::exists(fake() / "calls")) << "nothing to remove, nothing asked";

  std::filesystem::create_directories(units());
  write(unit(), unit_for("Kestrune Desktop"));
  script(kRunning, kStopped, kRunning);
  r = role("--uninstall");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(unit()));
  // The service is confirmed stopped before it is disabled, and the reload at the end makes
  // systemd forget the unit.
  EXPECT_EQ(calls(),
            "stop --no-block KestruneDesktop.service\n"
            "show KestruneDesktop.service --property=ActiveState,StatusErrno\n"
            "disable KestruneDesktop.service\ndaemon-reload\n");
}

TEST_F(InstallRole, InstallOutsideTheInstallationRegistersNothing) {
  // The program is run from its build location, so role(), which starts the installed copy, can't
  // be used. The environment still names the real installation, which leaves the program's own
  // path as the reason for the refusal.
  const auto r = testing::run({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KESTRUNE_SERVICE_PROGRAM, "--install"},
                              inst_.env({"KESTRUNE_SYSTEMD_DIR=" + units().string(),
                                         "KESTRUNE_SYSTEMCTL=" + systemctl().string(), "FAKE_DIR=" + fake().string()}));
  EXPECT_EQ(r.out, "Kestrune desktop service: service must be installed in Program Files\\Kestrune\n");
  EXPECT_FALSE(std::filesystem::exists(unit()));
  // No log means the refusal came before the first systemctl call.
  EXPECT_FALSE(std::filesystem::exists(fake() / "calls"));
}

}  // namespace
}  // namespace kestrune::desktop_helper
