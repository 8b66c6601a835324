/*
 * Keeps a started child tied to a guard whose destructor kills and reaps it, so that an early
 * return cannot leave it running. The start functions put the child into the media job;
 * adopt_child also moves its error pipe to a logging thread. Only transfer() releases a child
 * without ending it.
 */
#include "app/process/owned_child.hpp"

#include <memory>
#include <utility>

#include "app/process/stderr_lines.hpp"
#include "common/fatal.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::process {

OwnedChild::OwnedChild(platform::ChildRecord child) : child_(std::move(child)) {}

// A moved-from optional still counts as filled, so the plain move would leave the source ending a
// child it gave away; the exchange empties it.
OwnedChild::OwnedChild(OwnedChild&& other) noexcept : child_(std::exchange(other.child_, std::nullopt)) {}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended before the new one is taken over.
    end();
    child_ = std::exchange(other.child_, std::nullopt);
  }
  return *this;
}

OwnedChild::~OwnedChild() { end(); }

void OwnedChild::end() {
  if (!child_) return;
  kill_and_reap(*child_);
  child_.reset();
}

platform::ChildRecord& OwnedChild::get() {
  if (!child_) fatal(kOwnedChildFatal);
  return *child_;
}

std::uint32_t OwnedChild::id() { return get().process->id(); }

platform::ChildRecord OwnedChild::transfer() {
  if (!child_) fatal(kOwnedChildTransferFatal);
  auto child = std::move(*child_);
  child_.reset();
  return child;
}

void OwnedChild::wait(OwnedChild guard) {
  // After a successful wait the record leaves the guard and is dropped here without a kill;
  // otherwise the guard's destructor ends the child.
  if (guard.get().process->wait()) {
    auto done = guard.transfer();
  }
}

std::optional<platform::ChildRecord> spawn_owned(platform::SpawnSpec command, MediaJob& job) {
  auto started = job.start(command);
  if (!started) return std::nullopt;
  return adopt_child(OwnedChild(std::move(started).value()), job);
}

platform::ChildRecord adopt_child(OwnedChild guard, MediaJob& job) {
  // Until the hand-over below, a failure ends the child with the guard.
  assign_to_job(*guard.get().process, job);
  if (guard.get().error.valid()) {
    // The pipe leaves the record, so the child handed back no longer holds its error output.
    auto pipe = std::make_shared<platform::OwnedFd>(std::move(guard.get().error));
    auto started = platform::start_detached_thread({}, [pipe] { log_stderr_lines(std::move(*pipe)); });
    if (!started) fatal(kThreadSpawnFatal);
  }
  return guard.transfer();
}

Result<OwnedChild, platform::OsError> spawn_piped(const PipedSpec& spec, bool feed_input, MediaJob& job) {
  platform::SpawnSpec command;
  command.program = spec.program;
  command.args = spec.args;
  command.args.insert(command.args.end(), spec.more_args.begin(), spec.more_args.end());
  command.error = platform::Stdio::Null;
  if (feed_input) {
    command.input = platform::Stdio::Pipe;
    command.output = platform::Stdio::Null;
  } else {
    command.input = platform::Stdio::Null;
    command.output = platform::Stdio::Pipe;
  }
  command.no_window = spec.hide_window;
  KR_TRY(auto child, job.start(command));
  assign_to_job(*child.process, job);
  return OwnedChild(std::move(child));
}

}  // namespace kestrune::app::process
