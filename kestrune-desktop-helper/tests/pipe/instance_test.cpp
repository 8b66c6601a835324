// Pipe instances on real Unix sockets, worker endpoint names, and the
// application's connect with its retries and server check.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "kestrune-desktop-helper/pipe/connect.hpp"
#include "platform/files.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/process_identity.hpp"
#include "support/child.hpp"

namespace kestrune::desktop_helper::pipe {
namespace {

using namespace std::chrono_literals;

// Checks how pipe instances are created, named, shared and released on socket files in a temporary
// folder, and how a client connects with retries and a check of the server. An instance has to
// exist before a client can connect, and poll_connect then takes the waiting client, so the tests
// follow that order. The connect tests mix real sockets with a simulated process table and clock:
// the sockets name this process as the server, the table says what that process is, and the
// sleeper advances the clock instead of waiting.
constexpr std::string_view kName = "\\\\.\\pipe\\Kestrune.Desktop.0123456789abcdef0123456789abcdef";

Error os_error(int code) { return Error::os(platform::OsError::from_code(code)); }

// A listening socket of another server (not one of this process's pipes).
int foreign_listener(const std::filesystem::path& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is never written, so the path stays terminated; a
  // longer path would be cut off.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode is that of the entry itself. The mask keeps
  // the permission bits along with set-id and sticky bits, and drops the file type.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Instances : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::filesystem::path folder_ = dir_.path() / "run" / "kestrune";
  std::unique_ptr<platform::PipeSystem> pipes_ = platform::unix_pipes(folder_);
  // The part of the pipe name after the prefix is the socket's file name in the folder.
  std::filesystem::path socket_ = folder_ / std::string(kName.substr(platform::kPipeNamePrefix.size()));
};

TEST_F(Instances, TheFolderAndTheSocketAreRootsAlone) {
  ::umask(0);  // the modes must not depend on the creator's umask
  // The umask belongs to the whole process, so it is put back to 022 right after the creation.
  auto first = create_instance(*pipes_, kName, true);
  ::umask(022);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(mode_of(folder_), 0755u);
  // With a umask of 0 a bare bind leaves the socket at 0777, so 0600 shows that the mode is set
  // explicitly.
  EXPECT_EQ(mode_of(socket_), 0600u);
  first.value().reset();
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "the last instance takes its socket away";
}

TEST_F(Instances, AFirstInstanceFailsAgainstALiveServerAndReplacesALeftOverSocket) {
  // The foreign socket is bound before any instance could create the folder, so the test creates
  // it.
  ASSERT_TRUE(platform::create_dirs(folder_, 0755).ok());
  const int live = foreign_listener(socket_, true);
  EXPECT_EQ(create_instance(*pipes_, kName, true).error(), os_error(platform::os_code::kAddressInUse));
  // Joining as a further instance fails too, since the live server's socket is not one of this
  // pipe system's own.
  EXPECT_EQ(create_instance(*pipes_, kName, false).error(), os_error(platform::os_code::kAddressInUse));
  ::close(live);  // its file stays behind, refusing connections

  auto first = create_instance(*pipes_, kName, true);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // Shows that the path now leads to the new instance and no longer to the dead socket.
  auto client = pipes_->connect(kName);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  EXPECT_TRUE(poll_connect(**first).value());
}

TEST_F(Instances, UpTo16InstancesOfOneName) {
  std::vector<Pipe> instances;
  auto first = create_instance(*pipes_, kName, true);
  ASSERT_TRUE(first.ok());
  instances.push_back(std::move(first).value());
  // The flag true asks to be the first instance of the name, which fails while another one exists.
  EXPECT_EQ(create_instance(*pipes_, kName, true).error(), os_error(platform::os_code::kAddressInUse));
  // Counts from 1 because the first instance is already there: 15 more make 16, and the
  // seventeenth is refused as busy.
  for (int i = 1; i < 16; ++i) {
    auto more = create_instance(*pipes_, kName, false);
    ASSERT_TRUE(more.ok()) << i << ": " << more.error().to_string();
    instances.push_back(std::move(more).value());
  }
  EXPECT_EQ(create_instance(*pipes_, kName, false).error(), os_error(platform::os_code::kBusy));

  // Each instance takes its own client.
  std::vector<Pipe> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::move(pipes_->connect(kName)).value());
  int connected = 0;
  // An instance with no client waiting answers false without blocking, so the sum counts the
  // clients taken. Which instances get them is left open.
  for (auto& instance : instances) connected += poll_connect(*instance).value() ? 1 : 0;
  EXPECT_EQ(connected, 3);

