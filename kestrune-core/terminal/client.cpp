/*
 * Keeps a viewer's terminals as shared state that callers change and one task works off. The task
 * asks next_wake() how long it may sleep, then collect() runs each terminal one step and hands
 * back the messages and events to deliver. A terminal starts unheard and only repeats its open;
 * the host's first answer, seen in on_message(), lets its stream work begin. It is erased when its
 * stream finishes or is lost, or when a time limit passes. The task holds the state weakly, so the
 * handles decide how long both live.
 */
#include "kestrune-core/terminal/client.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "common/base64.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/runtime/select.hpp"
#include "kestrune-core/terminal/messages.hpp"

namespace kestrune::core::terminal {

namespace wire = service::wire;

// The state behind the handles. Between turns the task keeps only a weak pointer to it, which has
// already expired when the destructor signals, so the woken task finds nothing to lock and ends.
struct TerminalClient::Shared {
  Shared(runtime::MillisClock& m, std::uint32_t first_id, std::shared_ptr<runtime::Notify> w)
      : millis(m), wake(std::move(w)) {
    state.next_id = first_id;
  }
  // The task waits without holding the state: it must hear the last handle go.
  ~Shared() { wake->notify_one(); }

  // Held by reference, so the clock must outlive the state.
  runtime::MillisClock& millis;
  // The task owns this too; the signal therefore outlives the struct and the destructor's last
  // notify still has a waiter to reach.
  std::shared_ptr<runtime::Notify> wake;
  mutable std::mutex mu;
  ClientState state;  // guarded by mu
};

namespace {

// collect() and next_wake() must use the same test: otherwise the task would sleep on input it
// could pass on, or wake again and again for input it cannot.
bool can_offer(const ClientTerminal& t) {
  return !t.queued_input.empty() && !t.stream.close_to_send() && !t.stream.lost() &&
         t.stream.send_queue_bytes() < forward::kTerminalStream.send_buffer_limit;
}

void start_close(ClientTerminal& t, std::uint64_t now) {
  t.stream.queue_close("closed");
  // A repeated close keeps the first time, so it cannot push back the limit that collect()
  // measures from here.
  if (!t.closing_since) t.closing_since = now;
}

// The first id: a random odd number below 2^24, so two clients of one host
// rarely start on the same numbers.
std::uint32_t random_first_id(platform::RandomSource& random) {
  const auto v = static_cast<std::uint32_t>(random.next_u64());
  // For example 0x12345678 is shifted to 0x123456 and becomes 0x123457. Setting the low bit also
  // rules out 0.
  return (v >> 8) | 1u;
}

}  // namespace

TerminalClient::TerminalClient(runtime::MillisClock& millis, std::uint32_t first_id) {
  wake_ = std::make_shared<runtime::Notify>();
  shared_ = std::make_shared<Shared>(millis, first_id, wake_);
}

std::uint64_t TerminalClient::now() const { return shared_->millis.now_ms(); }

// Returns the id before the host knows of it. Whether the open succeeds is heard later, as an
// Opened or a Closed event from collect().
Result<std::uint32_t, std::string> TerminalClient::open(std::uint16_t cols, std::uint16_t rows) {
  std::uint32_t id = 0;
  {
    std::scoped_lock hold(shared_->mu);
    ClientState& s = shared_->state;
    // Terminals that are still closing count as well, until collect() erases them.
    if (s.terminals.size() >= kClientMaxTerminals) return err(std::string(kClientLimit));
    const std::uint64_t t_now = now();
    id = s.next_id;
    s.next_id = id == std::numeric_limits<std::uint32_t>::max() ? 1 : id + 1;
    ClientTerminal t{forward::ReliableStream::make(t_now, forward::kTerminalStream, false)};
    t.cols = cols;
    t.rows = rows;
    t.created_at = t_now;
    // Due at once, so the next collect() sends the first open.
    t.next_open_at = t_now;
    s.terminals.insert_or_assign(id, std::move(t));
  }
  wake_->notify_one();
  return id;
}

// Only queues the close; an unknown id is ignored. For a terminal the host has not answered yet
// nothing goes out, because collect() leaves its stream alone until then.
void TerminalClient::close(std::uint32_t term) {
  {
    std::scoped_lock hold(shared_->mu);
    auto& terms = shared_->state.terminals;
    if (auto it = terms.find(term); it != terms.end()) start_close(it->second, now());
  }
  wake_->notify_one();
}

void TerminalClient::close_all() {
  {
    std::scoped_lock hold(shared_->mu);
    const std::uint64_t t_now = now();
    for (auto& [id, t] : shared_->state.terminals) start_close(t, t_now);
  }
  wake_->notify_one();
}

// Returns 0 for an unknown or closing terminal. Otherwise it takes what still fits: with 1,048,000
// bytes queued, 576 of 1000 new ones are taken and the caller keeps the rest.
std::size_t TerminalClient::input(std::uint32_t term, ByteView bytes) {
  std::size_t taken = 0;
  {
    std::scoped_lock hold(shared_->mu);
    auto& terms = shared_->state.terminals;
    auto it = terms.find(term);
    if (it != terms.end() && !it->second.closing_since) {
      ClientTerminal& t = it->second;
      // Cannot go below zero, since the queue grows only here and only by what is left of its
      // limit.
      taken = std::min(bytes.size(), kClientMaxQueuedInput - t.queued_input.size());
      t.queued_input.append(bytes.first(taken));
    }
  }
  wake_->notify_one();
  return taken;
}

void TerminalClient::resize(std::uint32_t term, std::uint16_t cols, std::uint16_t rows) {
  {
    std::scoped_lock hold(shared_->mu);
    auto& terms = shared_->state.terminals;
    auto it = terms.find(term);
    if (it != terms.end() && cols != 0 && rows != 0 && (cols != it->second.cols || rows != it->second.rows)) {
      ClientTerminal& t = it->second;
      const std::uint64_t t_now = now();
      t.cols = cols;
      t.rows = rows;
      // A resize has no sequence number and no acknowledgement, so it is repeated instead: due
      // now, then 1000 ms after each sending while less than 3000 ms have passed, three times at
      // most. A newer size starts the span again.
      t.resize_next = t_now;
      t.resize_until = t_now + kResizeSpanMs;
    }
  }
  wake_->notify_one();
}

void TerminalClient::consumed(std::uint32_t term, std::uint64_t n) {
  {
    std::scoped_lock hold(shared_->mu);
    auto& terms = shared_->state.terminals;
    if (auto it = terms.find(term); it != terms.end()) it->second.stream.consumed(n, now());
  }
  wake_->notify_one();
}

void TerminalClient::on_message(wire::DataMsg message) {
  {
    std::scoped_lock hold(shared_->mu);
    ClientState& s = shared_->state;
    const std::uint64_t t_now = now();
    // The host has answered: the terminal is open unless its first word is a refusal.
    auto heard = [&](std::uint32_t id, bool refusal) -> ClientTerminal* {
      auto it = s.terminals.find(id);
      if (it == s.terminals.end()) return nullptr;
      ClientTerminal& t = it->second;
      if (!t.heard) {
        // Set for a refusal too, although no Opened event follows: collect() must start the stream
        // work for the close to be taken in and answered.
        t.heard = true;
        if (!refusal) s.events.push_back(client_event::Opened{id});
      }
      return &t;
    };
    std::visit(overloaded{
                   [&](wire::TermData& m) {
                     if (auto* t = heard(m.id, false)) t->stream.on_data(m.seq, forward::segment::Data{std::move(m.data)}, t_now);
                   },
                   [&](wire::TermAck& m) {
                     if (auto* t = heard(m.id, false)) t->stream.on_ack(m.ack, m.sack, m.wnd, t_now);
                   },
                   [&](wire::TermClose& m) {
                     // A host refuses with sequence number 0, so such a close as the first word
                     // means the terminal never opened.
                     if (auto* t = heard(m.id, m.seq == 0)) {
                       // A refusal goes the same way, so the stream answers it with its own close.
                       t->stream.on_data(m.seq, forward::segment::Close{std::move(m.reason)}, t_now);
                       return;
                     }
                     // The terminal may have been erased here while the host still repeats its
                     // close. Without an answer the host would go on until its own limit.
                     s.outgoing.push_back(wire::ack_unknown_term_close(m));
                   },
                   [](auto&) {},
               },
               static_cast<wire::DataMsgVariant&>(message));
  }
  wake_->notify_one();
}

// One turn at time `t_now`. The order matters: input is offered before on_timer() so that it can
// leave in this turn, and received output is taken before the close is looked at, so the window
// gets its last data ahead of the Closed event.
TerminalClient::Collected TerminalClient::collect(std::uint64_t t_now) {
  std::scoped_lock hold(shared_->mu);
  ClientState& s = shared_->state;
  for (auto it = s.terminals.begin(); it != s.terminals.end();) {
    const std::uint32_t id = it->first;
    ClientTerminal& t = it->second;
    if (!t.heard) {
      // Checked before the repeat, so no open leaves at the moment of giving up. With one open
      // every 500 ms and the end at 10,000 ms, at most 20 are sent, all with the same id.
      if (t_now >= t.created_at + kOpenGiveUpMs) {
        s.events.push_back(client_event::Closed{id, std::string(kReasonNoAnswer)});
        it = s.terminals.erase(it);
        continue;
      }
      if (t_now >= t.next_open_at) {
        // Carries the current size, so a resize made before the host answers is already in the
        // next open.
        s.outgoing.push_back(wire::TermOpen{id, t.cols, t.rows});
        t.next_open_at = t_now + kOpenRepeatMs;
      }
      ++it;
      continue;
    }

    while (can_offer(t)) {
      // Bytes taken from the queue are not put back, so the piece is cut to the stream's room
      // first.
      const std::size_t room = forward::kTerminalStream.send_buffer_limit - t.stream.send_queue_bytes();
      const Bytes piece = t.queued_input.take(std::min(room, t.queued_input.size()));
      (void)t.stream.offer(piece);
    }

    if (t_now < t.resize_until && t_now >= t.resize_next) {
      s.outgoing.push_back(wire::TermResize{id, t.cols, t.rows});
      t.resize_next = t_now + kResizeRepeatMs;
    }

    Bytes out = t.stream.take_received();
    if (!out.empty()) {
      // After the window heard the end, output still frees the host's window.
      if (t.closed_event) {
        t.stream.consumed(out.size(), t_now);
      } else {
        // These bytes stay counted against the window until the viewer reports them through
        // consumed().
        s.events.push_back(client_event::Data{id, std::move(out)});
      }
    }

    for (auto& o : t.stream.on_timer(t_now)) s.outgoing.push_back(to_term_message(id, std::move(o)));

    if (!t.closed_event && t.stream.close_received()) {
      const std::string& reason = *t.stream.close_received();
      s.events.push_back(client_event::Closed{id, reason.empty() ? std::string("closed") : reason});
      // Keeps Closed to one event per terminal: the erase below emits it only if the host's close
      // did not.
      t.closed_event = true;
    }

    // Ends a close that the host never completes. It runs only for terminals closed on this side.
    const bool timed_out = t.closing_since && t_now >= *t.closing_since + kClientCloseLimitMs;
    if (t.stream.finished() || t.stream.lost() || timed_out) {
      if (!t.closed_event) s.events.push_back(client_event::Closed{id, t.stream.lost() ? "lost" : "closed"});
      it = s.terminals.erase(it);
      continue;
    }
    ++it;
  }
  Collected c{std::move(s.outgoing), std::move(s.events)};
  // A moved-from vector has no promised content; clearing makes it surely empty for the next turn.
  s.outgoing.clear();
  s.events.clear();
  return c;
}

// When collect() next has something to do. No value means that only a signal can bring work, so
// the task waits without a timer.
std::optional<std::uint64_t> TerminalClient::next_wake(std::uint64_t t_now) const {
  std::scoped_lock hold(shared_->mu);
  const ClientState& s = shared_->state;
  if (!s.outgoing.empty() || !s.events.empty()) return t_now;
  std::optional<std::uint64_t> best;
  auto consider = [&](std::uint64_t at) { best = best ? std::min(*best, at) : at; };
  for (const auto& [id, t] : s.terminals) {
    if (!t.heard) {
      // An unheard terminal has just these two times; the others belong to work that collect()
      // skips for it.
      consider(t.next_open_at);
      consider(t.created_at + kOpenGiveUpMs);
      continue;
    }
    if (can_offer(t)) consider(t_now);
    if (t_now < t.resize_until) consider(t.resize_next);
    if (auto d = t.stream.next_deadline(t_now)) consider(*d);
    if (t.closing_since) consider(*t.closing_since + kClientCloseLimitMs);
  }
  // Overdue times are raised to `t_now`, so the result is never in the past.
  if (best && *best < t_now) best = t_now;
  return best;
}

std::size_t TerminalClient::terminal_count() const {
  std::scoped_lock hold(shared_->mu);
  return shared_->state.terminals.size();
}

std::uint32_t TerminalClient::next_id() const {
  std::scoped_lock hold(shared_->mu);
  return shared_->state.next_id;
}

std::string_view event_name(const TerminalEvent& event) {
  return std::visit(overloaded{
                        [](const client_event::Opened&) { return kEventOpened; },
                        [](const client_event::Data&) { return kEventData; },
                        [](const client_event::Closed&) { return kEventClosed; },
                    },
                    event);
}

// `id` is the session and `term` the terminal, as in {"id":7,"term":3,"reason":"closed"}. Output
// is raw bytes that need not be valid text, hence the base64.
json::Value event_payload(std::uint64_t session_id, const TerminalEvent& event) {
  json::Value::Object o;
  o.push_back({"id", json::Value(session_id)});
  std::visit(overloaded{
                 [&](const client_event::Opened& e) { o.push_back({"term", json::Value(e.term)}); },
                 [&](const client_event::Data& e) {
                   o.push_back({"term", json::Value(e.term)});
                   o.push_back({"data", json::Value(to_base64(e.bytes))});
                 },
                 [&](const client_event::Closed& e) {
                   o.push_back({"term", json::Value(e.term)});
                   o.push_back({"reason", json::Value(e.reason)});
                 },
             },
             event);
  return json::Value(std::move(o));
}

namespace {
struct ClientWoken {};
struct ClientTimerDue {};
using ClientWake = std::variant<ClientWoken, ClientTimerDue>;
}  // namespace

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<> TerminalClient::run(std::weak_ptr<Shared> weak, std::shared_ptr<runtime::Notify> wake,
                                    ClientSender session, TerminalEventSink sink, std::uint64_t session_id,
                                    ClientOptions options) {
  runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
  runtime::MillisClock& millis = options.millis ? *options.millis : runtime::system_millis_clock();
  std::optional<std::uint64_t> deadline;

  runtime::Select<ClientWake> sources;
  // Never ready when polled, so a signal is noticed only by waiting for it.
  sources.add({.poll = []() -> std::optional<ClientWake> { return std::nullopt; },
               .wait = [&]() -> runtime::Task<ClientWake> {
                 co_await wake->notified();
                 co_return ClientWake{ClientWoken{}};
               }});
  const std::size_t timer = sources.add(
      {.poll = [&]() -> std::optional<ClientWake> {
         if (deadline && millis.now_ms() >= *deadline) return ClientWake{ClientTimerDue{}};
         return std::nullopt;
       },
       .wait = [&]() -> runtime::Task<ClientWake> {
         const std::uint64_t now = millis.now_ms();
         // Sleeps just the time left: with a deadline of 1500 and a clock at 1200 that is 300 ms.
         // A deadline already passed returns at once.
         if (deadline && *deadline > now) co_await clock.sleep_for(std::chrono::milliseconds(*deadline - now));
         co_return ClientWake{ClientTimerDue{}};
       }});

  for (;;) {
    {
      // The strong pointer must be gone before the wait below. Held across it, the task would keep
      // the state alive and never see the last handle go.
      auto shared = weak.lock();
      if (!shared) co_return;
      deadline = TerminalClient(shared, wake).next_wake(millis.now_ms());
    }
    sources.set_enabled(timer, deadline.has_value());
    (void)co_await sources.next();

    Collected work;
    {
      auto shared = weak.lock();
      // The last handle went during the wait. Closes that were queued but not collected are not
      // sent, so a caller that wants the host to hear them must keep its handle until then.
      if (!shared) co_return;
      work = TerminalClient(shared, wake).collect(millis.now_ms());
    }
    if (sink) {
      // No lock is held here, so the sink may call back into the client.
      for (const auto& e : work.events) sink(event_name(e), event_payload(session_id, e));
    }
    for (auto& m : work.outgoing) {
      if (!co_await session.send(std::move(m))) co_return;
    }
  }
}
#pragma GCC diagnostic pop

// The clocks and the random source in `options` are plain pointers; the clocks must outlive the
// task, which goes on using them.
TerminalClient client_new(ClientSender session, TerminalEventSink sink, std::uint64_t session_id,
                          ClientOptions options) {
  runtime::MillisClock& millis = options.millis ? *options.millis : runtime::system_millis_clock();
  platform::RandomSource& random = options.random ? *options.random : platform::os_random();
  TerminalClient client(millis, random_first_id(random));
  const runtime::Executor ex = options.executor ? *options.executor : runtime::executor();
  // `run` takes the state as a weak pointer, so the returned handle and its copies are its only
  // lasting owners.
  runtime::spawn(ex,
                 TerminalClient::run(client.shared_, client.wake_, std::move(session), std::move(sink), session_id,
                                     std::move(options)),
                 "terminal-client");
  return client;
}

}  // namespace kestrune::core::terminal
