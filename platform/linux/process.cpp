#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/thread.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace kestrune::platform {
namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view kSpawnThreadName = "kestrune-spawn";
// When the kernel has no pidfd for an abandoned child: how often to look.
constexpr int kAbandonedSweepMs = 1000;
// The exit code of a child whose exec failed (its parent hears the error itself).
constexpr int kExecFailedCode = 127;

OsError os_error(int code) { return OsError::from_code(code); }

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Descriptors 0 to 2 are the child's standard streams; ours stay above them
// so that setting those up never overwrites one of them.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Result<std::string, OsError> resolve_program(const std::string& program) { return find_program(program); }

// Everything the child needs, made before the fork: after it only
// async-signal-safe calls run, since other threads may hold locks.
struct Prepared {
  std::string path;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;  // empty: this process's environment
  std::string cwd;
  bool own_group = true;
  OwnedFd terminal;        // the pty slave, when there is one
  OwnedFd child_ends[3];   // become the child's 0, 1, 2 (invalid: inherited)
  OwnedFd parent_ends[3];  // our ends of its pipes
};

Result<void, OsError> prepare_stream(Prepared& p, int index, Stdio mode) {
  if (mode == Stdio::Inherit) return {};
  if (mode == Stdio::Null) {
    const int fd = above_standard(::open("/dev/null", (index == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (fd < 0) return err(os_error(errno));
    p.child_ends[index] = OwnedFd(fd);
    return {};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error(errno));
  OwnedFd read_end(above_standard(fds[0]));
  OwnedFd write_end(above_standard(fds[1]));
  if (!read_end.valid() || !write_end.valid()) return err(os_error(errno));
  if (index == 0) {
    p.child_ends[0] = std::move(read_end);
    p.parent_ends[0] = std::move(write_end);
  } else {
    p.child_ends[index] = std::move(write_end);
    p.parent_ends[index] = std::move(read_end);
  }
  return {};
}

Result<Prepared, OsError> prepare(const SpawnSpec& spec) {
  Prepared p;
  KR_TRY(p.path, resolve_program(spec.program));
  p.strings.reserve(spec.args.size() + 1);
  p.strings.push_back(spec.arg0.empty() ? spec.program : spec.arg0);
  for (const auto& a : spec.args) p.strings.push_back(a);
  for (auto& s : p.strings) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  if (spec.env) {
    p.env_strings = *spec.env;
    for (auto& e : p.env_strings) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
  }
  p.cwd = spec.cwd;
  p.own_group = spec.own_group || spec.terminal >= 0;
  if (spec.terminal >= 0) {
    p.terminal = OwnedFd(::fcntl(spec.terminal, F_DUPFD_CLOEXEC, 3));
    if (!p.terminal.valid()) return err(os_error(errno));
  }
  // A relative path names the program as this process sees it, not from the child's folder.
  if (!p.cwd.empty() && !p.path.starts_with('/')) {
    std::error_code ec;
    p.path = std::filesystem::absolute(p.path, ec).string();
  }
  KR_TRY_VOID(prepare_stream(p, 0, spec.input));
  KR_TRY_VOID(prepare_stream(p, 1, spec.output));
  KR_TRY_VOID(prepare_stream(p, 2, spec.error));
  return p;
}

[[noreturn]] void child_fail(int report_fd, int code) {
  while (::write(report_fd, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(kExecFailedCode);
}

void mark_all_close_on_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit lim{};
  long max = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536) {
    max = static_cast<long>(lim.rlim_cur);
  }
  for (int fd = 3; fd < max; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Runs in the child between fork and exec; never returns.
[[noreturn]] void exec_child(const Prepared& p, int report_fd, bool death_signal, pid_t parent) {
  if (p.terminal.valid()) {
    // A new session, so the slave can become its controlling terminal.
    if (::setsid() < 0) child_fail(report_fd, errno);
    if (::ioctl(p.terminal.get(), TIOCSCTTY, 0) != 0) child_fail(report_fd, errno);
    for (int i = 0; i < 3; ++i) {
      if (::dup2(p.terminal.get(), i) < 0) child_fail(report_fd, errno);
    }
  } else if (p.own_group) {
    ::setpgid(0, 0);
  }
  if (death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
    // The forking thread may have ended before the line above: then the
    // signal will never come, so the child must not run.
    if (::getppid() != parent) ::_exit(kExecFailedCode);
  }
  for (int i = 0; i < 3; ++i) {
    if (p.child_ends[i].valid() && ::dup2(p.child_ends[i].get(), i) < 0) child_fail(report_fd, errno);
  }
  mark_all_close_on_exec();
  // Ignored signals stay ignored across exec (this process ignores SIGPIPE).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) child_fail(report_fd, errno);
  if (p.envp.empty()) {
    ::execv(p.path.c_str(), p.argv.data());
  } else {
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  }
  child_fail(report_fd, errno);
}

ExitStatus status_of(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// Children let go of while still running, when no spawning thread reaps them:
// looked at whenever a child is started or let go of.
std::mutex g_loose_mu;
std::vector<pid_t> g_loose;  // guarded by g_loose_mu

void sweep_loose() {
  std::scoped_lock hold(g_loose_mu);
  std::erase_if(g_loose, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r != 0;
  });
}

// The raw wait status once the child has been reaped now; none while it runs.
Result<std::optional<int>, OsError> reap_pid(pid_t pid) {
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return err(os_error(errno));
  if (r == 0) return std::optional<int>();
  return std::optional<int>(raw);
}

class SpawnThread;

class ChildProcessLinux final : public Process {
 public:
  ChildProcessLinux(pid_t pid, std::weak_ptr<SpawnThread> reaper, const SpawnThread* job)
      : pid_(pid), reaper_(std::move(reaper)), job_(job) {}
  ~ChildProcessLinux() override;

  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }

  Result<bool, OsError> has_exited() override {
    if (status_) return true;
    siginfo_t info{};
    // WNOWAIT: the child stays unreaped, so its pid (and its group's) cannot
    // be reused before kill() or wait().
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return err(os_error(errno));
    }
    return info.si_pid != 0;
  }

  Result<ExitStatus, OsError> wait() override {
    while (!status_) {
      // Waits for the end without reaping, so that the reap itself happens
      // where the job sees it.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return err(os_error(errno));
      }
      KR_TRY(auto raw, reap_now());
      if (raw) status_ = status_of(*raw);
    }
    return *status_;
  }

  Result<void, OsError> kill() override {
    if (status_) return {};
    if (::kill(-pid_, SIGKILL) == 0) return {};
    // No group of its own (it had not made one yet): the child alone.
    if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
    return err(os_error(errno));
  }

  const SpawnThread* job() const { return job_; }

 private:
  Result<std::optional<int>, OsError> reap_now();

  pid_t pid_;
  std::optional<ExitStatus> status_;  // once reaped
  std::weak_ptr<SpawnThread> reaper_;
  const SpawnThread* job_;
};

Result<ChildRecord, OsError> fork_and_exec(const SpawnSpec& spec, bool death_signal,
                                           std::weak_ptr<SpawnThread> reaper, const SpawnThread* job) {
  KR_TRY(Prepared p, prepare(spec));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return err(os_error(errno));
  OwnedFd report_read(above_standard(report[0]));
  OwnedFd report_write(above_standard(report[1]));
  if (!report_read.valid() || !report_write.valid()) return err(os_error(errno));

  const pid_t parent = ::getpid();
  // No handler of ours may run in the child before exec.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(p, report_write.get(), death_signal, parent);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return err(os_error(fork_errno));

  // Also here, so that the group exists before anyone can kill it; not for
  // a terminal's child, whose setsid would fail once it leads a group.
  if (p.own_group && !p.terminal.valid()) ::setpgid(pid, pid);
  p.terminal.reset();
  report_write.reset();
  for (auto& end : p.child_ends) end.reset();
  int code = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n != 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return err(os_error(n == static_cast<ssize_t>(sizeof code) ? code : EIO));
  }
  ChildRecord record;
  record.process = std::make_unique<ChildProcessLinux>(pid, std::move(reaper), job);
  record.input = std::move(p.parent_ends[0]);
  record.output = std::move(p.parent_ends[1]);
  record.error = std::move(p.parent_ends[2]);
  return record;
}

// The media job's thread: every child of the job is forked here, and it
// reaps the children let go of while they still ran.
class SpawnThread : public std::enable_shared_from_this<SpawnThread> {
 public:
  static Result<std::shared_ptr<SpawnThread>, OsError> start() {
    auto self = std::shared_ptr<SpawnThread>(new SpawnThread());
    self->wake_ = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!self->wake_.valid()) return err(os_error(errno));
    auto started = start_thread(kSpawnThreadName, [raw = self.get()] { raw->run(); });
    if (!started) return err(os_error(started.error().value()));
    self->thread_ = std::move(started).value();
    return self;
  }

  Result<ChildRecord, OsError> spawn(const SpawnSpec& spec) {
    Request request{&spec, std::nullopt};
    std::unique_lock hold(mu_);
    if (stopping_) return err(os_error(ESRCH));
    queue_.push_back(&request);
    wake();
    done_.wait(hold, [&] { return request.result.has_value(); });
    return std::move(*request.result);
  }

  // Reaps a child of this job if it has ended; under the lock that the
  // closing of the job kills under, so a pid is never signalled once reused.
  Result<std::optional<int>, OsError> reap(pid_t pid) {
    std::scoped_lock hold(mu_);
    auto raw = reap_pid(pid);
    if (!raw || *raw) members_.erase(pid);
    return raw;
  }

  // False once the thread is ending.
  bool abandon(pid_t pid) {
    std::scoped_lock hold(mu_);
    if (stopping_) return false;
    handed_over_.push_back(pid);
    wake();
    return true;
  }

  // Ends the thread: the children it forked get their death signal, and
  // their process groups are killed. The ones it was reaping are reaped here.
  void stop() {
    {
      std::scoped_lock hold(mu_);
      stopping_ = true;
      wake();
    }
    thread_.join();
    {
      std::scoped_lock hold(mu_);
      for (pid_t pid : members_) {
        if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      }
    }
    for (auto& [pid, fd] : abandoned_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      if (fd >= 0) ::close(fd);
      std::scoped_lock hold(mu_);
      members_.erase(pid);
    }
    abandoned_.clear();
    for (pid_t pid : handed_over_) {
      std::scoped_lock hold(g_loose_mu);
      g_loose.push_back(pid);
    }
    handed_over_.clear();
  }

 private:
  struct Request {
    const SpawnSpec* spec;
    std::optional<Result<ChildRecord, OsError>> result;
  };

  SpawnThread() = default;

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    // Signals for the process go to its other threads.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    while (true) {
      std::deque<Request*> requests;
      {
        std::scoped_lock hold(mu_);
        requests.swap(queue_);
        for (pid_t pid : handed_over_) abandoned_.emplace_back(pid, open_pidfd(pid));
        handed_over_.clear();
        if (stopping_ && requests.empty()) return;
      }
      for (Request* r : requests) {
        auto result = fork_and_exec(*r->spec, true, weak_from_this(), this);
        std::scoped_lock hold(mu_);
        if (result) members_.insert(static_cast<pid_t>(result->process->id()));
        r->result.emplace(std::move(result));
      }
      if (!requests.empty()) done_.notify_all();
      reap_abandoned();
      wait_for_work();
    }
  }

  void reap_abandoned() {
    std::erase_if(abandoned_, [this](const std::pair<pid_t, int>& a) {
      auto raw = reap(a.first);
      if (raw && !*raw) return false;
      if (a.second >= 0) ::close(a.second);
      return true;
    });
  }

  void wait_for_work() {
    std::vector<pollfd> fds;
    fds.push_back({wake_.get(), POLLIN, 0});
    bool without_pidfd = false;
    for (const auto& [pid, fd] : abandoned_) {
      if (fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
      } else {
        without_pidfd = true;
      }
    }
    while (::poll(fds.data(), fds.size(), without_pidfd ? kAbandonedSweepMs : -1) < 0 && errno == EINTR) {
    }
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
  }

  std::mutex mu_;
  std::condition_variable done_;
  std::deque<Request*> queue_;       // guarded by mu_
  std::vector<pid_t> handed_over_;   // guarded by mu_
  std::set<pid_t> members_;          // guarded by mu_: started here and not reaped yet
  bool stopping_ = false;            // guarded by mu_
  std::vector<std::pair<pid_t, int>> abandoned_;  // the thread's own: pid and pidfd
  OwnedFd wake_;
  std::thread thread_;
};