  // The three clients are still open at this point; the name becomes free through the instances
  // alone.
  instances.clear();
  EXPECT_TRUE(create_instance(*pipes_, kName, true).ok()) << "the name is free again";
}

TEST_F(Instances, AClientThatHungUpIsLetGoAndTheInstanceListensOn) {
  auto instance = create_instance(*pipes_, kName, true);
  ASSERT_TRUE(instance.ok());
  EXPECT_FALSE(poll_connect(**instance).value());
  {
    auto gone = pipes_->connect(kName);
    ASSERT_TRUE(gone.ok());
  }
  // The client connected and closed before it was taken. The poll reports no client rather than an
  // error, and the instance stays usable for the next one.
  EXPECT_FALSE(poll_connect(**instance).value());

  // A real client in another process, connected until its input closes: its
  // pid is what the instance reports.
  testing::Child child({"/usr/bin/python3", "-c",
                        "import socket,sys\n"
                        "s=socket.socket(socket.AF_UNIX)\n"
                        "s.connect(sys.argv[1])\n"
                        "print('connected',flush=True)\n"
                        "sys.stdin.read()\n",
                        socket_.string()},
                       {});
  // Waiting for this line makes sure the connection exists before the single poll below.
  ASSERT_EQ(child.read_line(), "connected");
  ASSERT_TRUE(poll_connect(**instance).value());
  EXPECT_EQ(client_pid(**instance).value(), child.pid());
  EXPECT_TRUE(poll_connect(**instance).value()) << "connected stays connected";
  // The child exits when its standard input ends, which closes its socket; the read after it finds
  // a broken pipe instead of waiting out its 5 s.
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_frame<Request>(**instance, 5s).error(), os_error(platform::os_code::kBrokenPipe));
}

TEST(PipeNames, AMalformedNameIsRefused) {
  testing::TempDir dir;
  auto pipes = platform::unix_pipes(dir.path());
  // The rest of the name becomes a file name, so an empty one, "..", and anything with a slash are
  // refused, as are a missing prefix and one in the wrong case.
  for (std::string_view bad : {"Kestrune.Desktop.v1", "\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b",
                               "\\\\.\\pipe\\a/../../etc", "\\\\.\\PIPE\\x"}) {
    EXPECT_EQ(create_instance(*pipes, bad, true).error(), os_error(platform::os_code::kInvalidArgument)) << bad;
    EXPECT_EQ(pipes->connect(bad).error(), platform::OsError::from_code(platform::os_code::kInvalidArgument)) << bad;
  }
  // No refused name may have left a file or folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(PipeNames, CancelEventNames) {
  // 32 hex digits in both cases; the event name below has to carry them over unchanged.
  const std::string digits = "0123456789abcdef0123456789ABCDEF";
  const std::string prefix(kWorkerPipePrefix);
  ASSERT_EQ(prefix.size(), 26u);
  auto named = cancel_event_name(prefix + digits);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named.value(), "Global\\Kestrune.Desktop.Stop.0123456789abcdef0123456789ABCDEF");
  // In order: 31 digits, 33 digits, a "g" among 32 characters, no digits, the service's own pipe,
  // a wrong separator, and a prefix in lower case.
  for (const std::string& bad : {prefix + digits.substr(1), prefix + digits + "0", prefix + digits.substr(1) + "g",
                                 prefix, std::string(kServicePipe), "\\\\.\\pipe\\Kestrune.Desktop_" + digits,
                                 "\\\\.\\pipe\\kestrune.desktop." + digits}) {
    EXPECT_EQ(cancel_event_name(bad).error(), (Error{ErrorKind::Other, std::string(kInvalidWorkerEndpoint)})) << bad;
  }
}

TEST(PipeNames, TheServiceFolder) {
  EXPECT_EQ(service_folder([](std::string_view) { return std::optional<std::string>(); }), "/run/kestrune");
  // A variable that is set but empty counts as not set.
  EXPECT_EQ(service_folder([](std::string_view) { return std::optional<std::string>(""); }), "/run/kestrune");
  EXPECT_EQ(service_folder([](std::string_view n) {
              // Answers for this one variable, so a lookup under another name would give the
              // default folder and fail the test.
              return n == kServiceDirEnv ? std::optional<std::string>("/tmp/x") : std::nullopt;
            }),
            "/tmp/x");
}

// ---------------------------------------------------------------- connect_server

// A sleeper that runs a step instead of sleeping and moves a test clock on.
class StepSleeper : public platform::Sleeper {
 public:
  explicit StepSleeper(platform::sim::ManualClock& clock) : clock_(clock) {}
  // The clock moves before the step runs, so the step sees the time at which the sleep would have
  // ended. A deadline already past leaves the clock alone, and an empty step is skipped.
  void sleep_until(platform::MonoTime deadline) override {
    ++sleeps;
    if (deadline > clock_.now()) clock_.advance(deadline - clock_.now());
    if (step) step(sleeps);
  }
  std::function<void(int)> step;
  int sleeps = 0;

 private:
  platform::sim::ManualClock& clock_;
};

class ConnectServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process serves; the simulated table says what it is.
    table_.add_dir("/opt");
    table_.add_dir("/opt/Kestrune");
    table_.add_file("/opt/Kestrune/kestrune-service");
    table_.add_file("/opt/Kestrune/kestrune");
    table_.add_file("/tmp/kestrune-service");
    // Entered under the real process id, since that is what the sockets report for the serving
    // end. The application gets an id of its own, although one process plays both ends.
    table_.start(self_, {{0, 0}, "/opt/Kestrune/kestrune-service"});
    table_.start(kApp, {{1000, 0}, "/opt/Kestrune/kestrune"});
    table_.set_current(kApp);
  }
  static constexpr std::uint32_t kApp = 900000;
  const std::uint32_t self_ = static_cast<std::uint32_t>(platform::current_pid());
  testing::TempDir dir_;
  std::unique_ptr<platform::PipeSystem> pipes_ = platform::unix_pipes(dir_.path() / "svc");
  platform::sim::ProcessTable table_;
  security::System system_{table_, std::nullopt};
  platform::sim::ManualClock clock_;
  // Moves the same clock that connect_server is given; otherwise the sleeps would not bring the
  // give-up time nearer.
  StepSleeper sleeper_{clock_};
};

TEST_F(ConnectServer, RetriesUntilThePipeIsServed) {
  Pipe instance;
  // The first three attempts find no socket. The instance appears during the third sleep, so the
  // fourth attempt connects.
  sleeper_.step = [&](int sleeps) {
    if (sleeps == 3) instance = std::move(create_instance(*pipes_, kName, true)).value();
  };
  auto client = connect_server(*pipes_, system_, kName, true, self_, clock_, sleeper_);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  EXPECT_EQ(sleeper_.sleeps, 3);
  ASSERT_TRUE(poll_connect(*instance).value());
  ASSERT_TRUE(write_frame(**client, Request{Request::State{}}).ok());
  EXPECT_EQ(read_frame<Request>(*instance, 5s).value(), Request::State{});
}

TEST_F(ConnectServer, GivesUpAfterFiveSeconds) {
  auto missing = connect_server(*pipes_, system_, kName, false, 0, clock_, sleeper_);
  EXPECT_EQ(missing.error(), os_error(platform::os_code::kNotFound));
  // 5000 ms in steps of 25 ms make 200 sleeps.
  EXPECT_EQ(sleeper_.sleeps, 200);  // every 25 ms

  // A socket left by a server that ended refuses, which is retried the same way.
  ASSERT_TRUE(platform::create_dirs(dir_.path() / "svc", 0755).ok());
  ::close(foreign_listener(dir_.path() / "svc" / std::string(kName.substr(9)), false));
  sleeper_.sleeps = 0;
  // The clock is not set back: the five seconds count from the start of each call, which gives 200
  // sleeps again.
  auto refused = connect_server(*pipes_, system_, kName, false, 0, clock_, sleeper_);
  EXPECT_EQ(refused.error(), os_error(platform::os_code::kConnectionRefused));
  EXPECT_EQ(sleeper_.sleeps, 200);
}

TEST_F(ConnectServer, TheServerMustBeTheExpectedTrustedProcess) {
  // The instance is never polled here: the client's side makes the checks, and its connections
  // wait at the socket.
  auto instance = create_instance(*pipes_, kName, true);
  ASSERT_TRUE(instance.ok());
  EXPECT_EQ(connect_server(*pipes_, system_, kName, true, self_ + 1, clock_, sleeper_).error(),
            (Error{ErrorKind::PermissionDenied, std::string(kUnexpectedServer)}));
  // With the flag false the same wrong process id is accepted, so the flag is what turns on the
  // check of the server.
  EXPECT_TRUE(connect_server(*pipes_, system_, kName, false, self_ + 1, clock_, sleeper_).ok());

  // A genuine image elsewhere, or not run by root: untrusted.
  table_.start(self_, {{0, 0}, "/tmp/kestrune-service"});
  EXPECT_EQ(connect_server(*pipes_, system_, kName, true, self_, clock_, sleeper_).error(),
            (Error{ErrorKind::PermissionDenied, std::string(security::kUntrustedService)}));
  // The path is the right one again and the identity is not, so each of the two has to fail on its
  // own.
  table_.start(self_, {{0, 1000}, "/opt/Kestrune/kestrune-service"});
  EXPECT_EQ(connect_server(*pipes_, system_, kName, true, self_, clock_, sleeper_).error(),
            (Error{ErrorKind::PermissionDenied, std::string(security::kUntrustedService)}));
  // A server that fails the check is refused at the first attempt; retries are for a pipe that is
  // missing or refuses.
  EXPECT_EQ(sleeper_.sleeps, 0);
}

}  // namespace
}  // namespace kestrune::desktop_helper::pipe
