/*
 * Restarts the host machine when a session asks for it. on_request limits how often a session may
 * ask, reads its right to control and spawns restart_task, which gets the outcome from restart_for
 * and sends it back as a RestartAck. A plan may have a check command that must pass first, and its
 * restart command runs either before the answer or after a delay. The process-wide in_progress
 * flag admits one restart at a time; a failure clears it at once, a success only after a while.
 * Commands run on the blocking pool with a time limit.
 */
#include "app/host/host_restart.hpp"

#include <cstdlib>
#include <exception>
#include <span>
#include <thread>
#include <utility>

#include "app/host/session_event.hpp"
#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/descriptor.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::host_restart {

namespace {

namespace wire = core::service::wire;
using core::runtime::Task;
using SteadyClock = std::chrono::steady_clock;

// The longest wait in one turn of run_command_here's loop for a pipe that stays silent, so the
// deadline and the child's exit are looked at about every 20 ms.
constexpr std::chrono::milliseconds kPipePoll{20};
constexpr std::size_t kReadChunk = 16 * 1024;

std::string program_from_env(std::string_view name, std::string_view fallback) {
  // getenv needs a terminated string, which a string_view does not promise. A variable set to
  // nothing counts as unset.
  const char* set = std::getenv(std::string(name).c_str());
  return set && *set ? std::string(set) : std::string(fallback);
}

core::runtime::Clock& clock_of(const RestartTiming& t) { return t.clock ? *t.clock : core::runtime::system_clock(); }
core::runtime::Runtime& runtime_of(const RestartTiming& t) {
  return t.runtime ? *t.runtime : core::runtime::process_runtime();
}

// One captured stream: the first kOutputCap bytes are kept, the rest read and dropped
// so a chatty child never blocks on a full pipe.
struct Capture {
  platform::OwnedFd fd;
  std::string text;
};

// Reads what is there within `wait`; the pipe is closed at its end or on an error.
void read_ready(Capture& c, std::chrono::milliseconds wait, std::vector<std::uint8_t>& buffer) {
  if (!c.fd.valid()) return;
  auto ready = platform::wait_readable(c.fd, wait);
  if (!ready) {
    c.fd.reset();
    return;
  }
  // The wait ran out with nothing to read; the pipe stays open for the next turn.
  if (!*ready) return;
  auto n = platform::read_some(c.fd, std::span<std::uint8_t>(buffer));
  if (!n || *n == 0) {
    c.fd.reset();
    return;
  }
  // The inner min keeps the unsigned subtraction from wrapping. With room for 10 bytes and 16
  // read, 10 are kept and 6 dropped; at the cap the room is 0.
  const std::size_t room = kOutputCap - std::min(kOutputCap, c.text.size());
  c.text.append(reinterpret_cast<const char*>(buffer.data()), std::min(room, *n));
}

// The last line with something in it: split at LF, a CR before it dropped, trimmed.
std::string last_line(std::string_view text) {
  std::string_view found;
  // Each line with content replaces the one found before. For "one", "two" and a blank line the
  // result is "two". Text after the last LF counts as a line too, and if all lines are blank the
  // result is empty.
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::text::trim(line);
    if (!line.empty()) found = line;
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return core::text::to_valid_utf8(found);
}

std::string exit_text(const platform::ExitStatus& status) {
  // An end by signal is shown as shells do, so signal 9 gives "exit status 137". With neither a
  // code nor a signal the number stays -1.
  int code = -1;
  if (status.code) code = *status.code;
  else if (status.signal) code = 128 + *status.signal;
  return "exit status " + std::to_string(code);
}

std::string limit_text(std::string_view program, std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 30000 ms is shown as "30 s", while 1500 ms stays "1500 ms" because it is not a whole number of
  // seconds.
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return std::string(program) + " did not finish within " + amount + " and was ended";
}

wire::DataMsg ack(std::string error, std::uint32_t delay) {
  wire::RestartAck a;
  a.error = std::move(error);
  a.delay_s = delay;
  return wire::DataMsg{std::move(a)};
}

// Only for a request that has taken the in_progress flag itself; called for another one, it would
// let a second restart in beside the one under way.
void refused(std::string_view error) {
  in_progress().store(false);
  core::log::warn(kLogTarget, kRefusedLog, {{"error", std::string(error)}});
}

}  // namespace

