/*
 * Runs a program on a pseudo-terminal and lets several threads read, write, wait and kill at once.
 * Opening makes the master, the slave and a wake pipe; starting hands the slave to the child and
 * closes our copy. Readers and writers hold duplicates of the master and sleep in poll beside the
 * wake pipe, so destroying the console ends their waits. Killer and child share a locked state:
 * the killer hangs the program's group up, and the waiting side kills it harder once the grace
 * time has run out.
 */
#include "platform/pty.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/descriptor.hpp"

namespace kestrune::platform::pty {
namespace {

// Without a pidfd the wait looks this often whether the program has ended.
constexpr int kWaitSweepMs = 100;

OsError os_error(int code) { return OsError::from_code(code); }

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A zero column or row count becomes 1, so the terminal is not given an empty size.
std::uint16_t at_least_one(std::uint16_t v) { return v < 1 ? 1 : v; }

winsize size_of(std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = at_least_one(cols);
  ws.ws_row = at_least_one(rows);
  return ws;
}

// The 3 is the lowest number the copy may take, which keeps it off standard input, output and
// error. The copy shares the non-blocking mode of the original.
OwnedFd dup_fd(int fd) { return OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

// Waits until `fd` is ready for `events` or the console's wake pipe ends:
// true when ready, false when the console is gone.
Result<bool, OsError> wait_ready(int fd, short events, int wake) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    // The wake pipe is looked at first, so a console that is gone wins over a ready descriptor.
    if (fds[1].revents != 0) return false;
    // Hang-up and error bits count as ready too; the read or write that follows then reports what
    // happened.
    if (fds[0].revents != 0) return true;
  }
}

class PtyReader final : public Reader {
 public:
  PtyReader(OwnedFd master, OwnedFd wake) : master_(std::move(master)), wake_(std::move(wake)) {}

  // Reads first and waits only on EAGAIN, so output already queued is delivered even after the
  // console is gone. Zero means the end: either the child side is closed or the console went away
  // during a wait.
  Result<std::size_t, OsError> read(std::span<std::uint8_t> buffer) override {
    const std::size_t want = std::min(buffer.size(), kReadMax);
    while (true) {
      const ssize_t n = ::read(master_.get(), buffer.data(), want);
      if (n >= 0) return static_cast<std::size_t>(n);
      // EIO: every holder of the child side has closed it.
      if (errno == EIO) return std::size_t{0};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return err(os_error(errno));
      KR_TRY(bool ready, wait_ready(master_.get(), POLLIN, wake_.get()));
      if (!ready) return std::size_t{0};
    }
  }

 private:
  OwnedFd master_;
  OwnedFd wake_;
};

class PtyWriter final : public Writer {
 public:
  PtyWriter(OwnedFd master, OwnedFd wake) : master_(std::move(master)), wake_(std::move(wake)) {}

  // The terminal may take fewer bytes than offered, so `done` moves on and the rest is tried
  // again. On an error, part of the bytes may already have been written.
  Result<void, OsError> write_all(ByteView bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return err(os_error(errno));
      KR_TRY(bool ready, wait_ready(master_.get(), POLLOUT, wake_.get()));
      if (!ready) return err(os_error(EPIPE));
    }
    return {};
  }

 private:
  OwnedFd master_;
  OwnedFd wake_;
};

// What the killer and the wait share: whether the program was reaped (its
// group id may then be someone else's) and when it was hung up.
struct ChildState {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;                                            // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> hung_up;  // guarded by mu
  // The byte written here is not read back; PtyChild::wait remembers that it saw it.
  OwnedFd kick;  // read end: becomes readable once the killer has acted
  OwnedFd kick_write;
};

class PtyKiller final : public Killer {
 public:
  explicit PtyKiller(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

  // The first call notes the time, wakes the waiting side and sends the hang-up; later calls
  // succeed without doing anything. The lock is held through the signal, so the child cannot be
  // reaped, and its number reused, between the check and the signal. The harder kill comes from
  // PtyChild::wait and so needs someone waiting.
  Result<void, OsError> kill() override {
    std::scoped_lock hold(state_->mu);
    if (state_->reaped || state_->hung_up) return {};
    state_->hung_up = std::chrono::steady_clock::now();
    const std::uint8_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->kick_write.get(), &one, 1);
    // The negative number addresses the process group led by the child. ESRCH means that the group
    // is already gone, which counts as success.
    if (::kill(-state_->pid, SIGHUP) == 0 || errno == ESRCH) return {};
    return err(os_error(errno));
  }

 private:
  std::shared_ptr<ChildState> state_;
};

