// Process groups, pidfds, FIFO events and the stop signal on Linux.

#include "platform/service_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

extern char** environ;

namespace kestrune::platform::service_host {
namespace {

OsError last_error() { return OsError::from_code(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class LinuxProcessEnd final : public ProcessEnd {
 public:
  LinuxProcessEnd(std::uint32_t pid, Fd fd) : pid_(pid), fd_(std::move(fd)) {}
  int wait_handle() const override { return fd_.get(); }
  std::uint32_t pid() const override { return pid_; }

 private:
  std::uint32_t pid_;
  Fd fd_;
};

class PipeOutput final : public OutputEnd {
 public:
  explicit PipeOutput(Fd fd) : fd_(std::move(fd)) {}
  int wait_handle() const override { return fd_.get(); }
  std::optional<std::string> read_available() override {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got;
      // The end (or a broken pipe): what came before it is still handed out.
      if (!got.empty()) return got;
      return std::nullopt;
    }
  }

 private:
  Fd fd_;
};

class LinuxChild final : public Child {
 public:
  LinuxChild(pid_t pid, Fd fd, bool own_group, std::unique_ptr<PipeOutput> out)
      : pid_(pid), fd_(std::move(fd)), own_group_(own_group), out_(std::move(out)) {}
  OutputEnd* output() override { return out_.get(); }
  ~LinuxChild() override {
    // An ended or killed child is collected so it leaves no zombie; a running one stays.
    if (killed_ && !code_) {
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    try_reap();
  }
  int wait_handle() const override { return fd_.get(); }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  std::optional<int> try_reap() override {
    if (code_) return code_;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r != pid_) return std::nullopt;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }
  void kill_group() override {
    if (code_) return;
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    killed_ = true;
  }

 private:
  pid_t pid_;
  Fd fd_;
  bool own_group_;
  std::unique_ptr<PipeOutput> out_;
  bool killed_ = false;
  std::optional<int> code_;
};

class FifoEvent final : public Event {
 public:
  explicit FifoEvent(Fd fd) : fd_(std::move(fd)) {}
  int wait_handle() const override { return fd_.get(); }
  Result<void, OsError> set() override {
    const char one = 1;
    if (is_signalled(*this)) return {};
    ssize_t n;
    while ((n = ::write(fd_.get(), &one, 1)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno != EAGAIN) return err(last_error());
    return {};
  }

 private:
  Fd fd_;
};

Result<std::unique_ptr<Event>, OsError> open_fifo(const std::filesystem::path& path) {
  // Read and write: the event never sees a hang-up, only the byte of set().
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return err(OsError::from_code(os_code::kInvalidArgument));
  }
  return std::unique_ptr<Event>(std::make_unique<FifoEvent>(Fd(fd)));
}

std::atomic<bool> g_stop{false};

void on_stop_signal(int) { g_stop.store(true); }

}  // namespace

Result<std::optional<std::size_t>, OsError> wait_any(std::span<Waitable* const> items,
                                                     std::optional<std::chrono::nanoseconds> limit) {
  std::vector<pollfd> fds;
  for (auto* w : items) fds.push_back({w->wait_handle(), POLLIN, 0});
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point{};
  for (;;) {
    int timeout = -1;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), INT_MAX)));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) return std::optional<std::size_t>(i);
    }
    if (n == 0) return std::optional<std::size_t>();
  }
}

