/*
 * Chooses a login shell and a filtered environment for it, starts it on a pseudo terminal and
 * hands back a session whose blocking work runs on three detached threads. Output passes from the
 * reader thread through a bounded queue to the host, input passes from the host through an
 * unbounded queue to the writer thread, and a third thread records how the shell ended. Threads
 * and session hold the same ShellShared by shared_ptr, because no thread is joined and each may
 * outlive the session.
 */
#include "kestrune-core/terminal/pty_session.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "kestrune-core/log/log.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace kestrune::core::terminal::pty {
namespace {

constexpr std::string_view kFallbackShell = "/bin/sh";
constexpr std::string_view kReadThread = "term-read";
constexpr std::string_view kWriteThread = "term-write";
constexpr std::string_view kWaitThread = "term-wait";
constexpr int kSignalBase = 128;

// Copied from the application's environment, in this order; nothing else is
// (no KESTRUNE_* secrets, no LD_*, no toolkit or web-view settings).
constexpr std::array<std::string_view, 17> kKeptNames = {
    "HOME",    "USER",    "LOGNAME",         "SHELL",        "PATH",
    "LANG",    "LANGUAGE", "LC_*",           "TZ",           "DISPLAY",
    "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

// An entry without "=" comes back whole, because substr clamps npos to the end; callers compare
// sizes to tell it from a variable.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string> value_of(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // The size test skips an entry that is only the name, with no "=". "HOME=/x" gives "/x",
    // "HOME=" gives an empty string rather than none, and the first match wins.
    if (name_of(e) == name && e.size() > name.size()) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool usable_shell(const ShellSources& s, const std::optional<std::string>& path) {
  return path && path->starts_with('/') && s.executable && s.executable(*path);
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void signal_wake(const std::shared_ptr<runtime::Notify>& wake) {
  if (wake) wake->notify_one();
}

}  // namespace

ShellSources process_shell_sources() {
  ShellSources s;
  // environ itself may be null, for example after clearenv, so both pointers are tested.
  for (char** e = environ; e && *e; ++e) s.environment.emplace_back(*e);
  // getpwuid_r: other threads may look up accounts at the same time.
  std::array<char, 16384> buf{};
  passwd pw{};
  passwd* found = nullptr;
  // A missing account is reported as success with found left null, so both are checked. pw_shell
  // points into buf and must be copied before this function returns.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell) {
    s.account_shell = std::string(found->pw_shell);
  }
  s.executable = [](const std::string& path) {
    struct stat st {};
    // The regular file test is needed because a folder can pass X_OK too. stat follows links, so a
    // link to a shell counts.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  s.is_folder = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  return s;
}

ShellCommand default_shell(const ShellSources& sources) {
  ShellCommand c;
  const auto from_env = value_of(sources.environment, "SHELL");
  if (usable_shell(sources, sources.account_shell)) {
    c.program = *sources.account_shell;
  } else if (usable_shell(sources, from_env)) {
    c.program = *from_env;
  } else {
    // The fallback is taken without asking executable, so a program is set even when that function
    // is empty.
    c.program = std::string(kFallbackShell);
  }
  // The leading dash is how a shell learns that it is a login shell: "/bin/bash" is started as
  // "-bash".
  c.arg0 = "-" + base_name(c.program);
  // Looping over the names first puts the result in the order of kKeptNames, not of the
  // environment. A plain name stops at its first match, while "LC_*" goes on to collect every
  // variable with that prefix.
  for (std::string_view name : kKeptNames) {
    for (const auto& e : sources.environment) {
      const auto n = name_of(e);
      if (n.size() == e.size()) continue;  // no "=": not a variable
      const bool match = name == "LC_*" ? n.starts_with("LC_") : n == name;
      if (match) {
        c.env.push_back(e);
        if (name != "LC_*") break;
      }
    }
  }
  // Neither TERM nor COLORTERM is among the kept names, so the application's own values can't
  // appear beside these.
  c.env.push_back("TERM=" + std::string(kTermValue));
  c.env.push_back("COLORTERM=" + std::string(kColorTermValue));
  if (auto home = value_of(sources.environment, "HOME"); home && sources.is_folder && sources.is_folder(*home)) {
    c.cwd = *home;
  }
  return c;
}

ShellCommand default_shell() { return default_shell(process_shell_sources()); }

ShellIdentity process_identity() {
  ShellIdentity who;
  who.real_uid = ::getuid();
  who.effective_uid = ::geteuid();
  who.real_gid = ::getgid();
  who.effective_gid = ::getegid();
  if (const char* v = std::getenv("SUDO_UID")) who.sudo_uid = v;
  if (const char* v = std::getenv("PKEXEC_UID")) who.pkexec_uid = v;
  return who;
}

std::optional<std::string> borrowed_root(const ShellIdentity& who) {
  // Real and effective ids differ when the program was started set-id, whichever user the rights
  // come from.
  if (who.real_uid != who.effective_uid || who.real_gid != who.effective_gid) return std::string(kBorrowedRoot);
  if (who.effective_uid == 0) {
    // Root started on behalf of someone else: the shell would be theirs to
    // have, not root's.
    for (const auto& other : {who.sudo_uid, who.pkexec_uid}) {
      // With effective uid 0, a SUDO_UID of "1000" is refused, while "0", empty or unset passes as
      // root acting for itself.
      if (other && !other->empty() && *other != "0") return std::string(kBorrowedRoot);
    }
  }
  return std::nullopt;
}

std::string exit_text_of(const Result<platform::ExitStatus, platform::OsError>& waited) {
  // 1 stands for a failed wait and also for a status with neither code nor signal. A shell ended
  // by signal 9 gives 128 + 9, so "exit:137".
  int code = 1;
  if (waited) {
    if (waited->code) {
      code = *waited->code;
    } else if (waited->signal) {
      code = kSignalBase + *waited->signal;
    }
  }
  return "exit:" + std::to_string(code);
}

bool BlockQueue::push(Bytes block) {
  std::unique_lock hold(mu_);
  // Capacity 0 means unbounded and never waits for room. With capacity 4, a fifth block waits
  // until one is taken or the queue closes.
  changed_.wait(hold, [&] { return closed_ || capacity_ == 0 || blocks_.size() < capacity_; });
  if (closed_) return false;
  blocks_.push_back(std::move(block));
  // Pushers and poppers wait on the same condition variable, so all are woken; notify_one could
  // pick a waiter whose condition still doesn't hold.
  changed_.notify_all();
  return true;
}

std::optional<Bytes> BlockQueue::pop() {
  std::unique_lock hold(mu_);
  changed_.wait(hold, [&] { return closed_ || !blocks_.empty(); });
  // The wait ends on a block or on close, so an empty queue here means closed and drained.
  if (blocks_.empty()) return std::nullopt;
  Bytes b = std::move(blocks_.front());
  blocks_.pop_front();
  changed_.notify_all();
  return b;
}

BlockQueue::Took BlockQueue::try_pop(Bytes& out) {
  std::scoped_lock hold(mu_);
  // A closed queue reports Ended only after its last block was taken, so output queued before the
  // close isn't lost.
  if (blocks_.empty()) return closed_ ? Took::Ended : Took::Empty;
  out = std::move(blocks_.front());
  blocks_.pop_front();
  changed_.notify_all();
  return Took::Block;
}

void BlockQueue::close() {
  std::scoped_lock hold(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::size_t BlockQueue::bytes() const {
  std::scoped_lock hold(mu_);
  std::size_t n = 0;
  for (const auto& b : blocks_) n += b.size();
  return n;
}

bool BlockQueue::closed() const {
  std::scoped_lock hold(mu_);
  return closed_;
}

PtySession::PtySession(std::unique_ptr<platform::pty::Console> console, std::unique_ptr<platform::pty::Killer> killer,
                       std::shared_ptr<ShellShared> shared, std::uint32_t pid, std::uint16_t cols,
                       std::uint16_t rows)
    : console_(std::move(console)),
      killer_(std::move(killer)),
      shared_(std::move(shared)),
      pid_(pid),
      cols_(cols),
      rows_(rows) {}

PtySession::~PtySession() {
  stop();
  // The writer thread keeps its own reference to the shared state, so it can still write out what
  // is queued after this object is gone.
  shared_->input.close();
  // The master goes here: a reader still waiting wakes and ends.
  console_.reset();
}

bool PtySession::send_input(Bytes block) {
  // This only catches the common case early. If the writer ends right after the check, push
  // refuses the block once the writer has closed the input.
  if (shared_->writer_ended.load()) return false;
  return shared_->input.push(std::move(block));
}

OutputTake PtySession::try_take_output(Bytes& block) {
  switch (shared_->output.try_pop(block)) {
    case BlockQueue::Took::Block:
      return OutputTake::Block;
    case BlockQueue::Took::Empty:
      return OutputTake::Empty;
    case BlockQueue::Took::Ended:
      break;
  }
  return OutputTake::Ended;
}

std::optional<std::string> PtySession::exit_text() const {
  std::scoped_lock hold(shared_->exit_mu);
  return shared_->exit;
}

void PtySession::resize(std::uint16_t cols, std::uint16_t rows) {
  if (console_) (void)console_->resize(cols, rows);
}

void PtySession::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The output closes before the kill so that a reader waiting in push on a full queue is released
  // and goes back to draining the terminal.
  shared_->output.close();
  if (killer_) (void)killer_->kill();
}

Result<std::unique_ptr<PtySession>, std::string> spawn_shell(const ShellCommand& command, std::uint16_t cols,
                                                             std::uint16_t rows,
                                                             std::shared_ptr<runtime::Notify> wake,
                                                             const SpawnDeps& deps) {
  // The identity is checked before anything is opened, so a refusal leaves nothing to release.
  const ShellIdentity who = deps.identity ? deps.identity() : process_identity();
  if (auto refusal = borrowed_root(who)) return err(std::move(*refusal));
  if (who.effective_uid == 0) log::warn(kTarget, kRunsAsRoot);

  // 1. The terminal, raised to at least 1 by 1 below.
  auto opened = deps.ptys->open(cols, rows);
  if (!opened) return err(opened.error().to_string());
  std::unique_ptr<platform::pty::Console> console = std::move(opened).value();

  // 2. The command.
  platform::SpawnSpec spec;
  spec.program = command.program;
  spec.arg0 = command.arg0;
  spec.args = command.args;
  if (command.cwd) spec.cwd = *command.cwd;
  spec.env = command.env;

  // 3. Started on the child side, which the console then lets go of.
  auto started = console->start(spec, deps.start);
  if (!started) return err(started.error().to_string());
  // Shared because both the waiting thread and undo need the child, and the thread may outlive
  // this call.
  std::shared_ptr<platform::pty::Child> child = std::move(started).value();

  // 4. The killer; anything failing from here on ends the shell again.
  std::unique_ptr<platform::pty::Killer> killer = child->killer();
  const std::uint32_t pid = child->pid();
  // The wait after the kill reaps the child, which would otherwise stay behind as a zombie. killer
  // is captured by reference, so undo is usable only until the move at the end.
  auto undo = [&](std::string text) -> Result<std::unique_ptr<PtySession>, std::string> {
    (void)killer->kill();
    (void)child->wait();
    return err(std::move(text));
  };

  // 5. Writer, output queue, reader.
  auto writer = console->take_writer();
  if (!writer) return undo(writer.error().to_string());
  auto shared = std::make_shared<ShellShared>();
  auto reader = console->clone_reader();
  if (!reader) return undo(reader.error().to_string());

  // 6. The threads, each with the wake signal; none is joined.
  std::shared_ptr<platform::pty::Reader> read_end = std::move(reader).value();
  // Counted before the start, so the thread's own decrement can't come first; a failed start takes
  // the count back.
  shared->threads.fetch_add(1);
  auto read_started = platform::start_detached_thread(kReadThread, [read_end, shared, wake] {
    std::array<std::uint8_t, kBlockMax> buf{};
    bool discarding = false;
    while (true) {
      // While the output queue is full, the push below waits and nothing is read, which slows a
      // busy shell to the host's pace.
      auto n = read_end->read(buf);
      if (!n || *n == 0) break;
      if (discarding) continue;
      // The host has let go of the output: drain on, so the shell never
      // blocks on a full terminal.
      if (!shared->output.push(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)))) {
        discarding = true;
        continue;
      }
      signal_wake(wake);
    }
    // Closed before the signal, so the woken host can already find the end of the output.
    shared->output.close();
    signal_wake(wake);
    shared->threads.fetch_sub(1);
  });
  if (!read_started) {
    shared->threads.fetch_sub(1);
    return undo(read_started.error().message());
  }

  std::shared_ptr<platform::pty::Writer> write_end = std::move(writer).value();
  shared->threads.fetch_add(1);
  auto write_started = platform::start_detached_thread(kWriteThread, [write_end, shared, wake] {
    // pop gives none only after the input is closed and drained, so blocks queued before the close
    // are still written unless a write fails.
    while (auto block = shared->input.pop()) {
      if (!write_end->write_all(*block)) break;
      shared->written.fetch_add(block->size());
      signal_wake(wake);
    }
    shared->writer_ended.store(true);
    // After a failed write nobody takes input any more; closing makes later pushes fail instead of
    // piling up in an unbounded queue.
    shared->input.close();
    signal_wake(wake);
    shared->threads.fetch_sub(1);
  });
  if (!write_started) {
    shared->threads.fetch_sub(1);
    // The reader is already running here. Closing the output frees it from a full queue and
    // dropping the console ends its read, before undo waits for the child.
    shared->output.close();
    console.reset();
    return undo(write_started.error().message());
  }

  shared->threads.fetch_add(1);
  auto wait_started = platform::start_detached_thread(kWaitThread, [child, shared, wake] {
    std::string text = exit_text_of(child->wait());
    {
      // The text is stored under the lock before the signal, so a host woken by it finds the exit
      // set.
      std::scoped_lock hold(shared->exit_mu);
      shared->exit = std::move(text);
    }
    signal_wake(wake);
    shared->threads.fetch_sub(1);
  });
  if (!wait_started) {
    shared->threads.fetch_sub(1);
    shared->output.close();
    // By now the writer runs too, and closing the input is what lets it leave its wait in pop.
    shared->input.close();
    console.reset();
    return undo(wait_started.error().message());
  }

  return std::make_unique<PtySession>(std::move(console), std::move(killer), std::move(shared), pid, cols, rows);
}

}  // namespace kestrune::core::terminal::pty