Result<std::optional<int>, OsError> ChildProcessLinux::reap_now() {
  if (auto job = reaper_.lock()) return job->reap(pid_);
  return reap_pid(pid_);
}

ChildProcessLinux::~ChildProcessLinux() {
  if (status_) return;
  auto raw = reap_now();
  if (!raw || *raw) return;
  if (auto reaper = reaper_.lock(); reaper && reaper->abandon(pid_)) return;
  {
    std::scoped_lock hold(g_loose_mu);
    g_loose.push_back(pid_);
  }
  sweep_loose();
}

class LinuxJob final : public ProcessJob {
 public:
  explicit LinuxJob(std::shared_ptr<SpawnThread> thread) : thread_(std::move(thread)) {}
  ~LinuxJob() override { thread_->stop(); }

  Result<ChildRecord, OsError> spawn(const SpawnSpec& spec) override { return thread_->spawn(spec); }

  Result<void, OsError> join(Process& child) override {
    const auto* ours = dynamic_cast<const ChildProcessLinux*>(&child);
    if (ours && ours->job() == thread_.get()) return {};
    return err(os_error(EPERM));
  }

 private:
  std::shared_ptr<SpawnThread> thread_;
};

class OsChildProcesses final : public ChildProcesses {
 public:
  Result<ChildRecord, OsError> spawn(const SpawnSpec& spec) override {
    sweep_loose();
    return fork_and_exec(spec, spec.die_with_starting_thread, {}, nullptr);
  }

  Result<std::unique_ptr<ProcessJob>, JobError> create_job() override {
    auto thread = SpawnThread::start();
    if (!thread) return err(JobError{JobStep::Create, thread.error()});
    return std::unique_ptr<ProcessJob>(std::make_unique<LinuxJob>(std::move(thread).value()));
  }
};

}  // namespace

ChildProcesses& os_child_processes() {
  // Never destroyed: tasks of the process runtime may use it while static objects go away.
  static OsChildProcesses* processes = new OsChildProcesses();
  return *processes;
}

Result<std::string, OsError> find_program(std::string_view program, std::optional<std::string_view> path) {
  if (program.empty()) return err(os_error(ENOENT));
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const std::string_view dirs = path ? *path : kDefaultPath;
  int failure = ENOENT;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(start, end - start);
    start = end + 1;
    if (!dir.starts_with('/')) continue;
    std::string candidate(dir);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
  }
  return err(os_error(failure));
}

Result<std::string, OsError> find_program(std::string_view program) {
  const char* env = std::getenv("PATH");
  return find_program(program, env ? std::optional<std::string_view>(env) : std::nullopt);
}

}  // namespace kestrune::platform