bool is_signalled(Waitable& item) {
  pollfd p{item.wait_handle(), POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n > 0 && p.revents != 0;
}

Result<std::unique_ptr<ProcessEnd>, OsError> watch_process(std::uint32_t pid) {
  const int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return err(last_error());
  return std::unique_ptr<ProcessEnd>(std::make_unique<LinuxProcessEnd>(pid, Fd(fd)));
}

namespace {
// The argument and environment vectors of an exec, built before the fork
// (only async-signal-safe calls may follow it).
struct ExecVectors {
  explicit ExecVectors(const Launch& spec) : args_s{spec.program.string()}, env_s(spec.env) {
    args_s.insert(args_s.end(), spec.args.begin(), spec.args.end());
    for (auto& a : args_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> args_s;
  std::vector<std::string> env_s;
  std::vector<char*> argv;
  std::vector<char*> envp;
};
}  // namespace

Result<std::unique_ptr<Child>, OsError> launch(const Launch& spec) {
  // Everything is built before the fork: only async-signal-safe calls after it.
  ExecVectors vec(spec);
  char* const* argv = vec.argv.data();
  char* const* envp = vec.envp.data();
  const std::string program = spec.program.string();
  const std::string cwd = spec.cwd.string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return err(last_error());
  // The child's standard output: its end is dup'ed in the child, ours never blocks.
  int out[2] = {-1, -1};
  if (spec.pipe_output && ::pipe2(out, O_CLOEXEC) != 0) {
    const auto e = last_error();
    ::close(report[0]);
    ::close(report[1]);
    return err(e);
  }
  auto close_out = [&] {
    for (int& f : out) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  };
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const auto e = last_error();
    ::close(report[0]);
    ::close(report[1]);
    close_out();
    return err(e);
  }
  if (pid == 0) {
    auto fail = [&] {
      const int code = errno;
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    };
    if (spec.own_group && ::setpgid(0, 0) != 0) fail();
    // Tied to the starting thread's life: nothing outlives its starter.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (spec.null_streams) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0) fail();
      for (int s = 0; s < 3; ++s) {
        if (::dup2(null, s) < 0) fail();
      }
      if (null > 2) ::close(null);
    }
    if (out[1] >= 0 && ::dup2(out[1], 1) < 0) fail();
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail();
    ::execve(program.c_str(), argv, envp);
    fail();
  }
  ::close(report[1]);
  if (out[1] >= 0) {
    ::close(out[1]);
    out[1] = -1;
  }
  // The group exists before anyone signals it, whoever wins the race.
  if (spec.own_group) ::setpgid(pid, pid);
  int code = 0;
  ssize_t n;
  while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_out();
    return err(OsError::from_code(code));
  }
  const int fd = pidfd_open(pid);
  if (fd < 0) {
    const auto e = last_error();
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_out();
    return err(e);
  }
  std::unique_ptr<PipeOutput> output;
  if (out[0] >= 0) {
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    output = std::make_unique<PipeOutput>(Fd(out[0]));
    out[0] = -1;
  }
  return std::unique_ptr<Child>(std::make_unique<LinuxChild>(pid, Fd(fd), spec.own_group, std::move(output)));
}

Result<Finished, OsError> run_to_end(const Launch& spec) {
  ExecVectors vec(spec);
  char* const* argv = vec.argv.data();
  char* const* envp = vec.envp.data();
  const std::string program = spec.program.string();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return err(last_error());
  const pid_t pid = ::fork();
  if (pid < 0) {
    const auto e = last_error();
    ::close(out[0]);
    ::close(out[1]);
    return err(e);
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 2);
    }
    ::dup2(out[1], 1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(out[1]);
  Finished f;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    f.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  f.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

Result<CreatedEvent, OsError> create_event(const std::filesystem::path& path) {
  bool existed = false;
  if (::mkfifo(path.c_str(), 0600) != 0) {
    if (errno != EEXIST) return err(last_error());
    existed = true;
  }
  auto opened = open_fifo(path);
  if (!opened) return err(opened.error());
  return CreatedEvent{std::move(opened).value(), existed};
}

Result<std::unique_ptr<Event>, OsError> open_event(const std::filesystem::path& path) { return open_fifo(path); }

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::filesystem::path, OsError> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(OsError::from_code(ec.value()));
  return p;
}

void catch_stop_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool stop_signalled() { return g_stop.load(); }
void raise_stop_signal() { g_stop.store(true); }

bool under_service_manager() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

void notify_service_manager(const std::string& state) { ::sd_notify(0, state.c_str()); }

}  // namespace kestrune::platform::service_host