// The last field of a plan tells whether restart_for puts the command off. On Windows shutdown
// gets the delay as its /t argument, so it can run before the answer; the Linux and macOS commands
// have no delay of their own. An unlisted system has no plan.
std::optional<RestartPlan> restart_plan(std::string_view os) {
  if (os == "windows") {
    return RestartPlan{"shutdown", {"/r", "/t", std::to_string(kDelaySecs), "/c", std::string(kWindowsNotice)},
                       std::nullopt, false};
  }
  if (os == "linux") {
    // Asks logind first whether a reboot is allowed. The quotes belong to the expected text, as
    // busctl prints strings in quotes.
    RestartCheck check{program_from_env(kBusctlEnv, kDefaultBusctl),
                       {"call", "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "CanReboot"},
                       "\"yes\""};
    return RestartPlan{program_from_env(kSystemctlEnv, kDefaultSystemctl), {"reboot"}, std::move(check), true};
  }
  if (os == "macos") return RestartPlan{"/usr/bin/osascript", {"-e", std::string(kMacScript)}, std::nullopt, true};
  return std::nullopt;
}

std::string_view restart_refusal_text(std::string_view check_output) {
  // logind replies "challenge" when the caller would have to authenticate first, which is a matter
  // for polkit; other replies without a "yes" get the general text.
  return check_output.find("challenge") != std::string_view::npos ? kPolkitRefusal : kLogindRefusal;
}

void emit_restart_event(const shell::AppHandle& app, std::string_view peer, std::uint64_t sid, std::string_view detail) {
  host::emit_session_event(host::app_emitter(app),
                           host::SessionEvent{"restart", std::string(peer), sid, std::string(detail)});
}

// Shared by all sessions of the process. restart_for takes it with exchange, which tests and sets
// in one step, so two requests at the same moment cannot both get it.
std::atomic<bool>& in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Used after the command has succeeded. If the machine is still up when kReleaseAfter has passed,
// a restart can be asked for again.
void release_later(RestartTiming timing) {
  auto release = [clock = &clock_of(timing)]() -> Task<> {
    co_await clock->sleep_for(kReleaseAfter);
    in_progress().store(false);
  };
  // The lambda itself is passed, not the task it returns: the coroutine reads its captures from
  // the lambda object, which must still exist after the sleep.
  core::runtime::spawn(core::runtime::executor(runtime_of(timing)), std::move(release), "host restart release");
}

// Blocks its thread until the child is done or the limit is up, so run_command calls it on the
// blocking pool. Success gives the standard output, failure one line of text.
Result<std::string, std::string> run_command_here(const std::string& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit) {
  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = args;
  spec.input = platform::Stdio::Null;
  spec.output = platform::Stdio::Pipe;
  spec.error = platform::Stdio::Pipe;
  spec.no_window = true;
  // Counted from before the start of the child and on the real steady clock, so a clock set in
  // RestartTiming does not change this limit.
  const auto until = SteadyClock::now() + limit;
  auto started = process::media_job().start(spec);
  if (!started) return kestrune::err("cannot start " + program + ": " + started.error().message);
  // Every way out of here ends a child still held.
  process::OwnedChild guard(std::move(started).value());
  process::assign_to_job(*guard.get().process);
  platform::ChildRecord& child = guard.get();
  Capture out{std::move(child.output), {}};
  Capture errs{std::move(child.error), {}};
  std::vector<std::uint8_t> buffer(kReadChunk);
  std::optional<platform::ExitStatus> status;
  // Leaves when the child has exited and both pipes are closed, when the limit is up, or when the
  // child cannot be watched. Going on after the exit collects the output still in the pipes.
  for (;;) {
    if (!status) {
      auto has = child.process->has_exited();
      if (!has) return kestrune::err("cannot watch " + program + ": " + has.error().message);
      if (*has) {
        // Still unreaped, so its group is its own: a grandchild holding a pipe ends with it.
        (void)child.process->kill();
        auto waited = child.process->wait();
        if (!waited) return kestrune::err("cannot watch " + program + ": " + waited.error().message);
        status = *waited;
      }
    }
    // Comes before the deadline test, so a child that finished in the last turn still counts as
    // finished.
    if (status && !out.fd.valid() && !errs.fd.valid()) break;
    if (SteadyClock::now() >= until) return kestrune::err(limit_text(program, limit));
    // The child closed both pipes but still runs. With nothing to wait on, the loop would spin
    // without this sleep.
    if (!out.fd.valid() && !errs.fd.valid()) {
      std::this_thread::sleep_for(kPipePoll);
      continue;
    }
    // Only one pipe is waited on at a time: the output while it is open, then the error pipe. A
    // silent turn thus costs 20 ms and not 40.
    read_ready(out, out.fd.valid() ? kPipePoll : std::chrono::milliseconds(0), buffer);
    read_ready(errs, out.fd.valid() ? std::chrono::milliseconds(0) : kPipePoll, buffer);
  }
  if (status->success()) return core::text::to_valid_utf8(out.text);
  // The reason is looked for first in the error output, then in the standard output; the exit
  // status is the last resort, so the error is not empty.
  std::string line = last_line(errs.text);
  if (line.empty()) line = last_line(out.text);
  if (line.empty()) line = exit_text(*status);
  return kestrune::err(std::move(line));
}

Task<Result<std::string, std::string>> run_command(std::string program, std::vector<std::string> args,
                                                   RestartTiming timing) {
  // The pool's result must be default-constructible.
  struct Ran {
    bool ok = false;
    std::string text;
  };
  auto work = [program = std::move(program), args = std::move(args), limit = timing.command_limit] {
    auto done = run_command_here(program, args, limit);
    return done.ok() ? Ran{true, std::move(done).value()} : Ran{false, std::move(done).error()};
  };
  // An exception from the pool or the job becomes the same kind of error as a failed command, so
  // callers have one failure path.
  try {
    Ran done = co_await core::runtime::run_blocking(std::move(work), runtime_of(timing));
    if (!done.ok) co_return kestrune::err(std::move(done.text));
    co_return std::move(done.text);
  } catch (const std::exception& e) {
    co_return kestrune::err(std::string(e.what()));
  }
}

Task<Result<std::uint32_t, std::string>> restart_for(std::string os, std::string who, RestartTiming timing) {
  auto plan = restart_plan(os);
  // Taken before the plan is tested, so a second request hears of the running restart first. This
  // return must not clear the flag, which belongs to the other request.
  if (in_progress().exchange(true)) co_return kestrune::err(std::string(kInProgress));
  if (!plan) {
    in_progress().store(false);
    co_return kestrune::err(std::string(kNoPlan));
  }
  core::log::warn(kLogTarget, kRestartsLog, {{"who", who}, {"delay", static_cast<std::uint64_t>(kDelaySecs)}});
  if (plan->check) {
    auto checked = co_await run_command(plan->check->program, plan->check->args, timing);
    // A check that could not run says why in its own words.
    std::string refusal;
    if (!checked) refusal = std::move(checked).error();
    else if (checked->find(plan->check->expect) == std::string::npos) refusal = std::string(restart_refusal_text(*checked));
    if (!refusal.empty()) {
      refused(refusal);
      co_return kestrune::err(std::move(refusal));
    }
  }
  if (plan->deferred) {
    // The answer goes out first: the command restarts at once.
    auto later = [plan = std::move(*plan), timing]() -> Task<> {
      // By now restart_for has returned, so this works on its own copies of the plan and the
      // timing.
      co_await clock_of(timing).sleep_for(std::chrono::seconds(kDelaySecs));
      auto ran = co_await run_command(plan.program, plan.args, timing);
      // restart_for has already reported success, so this failure can only be logged and the flag
      // cleared for another try.
      if (!ran) {
        refused(ran.error());
        co_return;
      }
      release_later(timing);
    };
    core::runtime::spawn(core::runtime::executor(runtime_of(timing)), std::move(later), "host restart command");
    co_return kDelaySecs;
  }
  // Here the command does the waiting itself, so its result is known before the answer and a
  // failure goes back to the caller.
  auto ran = co_await run_command(plan->program, plan->args, timing);
  if (!ran) {
    std::string error = std::move(ran).error();
    refused(error);
    co_return kestrune::err(std::move(error));
  }
  release_later(timing);
  co_return kDelaySecs;
}

Task<Result<std::uint32_t, std::string>> restart_now(std::string who, RestartTiming timing) {
  auto outcome = co_await restart_for(std::string(kThisSystem), std::move(who), timing);
  co_return outcome;
}

void on_request(host::RestartContext& state, RestartTiming timing) {
  const auto now = clock_of(timing).now();
  // The elapsed time is cut to whole seconds and must exceed the gap: with a gap of 10 s, 10.9 s
  // counts as 10 and is refused, while 11 s passes. The first request always passes.
  const bool accepted =
      !state.last_request || std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_request) > kRequestGap;
  const auto ex = core::runtime::executor(runtime_of(timing));
  if (!accepted) {
    auto answer = [tx = state.outbound]() mutable -> Task<> {
      auto sent = co_await tx.send(ack(std::string(kTooSoon), 0));
      (void)sent;
    };
    core::runtime::spawn(ex, std::move(answer), "host restart answer");
    return;
  }
  // Requests refused above do not get here, so asking too often does not lengthen the wait.
  state.last_request = now;
  // Read once, at the time of the request, and handed on as a value. Without a registry there is
  // no right to control.
  const bool may_control = state.registry && host::session_may_control(*state.registry, state.registry_sid);
  core::runtime::spawn(ex, restart_task(state, may_control, timing), "host restart");
}

