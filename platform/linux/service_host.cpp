// Process groups, pidfds, FIFO events and the stop signal on Linux; children
// are started through the platform's process seam.

#include "platform/service_host.hpp"

#include "platform/descriptor.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

extern char** environ;

namespace kestrune::platform::service_host {
namespace {

// Reads errno, so it has to run before any other call can change it.
OsError last_error() { return OsError::from_code(errno); }

// Upper limit for the error text that run_to_end() keeps; standard output has none.
constexpr std::size_t kKeptErrorBytes = 64 * 1024;

// Sole owner of a descriptor. A moved-from object holds -1, so the descriptor is closed once.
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

// A pidfd polls as readable once its process has ended, which lets wait_any() treat a process like
// any other item.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reports that a process ended, not how: it need not be a child, so there is no exit code to
// collect.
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
  explicit PipeOutput(OwnedFd fd) : fd_(std::move(fd)) {}
  int wait_handle() const override { return fd_.get(); }
  // Reads until the pipe is empty for now. An empty string means nothing has arrived yet, and no
  // value means the end. Data found just before the end is returned first; the next call then
  // reports the end. The descriptor must be non-blocking, as launch() makes it, or the last read
  // would hang.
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
  OwnedFd fd_;
};

// A child of the platform's process seam, with a pidfd to wait on.
class LinuxChild final : public Child {
 public:
  LinuxChild(std::unique_ptr<Process> process, Fd fd, std::unique_ptr<PipeOutput> out)
      : process_(std::move(process)), fd_(std::move(fd)), out_(std::move(out)) {}
  ~LinuxChild() override {
    // A killed child is collected at once, so it leaves no zombie; one still
    // running is reaped by the process seam once it ends.
    if (killed_ && !code_) {
      (void)process_->wait();
      return;
    }
    try_reap();
  }
  OutputEnd* output() override { return out_.get(); }
  int wait_handle() const override { return fd_.get(); }
  std::uint32_t pid() const override { return process_->id(); }
  // Never waits for a running child: wait() is called only after has_exited() said yes. The code
  // is kept because a child can be collected only once, and later calls return the kept one. An
  // end without an exit code is reported as -1.
  std::optional<int> try_reap() override {
    if (code_) return code_;
    auto ended = process_->has_exited();
    if (!ended || !ended.value()) return std::nullopt;
    auto status = process_->wait();
    if (!status) return std::nullopt;
    code_ = status->code ? *status->code : -1;
    return code_;
  }
  void kill_group() override {
    // Once the child is collected its pid may belong to another process, so nothing is killed any
    // more.
    if (code_) return;
    (void)process_->kill();
    killed_ = true;
  }

 private:
  std::unique_ptr<Process> process_;
  Fd fd_;
  std::unique_ptr<PipeOutput> out_;
  bool killed_ = false;
  std::optional<int> code_;
};

// The signalled state is a byte lying in the FIFO. Nothing here reads it out, so the event stays
// signalled for whoever has the same FIFO open.
class FifoEvent final : public Event {
 public:
  explicit FifoEvent(Fd fd) : fd_(std::move(fd)) {}
  int wait_handle() const override { return fd_.get(); }
  Result<void, OsError> set() override {
    const char one = 1;
    // One byte is enough; skipping the write keeps repeated calls from filling the pipe.
    if (is_signalled(*this)) return {};
    ssize_t n;
    while ((n = ::write(fd_.get(), &one, 1)) < 0 && errno == EINTR) {
    }
    // EAGAIN means the pipe is full, so it is readable and the event is already signalled.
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
  // The path may name an existing file of another kind, which is refused as an invalid argument.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return err(OsError::from_code(os_code::kInvalidArgument));
  }
  return std::unique_ptr<Event>(std::make_unique<FifoEvent>(Fd(fd)));
}

// Set by the signal handler or raise_stop_signal() and not cleared here. The handler does nothing
// but this atomic store, since little else is allowed inside one.
std::atomic<bool> g_stop{false};

void on_stop_signal(int) { g_stop.store(true); }

}  // namespace

// Returns the index of the first ready item in the order given, so earlier items win when several
// are ready. An empty optional means the limit passed; without a limit it waits as long as needed.
Result<std::optional<std::size_t>, OsError> wait_any(std::span<Waitable* const> items,
                                                     std::optional<std::chrono::nanoseconds> limit) {
  std::vector<pollfd> fds;
  for (auto* w : items) fds.push_back({w->wait_handle(), POLLIN, 0});
  // Fixed once, so a wait restarted after a signal gets the time that is left and not the full
  // limit again.
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point{};
  for (;;) {
    int timeout = -1;
    if (limit) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 and returning early. A
      // passed deadline is raised to 0, because a negative timeout would make poll wait forever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), INT_MAX)));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Hang-ups and errors count as ready too, so a reader learns that its pipe has ended.
      if (fds[i].revents != 0) return std::optional<std::size_t>(i);
    }
    if (n == 0) return std::optional<std::size_t>();
  }
}