class PtyChild final : public Child {
 public:
  PtyChild(std::unique_ptr<Process> process, std::shared_ptr<ChildState> state)
      : process_(std::move(process)), state_(std::move(state)), pidfd_(open_pidfd(state_->pid)) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(state_->pid); }
  std::unique_ptr<Killer> killer() override { return std::make_unique<PtyKiller>(state_); }

  // Sleeps until the program ends or a hang-up has to be followed by a kill. With a pidfd it
  // sleeps without limit until the kick pipe or the pidfd wakes it; without one it looks again
  // every kWaitSweepMs. A round that finds no end starts over and works the timeout out anew.
  Result<ExitStatus, OsError> wait() override {
    bool killed = false;
    while (true) {
      int timeout = pidfd_.valid() ? -1 : kWaitSweepMs;
      {
        std::scoped_lock hold(state_->mu);
        if (state_->hung_up && !killed) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              *state_->hung_up + kHangupGrace - std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            // It did not end on the hang-up: its group goes now.
            (void)process_->kill();
            killed = true;
          } else {
            // The shorter of the two waits applies: without a pidfd and with 300 ms of grace left,
            // it sleeps 100 ms and looks again.
            timeout = timeout < 0 ? static_cast<int>(left.count()) : std::min<int>(timeout, left.count());
          }
        }
      }
      if (pidfd_.valid()) {
        pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {state_->kick.get(), POLLIN, 0}};
        // The kick byte stays in the pipe, so once it has been seen the pipe leaves the poll set.
        // Otherwise poll would return at once each round and the loop would spin.
        const int nfds = killed || kicked_ ? 1 : 2;
        const int n = ::poll(fds, nfds, killed ? -1 : timeout);
        if (n < 0 && errno != EINTR) return err(os_error(errno));
        if (nfds == 2 && (fds[1].revents & POLLIN)) kicked_ = true;
        if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      } else {
        KR_TRY(bool ended, process_->has_exited());
        if (!ended) {
          ::poll(nullptr, 0, timeout);
          continue;
        }
      }
      // Reaping and setting `reaped` happen under one lock, so the killer sees either a child not
      // yet reaped or the flag.
      std::scoped_lock hold(state_->mu);
      auto status = process_->wait();
      if (status) state_->reaped = true;
      return status;
    }
  }

 private:
  std::unique_ptr<Process> process_;
  std::shared_ptr<ChildState> state_;
  // Must stay declared after state_, since its initializer reads the pid from there.
  OwnedFd pidfd_;
  bool kicked_ = false;
};

class PtyConsole final : public Console {
 public:
  PtyConsole(OwnedFd master, OwnedFd slave, PipeEnds wake)
      : master_(std::move(master)), slave_(std::move(slave)), wake_(std::move(wake)) {}

  Result<void, OsError> resize(std::uint16_t cols, std::uint16_t rows) override {
    const winsize ws = size_of(cols, rows);
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return err(os_error(errno));
    return {};
  }

  Result<std::unique_ptr<Child>, OsError> start(const SpawnSpec& spec, const ChildStarter& starter) override {
    // The slave is given up by the first start, whether or not that succeeded, so a console starts
    // at most one program.
    if (!slave_.valid()) return err(os_error(EBUSY));
    SpawnSpec with_terminal = spec;
    with_terminal.terminal = slave_.get();
    with_terminal.input = with_terminal.output = with_terminal.error = Stdio::Inherit;
    auto started = starter(with_terminal);
    // Only the child keeps the slave: its end then ends the output.
    slave_.reset();
    if (!started) return err(started.error());
    auto state = std::make_shared<ChildState>();
    state->pid = static_cast<pid_t>(started->process->id());
    auto kick = make_pipe();
    // Without the pipe a hang-up could not wake the waiting side, so the child just started is
    // killed and reaped rather than left without an owner.
    if (!kick) {
      (void)started->process->kill();
      (void)started->process->wait();
      return err(os_error(kick.error().value()));
    }
    state->kick = std::move(kick->read);
    state->kick_write = std::move(kick->write);
    return std::unique_ptr<Child>(std::make_unique<PtyChild>(std::move(started->process), std::move(state)));
  }

  Result<std::unique_ptr<Reader>, OsError> clone_reader() override {
    OwnedFd master = dup_fd(master_.get());
    OwnedFd wake = dup_fd(wake_.read.get());
    if (!master.valid() || !wake.valid()) return err(os_error(errno));
    return std::unique_ptr<Reader>(std::make_unique<PtyReader>(std::move(master), std::move(wake)));
  }

  Result<std::unique_ptr<Writer>, OsError> take_writer() override {
    OwnedFd master = dup_fd(master_.get());
    OwnedFd wake = dup_fd(wake_.read.get());
    if (!master.valid() || !wake.valid()) return err(os_error(errno));
    return std::unique_ptr<Writer>(std::make_unique<PtyWriter>(std::move(master), std::move(wake)));
  }

 private:
  OwnedFd master_;
  OwnedFd slave_;
  PipeEnds wake_;  // the write end closes with the console: every reader and writer wakes
};

class OsPty final : public PtySystem {
 public:
  Result<std::unique_ptr<Console>, OsError> open(std::uint16_t cols, std::uint16_t rows) override {
    // Non-blocking, so readers and writers wait in poll beside the wake pipe.
    OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master.valid()) return err(os_error(errno));
    // The slave cannot be opened before the master has been granted and unlocked.
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return err(os_error(errno));
    char name[128];
    // ptsname_r returns its error code, so errno is not used here.
    if (const int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return err(os_error(e));
    // Opened on its own without O_NONBLOCK, so the child gets an ordinary blocking terminal.
    // O_NOCTTY keeps it from becoming the controlling terminal of this process.
    OwnedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) return err(os_error(errno));
    const winsize ws = size_of(cols, rows);
    // Set before a program can start, so it finds the right size from its first look.
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return err(os_error(errno));
    auto wake = make_pipe();
    if (!wake) return err(os_error(wake.error().value()));
    return std::unique_ptr<Console>(
        std::make_unique<PtyConsole>(std::move(master), std::move(slave), std::move(wake).value()));
  }
};

}  // namespace

PtySystem& os_pty() {
  static OsPty* system = new OsPty();
  return *system;
}

}  // namespace kestrune::platform::pty