// Takes the context by value because the coroutine goes on after on_request has returned.
Task<> restart_task(host::RestartContext state, bool may_control, RestartTiming timing) {
  // Starts as the view-only refusal, so a session without the right to control still gets an
  // answer and no command is run.
  Result<std::uint32_t, std::string> outcome = kestrune::err(std::string(kViewOnly));
  if (may_control) outcome = co_await restart_now(state.peer, timing);
  const bool ok = outcome.ok();
  core::log::info(kLogTarget, kRequestedLog, {{"sid", state.sid}, {"peer", state.peer}, {"ok", ok}});
  // A success is always reported. A failure is reported only if restarting exists and was still
  // false; the exchange sets it, which keeps further failures quiet while it stays true.
  if (ok) {
    emit_restart_event(state.app, state.peer, state.sid, "");
  } else if (state.restarting && !state.restarting->exchange(true)) {
    emit_restart_event(state.app, state.peer, state.sid, outcome.error());
  }
  // Built apart from the co_await: GCC 12 evaluates both arms of a conditional inside one.
  wire::DataMsg answer = ack("", 0);
  if (ok) answer = ack("", *outcome);
  else answer = ack(outcome.error(), 0);
  auto sent = co_await state.outbound.send(std::move(answer));
  (void)sent;
}

}  // namespace kestrune::app::host_restart
