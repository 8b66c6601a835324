/*
 * Runs shells for a remote viewer and carries their bytes over one reliable stream per terminal.
 * host_run() gathers the queued messages, gives them to handle_message(), lets run_turn() move
 * data between streams and shells, and then sends what piled up in `outgoing_`. An ending terminal
 * passes through start_close(), which stops its shell and queues a close; it is erased once its
 * stream finishes or is lost, or the close takes too long. The policy hook is asked on an open, on
 * typed input and at regular intervals, and one refusal closes all terminals.
 */
#include "kestrune-core/terminal/host.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/select.hpp"
#include "kestrune-core/terminal/messages.hpp"

namespace kestrune::core::terminal {

// Shells get this same signal through the spawn hook, so they can wake the task that waits on it.
TerminalHost::TerminalHost(TerminalHostHooks hooks, std::shared_ptr<runtime::Notify> wake)
    : hooks_(std::move(hooks)), wake_(wake ? std::move(wake) : std::make_shared<runtime::Notify>()) {}

// No value means allowed; a text is the reason for refusing. Without a hook everything is allowed.
std::optional<std::string> TerminalHost::policy() const {
  return hooks_.policy ? hooks_.policy() : std::nullopt;
}

void TerminalHost::report(const TerminalAccess& change) const {
  if (hooks_.access) hooks_.access(change);
}

void TerminalHost::refuse(std::uint32_t id, std::string reason, bool report_it) {
  if (report_it) {
    log::info(kHostTarget, kLogRefused, {{"id", id}, {"reason", reason}});
    report(AccessRefused{id, reason});
  }
  // Sequence number 0 tells the viewer that the terminal never opened. No stream exists for it, so
  // this close is not repeated; a viewer that missed it asks again and is refused again.
  outgoing_.push_back(wire::TermClose{id, 0, std::move(reason)});
}

// The order of the checks matters. A repeated open for a living terminal must not start a second
// shell, and one for an ended terminal is turned away without a new report.
void TerminalHost::open(const wire::TermOpen& m, std::uint64_t now) {
  if (auto it = terminals_.find(m.id); it != terminals_.end()) {
    // The viewer asked again: it only needs to hear that the terminal is open.
    it->second.stream.acknowledge_now(now);
    return;
  }
  if (used_ids_.contains(m.id)) return refuse(m.id, std::string(kReasonClosed), false);
  // Counts every id that ever reached the spawn, ended ones included, since ids are never given
  // back.
  if (used_ids_.size() >= kMaxTerminalIds) return refuse(m.id, std::string(kReasonLimit), true);
  if (auto reason = policy()) return refuse(m.id, std::move(*reason), true);
  if (terminals_.size() >= kMaxOpenTerminals) return refuse(m.id, std::string(kReasonLimit), true);

  // Recorded before the spawn, so an id whose shell failed to start is used up as well. The
  // refusals above leave the id free, and a later open with it is judged afresh.
  used_ids_.insert(m.id);
  SpawnResult spawned = hooks_.spawn ? hooks_.spawn(m.cols, m.rows, wake_) : SpawnResult(err(std::string("no shell")));
  if (!spawned) {
    log::warn(kHostTarget, kLogSpawnFailed, {{"id", m.id}, {"e", spawned.error()}});
    std::string reason = std::string(kSpawnPrefix) + spawned.error();
    report(AccessRefused{m.id, reason});
    outgoing_.push_back(wire::TermClose{m.id, 0, std::move(reason)});
    return;
  }
  HostTerminal t{forward::ReliableStream::make(now, forward::kTerminalStream, true), std::move(spawned).value()};
  t.cols = m.cols;
  t.rows = m.rows;
  log::info(kHostTarget, kLogOpened, {{"id", m.id}, {"cols", m.cols}, {"rows", m.rows}});
  report(AccessOpened{m.id});
  terminals_.emplace(m.id, std::move(t));
}

// Only feeds the streams and notes changes; typed bytes reach the shell later, in pump(). Data,
// acknowledgements and resizes for unknown terminals are dropped.
void TerminalHost::handle_message(wire::DataMsg message, std::uint64_t now) {
  std::visit(overloaded{
                 [&](wire::TermOpen& m) { open(m, now); },
                 [&](wire::TermData& m) {
                   if (auto it = terminals_.find(m.id); it != terminals_.end()) {
                     it->second.stream.on_data(m.seq, forward::segment::Data{std::move(m.data)}, now);
                   }
                 },
                 [&](wire::TermAck& m) {
                   if (auto it = terminals_.find(m.id); it != terminals_.end()) {
                     it->second.stream.on_ack(m.ack, m.sack, m.wnd, now);
                   }
                 },
                 [&](wire::TermResize& m) {
                   auto it = terminals_.find(m.id);
                   if (it == terminals_.end() || m.cols == 0 || m.rows == 0) return;
                   HostTerminal& t = it->second;
                   // The viewer repeats each resize, so the shell must be told only of a real
                   // change.
                   if (m.cols == t.cols && m.rows == t.rows) return;
                   t.cols = m.cols;
                   t.rows = m.rows;
                   t.pty->resize(m.cols, m.rows);
                 },
                 [&](wire::TermClose& m) {
                   if (auto it = terminals_.find(m.id); it != terminals_.end()) {
                     it->second.stream.on_data(m.seq, forward::segment::Close{std::move(m.reason)}, now);
                     return;
                   }
                   // So that a viewer closing a terminal we no longer know can finish.
                   outgoing_.push_back(wire::ack_unknown_term_close(m));
                 },
                 [](auto&) {},
             },
             static_cast<wire::DataMsgVariant&>(message));
}

// The first reason and the first time stay, so a later cause neither changes what is reported nor
// extends the limit in run_turn().
void TerminalHost::start_close(HostTerminal& t, const std::string& reason, std::uint64_t now) {
  if (!t.pty->stopped()) t.pty->stop();
  t.stream.queue_close(reason);
  if (!t.end_reason) t.end_reason = reason;
  if (!t.closing_since) t.closing_since = now;
}

void TerminalHost::close_all_for_policy(const std::string& reason, std::uint64_t now) {
  for (auto& [id, t] : terminals_) {
    // Already ending for another reason, which is kept.
    if (t.end_reason) continue;
    log::info(kHostTarget, kLogPolicyCloses, {{"reason", reason}});
    start_close(t, reason, now);
  }
}

// One terminal's share of a turn. A returned text is the policy's refusal, met while passing on
// typed input; that input is dropped and the caller closes every terminal.
std::optional<std::string> TerminalHost::pump(std::uint32_t id, HostTerminal& t, std::uint64_t now) {
  // Received bytes count against the window until the shell has taken them.
  const std::uint64_t written = t.pty->written();
  if (written > t.last_written) {
    // `written` is a running total, so only the growth is released: from 300 to 450 frees 150
    // bytes.
    t.stream.consumed(written - t.last_written, now);
    t.last_written = written;
  }

  Bytes typed = t.stream.take_received();
  // Once the terminal is ending, typed bytes are still taken from the stream but go nowhere.
  if (!typed.empty() && !t.end_reason) {
    if (auto reason = policy()) return reason;
    (void)t.pty->send_input(std::move(typed));
  }

  // Output is pulled from the shell only while the stream has room, so a slow viewer leaves it
  // waiting on the shell's side.
  while (!t.stream.close_to_send() && !t.stream.lost() &&
         t.stream.send_queue_bytes() < forward::kTerminalStream.send_buffer_limit) {
    if (t.current_pos < t.current_block.size()) {
      // The stream may take just part of a block. If it takes 1500 of 4000 bytes, the next offer
      // starts at byte 1500, and no new block is fetched before this one is used up.
      const std::size_t taken = t.stream.offer(ByteView(t.current_block).subspan(t.current_pos));
      t.current_pos += taken;
      if (taken == 0) break;
      continue;
    }
    Bytes block;
    const auto took = t.pty->try_take_output(block);
    if (took == pty::OutputTake::Empty) break;
    if (took == pty::OutputTake::Ended) {
      // Lets the shell's end be handled below without waiting out the grace time.
      t.output_ended = true;
      break;
    }
    t.current_block = std::move(block);
    t.current_pos = 0;
  }

  if (!t.end_reason) {
    if (auto text = t.pty->exit_text()) {
      if (!t.exit_seen_at) t.exit_seen_at = now;
      // Output already on its way gets 500 ms to reach the stream.
      if (t.current_pos >= t.current_block.size() && (now >= *t.exit_seen_at + kShellEndGraceMs || t.output_ended)) {
        // Reached only when the current block is fully offered: the close stops the loop above, so
        // output left behind would be lost.
        log::info(kHostTarget, kLogShellEnded, {{"id", id}, {"reason", *text}});
        start_close(t, *text, now);
      }
    }
  }

  // Handled after the shell's own end, so if both show up in one turn the exit text stays the
  // reason.
  if (t.stream.close_received() && !t.peer_close_handled) {
    t.peer_close_handled = true;
    std::string reason = t.stream.close_received()->empty() ? std::string(kReasonClosed) : *t.stream.close_received();
    if (!t.end_reason) start_close(t, reason, now);
  }
  return std::nullopt;
}

// Policy first, then data, then the streams' timers, so that output and closes queued in this turn
// can leave in it.
void TerminalHost::run_turn(std::uint64_t now) {
  if (now >= next_policy_check_) {
    next_policy_check_ = now + kPolicyCheckMs;
    if (auto reason = policy()) close_all_for_policy(*reason, now);
  }
  for (auto& [id, t] : terminals_) {
    if (auto reason = pump(id, t, now)) {
      close_all_for_policy(*reason, now);
      // All terminals are closing now, so the rest need no pumping. The loops below still run and
      // can send the closes.
      break;
    }
  }
  // Collected first and erased afterwards, because erasing inside the loop would invalidate its
  // iterator.
  std::vector<std::pair<std::uint32_t, std::string>> ending;
  for (auto& [id, t] : terminals_) {
    for (auto& out : t.stream.on_timer(now)) outgoing_.push_back(to_term_message(id, std::move(out)));
    if (t.stream.finished()) {
      ending.emplace_back(id, t.end_reason.value_or(std::string(kReasonClosed)));
    } else if (t.stream.lost()) {
      // A reason set earlier wins, so a policy close whose stream is then lost still reports the
      // policy's text.
      ending.emplace_back(id, t.end_reason.value_or(std::string(kReasonLost)));
    } else if (t.closing_since && now >= *t.closing_since + kCloseLimitMs) {
      ending.emplace_back(id, t.end_reason.value_or(std::string(kReasonLost)));
    }
  }
  for (auto& [id, reason] : ending) {
    auto it = terminals_.find(id);
    // A lost stream may never have gone through start_close(), so its shell can still be running.
    if (!it->second.pty->stopped()) it->second.pty->stop();
    terminals_.erase(it);
    log::info(kHostTarget, kLogClosed, {{"id", id}, {"reason", reason}});
    report(AccessClosed{id, reason});
  }
}

// No terminals, no timer: open() asks the policy itself. Otherwise the next policy check bounds
// the wait, and limits that have no time of their own here, such as the one for closing, are
// looked at in that turn at the latest.
std::optional<std::uint64_t> TerminalHost::deadline(std::uint64_t now) const {
  if (terminals_.empty()) return std::nullopt;
  std::uint64_t at = next_policy_check_;
  for (const auto& [id, t] : terminals_) {
    if (auto d = t.stream.next_deadline(now)) at = std::min(at, *d);
  }
  return at;
}

// Shell output not yet handed out by the stream's send queue, wherever it waits. With 3000 bytes
// in that queue, 1500 of a 4000-byte block offered and 8000 still at the shell, it is 13,500.
std::size_t TerminalHost::held_output(const HostTerminal& t) {
  return t.stream.send_queue_bytes() + (t.current_block.size() - t.current_pos) + t.pty->shared()->output.bytes();
}

std::vector<wire::DataMsg> TerminalHost::take_outgoing() { return std::exchange(outgoing_, {}); }

// Stops the shells and reports each terminal, but queues no closes, since the session that would
// carry them is over.
void TerminalHost::end_session() {
  auto left = std::exchange(terminals_, {});
  for (auto& [id, t] : left) {
    if (!t.pty->stopped()) t.pty->stop();
    report(AccessClosed{id, std::string(kReasonSession)});
  }
}

namespace {

struct QueueMessage {
  wire::DataMsg message;
};
struct QueueClosed {};
struct Woken {};
struct TimerDue {};
using HostEvent = std::variant<QueueMessage, QueueClosed, Woken, TimerDue>;

}  // namespace

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<> host_run(HostReceiver queue, HostSender session, TerminalHostHooks hooks, HostOptions options) {
  runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
  runtime::MillisClock& millis = options.millis ? *options.millis : runtime::system_millis_clock();
  TerminalHost host(std::move(hooks));
  const std::shared_ptr<runtime::Notify> wake = host.wake();
  std::optional<std::uint64_t> deadline;

  runtime::Select<HostEvent> sources(options.seed ? *options.seed : std::random_device{}());
  sources.add({.poll = [&]() -> std::optional<HostEvent> {
                 // An empty result does not tell an idle queue from a closed one; only the wait
                 // below reports the closing.
                 if (auto m = queue.try_receive()) return HostEvent{QueueMessage{std::move(*m)}};
                 return std::nullopt;
               },
               .wait = [&]() -> runtime::Task<HostEvent> {
                 auto m = co_await queue.receive();
                 if (!m) co_return HostEvent{QueueClosed{}};
                 co_return HostEvent{QueueMessage{std::move(*m)}};
               }});
  sources.add({.poll = []() -> std::optional<HostEvent> { return std::nullopt; },
               .wait = [&]() -> runtime::Task<HostEvent> {
                 co_await wake->notified();
                 co_return HostEvent{Woken{}};
               }});
  const std::size_t timer = sources.add(
      {.poll = [&]() -> std::optional<HostEvent> {
         if (deadline && millis.now_ms() >= *deadline) return HostEvent{TimerDue{}};
         return std::nullopt;
       },
       .wait = [&]() -> runtime::Task<HostEvent> {
         const std::uint64_t now = millis.now_ms();
         if (deadline && *deadline > now) co_await clock.sleep_for(std::chrono::milliseconds(*deadline - now));
         co_return HostEvent{TimerDue{}};
       }});

  // Everything already queued goes into one turn, so a burst of segments costs one run_turn()
  // instead of one each.
  std::vector<wire::DataMsg> pending;
  for (;;) {
    sources.set_enabled(timer, deadline.has_value());
    auto [source, event] = co_await sources.next();
    (void)source;
    pending.clear();
    if (std::holds_alternative<QueueClosed>(event)) break;
    if (auto* m = std::get_if<QueueMessage>(&event)) pending.push_back(std::move(m->message));
    while (auto more = queue.try_receive()) pending.push_back(std::move(*more));

    // One time for the messages and the turn, so both judge deadlines alike.
    const std::uint64_t now = millis.now_ms();
    for (auto& m : pending) host.handle_message(std::move(m), now);
    host.run_turn(now);
    if (options.after_turn) options.after_turn(host);
    bool sent = true;
    for (auto& m : host.take_outgoing()) {
      // While this waits, the queue is not read, so a slow session holds the host back.
      if (!co_await session.send(std::move(m))) {
        sent = false;
        break;
      }
    }
    if (!sent) break;
    deadline = host.deadline(now);
  }
  // Both ways out of the loop come here, so no shell outlives the session's task by this route.
  host.end_session();
}
#pragma GCC diagnostic pop

// The task ends when the returned sender and its copies are gone, or when a send to the session
// fails.
HostSender host_new(TerminalHostHooks hooks, HostSender session, HostOptions options) {
  auto [tx, rx] = runtime::make_channel<wire::DataMsg>(kHostQueueCapacity);
  const runtime::Executor ex = options.executor ? *options.executor : runtime::executor();
  runtime::spawn(ex, host_run(std::move(rx), std::move(session), std::move(hooks), std::move(options)), "terminal-host");
  return tx;
}

}  // namespace kestrune::core::terminal