// Looks without waiting and without consuming anything. A failed poll counts as not signalled.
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
// Settings shared by launch() and run_to_end(). A piped output overrides the null or inherited
// stream for standard output alone.
SpawnSpec spawn_spec(const Launch& spec) {
  SpawnSpec s;
  s.program = spec.program.string();
  s.args = spec.args;
  s.env = spec.env;
  s.cwd = spec.cwd.string();
  s.own_group = spec.own_group;
  const Stdio streams = spec.null_streams ? Stdio::Null : Stdio::Inherit;
  s.input = s.output = s.error = streams;
  if (spec.pipe_output) s.output = Stdio::Pipe;
  return s;
}
}  // namespace

Result<std::unique_ptr<Child>, OsError> launch(const Launch& spec) {
  SpawnSpec s = spawn_spec(spec);
  // Tied to the starting thread's life: nothing outlives its starter.
  s.die_with_starting_thread = true;
  KR_TRY(ChildRecord started, os_child_processes().spawn(s));
  // Not reaped before the seam is asked, so the pid is still the child's.
  const int fd = pidfd_open(static_cast<pid_t>(started.process->id()));
  // Without a pidfd the child could not be waited on, so it is killed and collected here. The
  // error is saved first because those calls may change errno.
  if (fd < 0) {
    const auto e = last_error();
    (void)started.process->kill();
    (void)started.process->wait();
    return err(e);
  }
  std::unique_ptr<PipeOutput> output;
  // Valid when a pipe was asked for. It is made non-blocking because PipeOutput reads until
  // EAGAIN.
  if (started.output.valid()) {
    ::fcntl(started.output.get(), F_SETFL, ::fcntl(started.output.get(), F_GETFL) | O_NONBLOCK);
    output = std::make_unique<PipeOutput>(std::move(started.output));
  }
  return std::unique_ptr<Child>(std::make_unique<LinuxChild>(std::move(started.process), Fd(fd), std::move(output)));
}

// Runs a program with empty input, collects both streams and returns once both pipes have ended
// and the child is collected. The stream and group settings of the Launch are overridden.
Result<Finished, OsError> run_to_end(const Launch& spec) {
  SpawnSpec s = spawn_spec(spec);
  s.own_group = false;
  s.input = Stdio::Null;
  s.output = s.error = Stdio::Pipe;
  KR_TRY(ChildRecord started, os_child_processes().spawn(s));
  Finished f;
  // Both pipes at once, so a child that fills one never stalls on it.
  pollfd fds[2] = {{started.output.get(), POLLIN, 0}, {started.error.get(), POLLIN, 0}};
  std::string* into[2] = {&f.out, &f.errors};
  const std::size_t caps[2] = {std::string::npos, kKeptErrorBytes};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll ignores negative descriptors, and the outer loop ends when both are -1.
        fds[i].fd = -1;
        continue;
      }
      std::string& text = *into[i];
      // With 65000 bytes of error text kept, room is 536, so a read of 4096 adds 536. After that
      // the pipe is still drained and the bytes dropped, or the child would block on a full pipe.
      const std::size_t room = caps[i] - std::min(caps[i], text.size());
      text.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  started.output.reset();
  started.error.reset();
  KR_TRY(ExitStatus status, started.process->wait());
  f.exit_code = status.code ? *status.code : -1;
  return f;
}

Result<CreatedEvent, OsError> create_event(const std::filesystem::path& path) {
  bool existed = false;
  if (::mkfifo(path.c_str(), 0600) != 0) {
    // An existing path is not a failure: it is opened like a new one, and the caller is told that
    // it was there before.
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
  // environ itself can be null, for instance after clearenv().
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
  // The flags stay 0, without SA_RESTART, so interrupted calls can return EINTR; the loops in this
  // file retry on it.
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool stop_signalled() { return g_stop.load(); }
void raise_stop_signal() { g_stop.store(true); }

// systemd sets this variable for services that report their state.
bool under_service_manager() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

// The 0 leaves NOTIFY_SOCKET in the environment, so later notifications and
// under_service_manager() still find it. Without that variable the call does nothing.
void notify_service_manager(const std::string& state) { ::sd_notify(0, state.c_str()); }

}  // namespace kestrune::platform::service_host
