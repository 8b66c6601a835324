/*
 * Runs one side of a forward, which carries many local byte streams as numbered channels over one
 * message session. A single ChannelTask owns all channels and loops: it services every channel,
 * reports the ended ones, sends the queued messages, then waits for messages, local connections,
 * connect results, pipe wake-ups or a deadline. The client side opens channels for local
 * connections; the host side checks access, connects to the named service in a separate open task
 * and gets the outcome back through a queue. Handlers only queue their replies, which leave in the
 * next round's flush. spawn_host and spawn_client build the queues and start the task on a serial
 * executor.
 */
#include "kestrune-core/forward/channel.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/select.hpp"

namespace kestrune::core::forward {
namespace {

namespace wire = service::wire;
using wire::DataMsg;

constexpr std::string_view kLogTarget = "kestrune_core::forward";
constexpr std::string_view kRefusedLog = "forward open refused";
constexpr std::string_view kClosedLog = "forward channel closed";

// Carries nothing: a pipe wake-up or a passed deadline only has to start another round, where
// pass_channels looks at every channel anyway.
struct Woken {};
struct IncomingEv {
  std::optional<DataMsg> msg;  // none: the queue ended
};
struct ControlEv {
  std::optional<LocalConnection> item;  // none: the queue ended
};
struct ResultEv {
  std::optional<OpenResult> result;
};
using Event = std::variant<Woken, IncomingEv, ControlEv, ResultEv>;

std::string peer_reason(const std::string& reason) { return reason.empty() ? std::string(kReasonClosed) : reason; }

// Holds the state of one forward for one role. Only run() and the methods it calls touch the
// members, and the handlers do not suspend, so each of them sees the channel table unchanged by
// others while it works.
class ChannelTask {
 public:
  ChannelTask(ForwardTaskConfig config, runtime::Receiver<DataMsg> incoming, runtime::Receiver<LocalConnection> control)
      : cfg_(std::move(config)),
        incoming_(std::move(incoming)),
        control_(std::move(control)),
        wake_(std::make_shared<runtime::Notify>()) {
    // Unbounded, so an open task's try_send does not fail for lack of room. The task keeps a
    // sender of its own, so this queue does not end while the task lives.
    auto [tx, rx] = runtime::make_unbounded_channel<OpenResult>();
    results_tx_ = std::move(tx);
    results_rx_ = std::move(rx);
  }

  runtime::Task<> run();

 private:
  // The role follows from the configuration: spawn_host sets an access check, spawn_client leaves
  // it empty.
  bool host_role() const { return static_cast<bool>(cfg_.access_check); }
  std::uint64_t now() const { return cfg_.time.millis->now_ms(); }

  void emit(ForwardAccessEvent event);
  void send_later(DataMsg msg) { outgoing_.push_back(std::move(msg)); }
  // The special sequence number marks a close that belongs to no stream; the receiving side hands
  // it to on_refusal instead of a channel's stream.
  void refuse(std::uint32_t id, std::string reason) {
    send_later(wire::FwdClose{id, wire::kCloseImmediately, std::move(reason)});
  }
  void append_outputs(std::uint32_t id, std::vector<StreamOutput> outputs);
  void pass_channels(std::uint64_t now);
  std::optional<std::uint64_t> wake_time(std::uint64_t now) const;
  runtime::Task<bool> flush();
  void end_session();

  void take(Event event, std::vector<DataMsg>& msgs, std::vector<LocalConnection>& locals);
  void on_local(LocalConnection local, std::uint64_t now);
  void on_message(DataMsg msg, std::uint64_t now);
  void on_open(const wire::FwdOpen& open, std::uint64_t now);
  void on_open_result(OpenResult result, std::uint64_t now);
  ForwardChannel* answered(std::uint32_t id);
  void on_refusal(const wire::FwdClose& close);

  ForwardTaskConfig cfg_;
  // Ordered by id, which gives pass_channels its fixed order.
  std::map<std::uint32_t, ForwardChannel> channels_;
  std::uint32_t next_id_ = 1;
  // Host only: ids whose connect has not reported back. They count towards kMaxChannels together
  // with the open channels, so slow connects cannot exceed the limit.
  std::set<std::uint32_t> pending_opens_;
  // Host only: ids that got as far as the access check. They are not removed, so a repeated open
  // for a refused or finished channel does not connect a second time.
  std::unordered_set<std::uint32_t> seen_ids_;
  // Zero makes the first pass run the access check at once.
  std::uint64_t next_access_check_ = 0;
  runtime::Receiver<DataMsg> incoming_;
  runtime::Receiver<LocalConnection> control_;
  runtime::Sender<OpenResult> results_tx_;
  runtime::Receiver<OpenResult> results_rx_;
  std::vector<DataMsg> outgoing_;
  // Channels that ended during a pass, with the event to report. run() erases them afterwards,
  // because erasing inside pass_channels would break its loop over the map.
  std::vector<std::pair<std::uint32_t, ForwardAccessEvent>> finished_;
  // Shared with the pipes of every channel; a notification from one of them starts another round.
  std::shared_ptr<runtime::Notify> wake_;
  bool incoming_open_ = true;
  bool control_open_ = true;
  // Absent when no channel waits for a time; the deadline source is then switched off.
  std::optional<std::uint64_t> wake_at_;
};

void ChannelTask::emit(ForwardAccessEvent event) {
  std::visit(overloaded{[](const ForwardAccessEvent::Open&) {},
                        [](const ForwardAccessEvent::Refused& r) {
                          log::debug(kLogTarget, kRefusedLog, {{"id", r.id}, {"service", r.service}, {"reason", r.reason}});
                        },
                        [](const ForwardAccessEvent::Close& c) {
                          log::debug(kLogTarget, kClosedLog, {{"id", c.id}, {"reason", c.reason}});
                        }},
             event.value);
  // The event is moved only here, after the logging above has read it. The sink is optional.
  if (cfg_.events) cfg_.events(std::move(event));
}

void ChannelTask::append_outputs(std::uint32_t id, std::vector<StreamOutput> outputs) {
  for (auto& out : outputs) {
    std::visit(overloaded{[&](output::Data& d) { send_later(wire::FwdData{id, d.seq, std::move(d.data)}); },
                          [&](output::Ack& a) { send_later(wire::FwdAck{id, a.ack, std::move(a.sack), a.wnd}); },
                          [&](output::Close& c) { send_later(wire::FwdClose{id, c.seq, std::move(c.reason)}); }},
               out);
  }
}

// Steps 2 and 3 of a pass: the access re-check, then every channel in id order.
void ChannelTask::pass_channels(std::uint64_t now) {
  if (host_role() && now >= next_access_check_) {
    next_access_check_ = now + kAccessRecheckMs;
    if (const auto reason = cfg_.access_check()) {
      for (auto& [id, ch] : channels_) {
        // A channel that already has a local reason is closing and keeps that first reason.
        if (!ch.local_reason) abort_channel(ch, std::string(*reason), now);
      }
    }
  }
  for (auto& [id, ch] : channels_) {
    pump_channel(ch, now);
    if (!ch.confirmed) {
      // No answer came in time. Since no Open event was reported for this channel, it ends as
      // Refused rather than Close, and `continue` keeps its stream from sending anything more.
      if (now >= ch.opened_at + kOpenConfirmMs) {
        finished_.emplace_back(id, ForwardAccessEvent{ForwardAccessEvent::Refused{ch.service, std::string(kReasonLost), id}});
        continue;
      }
      // The open message may have been lost, so it is repeated until something answers. A host
      // that already has the channel replies to the repeat with an acknowledgement.
      if (now >= ch.last_open_sent + kOpenRepeatMs) {
        ch.last_open_sent = now;
        send_later(wire::FwdOpen{id, ch.service});
      }
    }
    // Collected before the checks for an end, so what the stream still has to send goes out even
    // in the pass that removes the channel.
    append_outputs(id, ch.stream.on_timer(now));
    std::optional<std::string> reason;
    // Loss and an overlong closing come first and win over a finished stream. For a finished one,
    // the reason given on this side wins over the one in the peer's close.
    if (ch.stream.lost() || (ch.closing && now >= ch.closing_since + kClosingLimitMs)) {
      reason = std::string(kReasonLost);
    } else if (ch.stream.finished()) {
      reason = ch.local_reason ? peer_reason(*ch.local_reason) : peer_reason(*ch.stream.close_received());
    }
    if (reason) finished_.emplace_back(id, ForwardAccessEvent{ForwardAccessEvent::Close{std::move(*reason), id}});
  }
}

std::optional<std::uint64_t> ChannelTask::wake_time(std::uint64_t now) const {
  std::optional<std::uint64_t> at;
  // Keeps the earliest time: 500 followed by 300 and 400 leaves 300.
  const auto consider = [&](std::uint64_t t) { at = at ? std::min(*at, t) : t; };
  for (const auto& [id, ch] : channels_) {
    if (const auto d = ch.stream.next_deadline(now)) consider(*d);
    // The confirm limit sets no wake-up of its own; pass_channels tests it on every pass, and the
    // repeats bring those about.
    if (!ch.confirmed) consider(ch.last_open_sent + kOpenRepeatMs);
    if (ch.closing) consider(ch.closing_since + kClosingLimitMs);
  }
  // Without channels there is nothing to cut off, so an idle host does not wake up just to check
  // access.
  if (host_role() && !channels_.empty()) consider(next_access_check_);
  return at;
}

runtime::Task<bool> ChannelTask::flush() {
  // Taking the batch out leaves outgoing_ empty and ready for the next round. When a send fails
  // the session is gone, and the rest of the batch is dropped with it.
  std::vector<DataMsg> batch = std::exchange(outgoing_, {});
  for (auto& msg : batch) {
    // The one wait on the session: a slow session throttles every channel.
    auto sending = cfg_.outgoing.send(std::move(msg));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return false;
  }
  co_return true;
}

void ChannelTask::end_session() {
  // The table is emptied before the first event goes out. Only events are emitted here; no closing
  // messages are queued for the peer.
  auto channels = std::exchange(channels_, {});
  for (auto& [id, ch] : channels) emit(ForwardAccessEvent{ForwardAccessEvent::Close{std::string(kReasonSession), id}});
}

// Messages and local connections are only collected, so that run() can handle them as one batch in
// order. An open result is handled at once and so comes before them. An empty item means that its
// queue has ended, and clears the flag that keeps the source enabled.
void ChannelTask::take(Event event, std::vector<DataMsg>& msgs, std::vector<LocalConnection>& locals) {
  std::visit(overloaded{[](Woken&) {},
                        [&](IncomingEv& e) {
                          if (e.msg) {
                            msgs.push_back(std::move(*e.msg));
                          } else {
                            incoming_open_ = false;
                          }
                        },
                        [&](ControlEv& e) {
                          if (e.item) {
                            locals.push_back(std::move(*e.item));
                          } else {
                            control_open_ = false;
                          }
                        },
                        [&](ResultEv& e) {
                          if (e.result) on_open_result(std::move(*e.result), now());
                        }},
             event);
}

// The order within a round matters: the pass fills outgoing_ and finished_, ended channels are
// removed and reported, and the flush sends everything before the task waits. New input is handled
// last, and its replies leave with the next round's flush.
runtime::Task<> ChannelTask::run() {
  runtime::Select<Event> sel;
  // What is ready is taken without a race; an idle task parks one waiter on
  // every source at once.
  const auto arm_on = [](auto& rx) {
    return [&rx](const std::shared_ptr<runtime::detail::Waiter>& w) { return rx.arm(w); };
  };
  const auto disarm_on = [](auto& rx) {
    return [&rx](const std::shared_ptr<runtime::detail::Waiter>& w) { rx.disarm(w); };
  };
  const std::size_t from_incoming = sel.add({.poll = [this]() -> std::optional<Event> {
                                               if (auto m = incoming_.try_receive()) return Event{IncomingEv{std::move(*m)}};
                                               // The end of the queue is reported as an event of
                                               // its own; otherwise a closed, empty queue would
                                               // look the same as one that has nothing yet.
                                               if (incoming_.drained()) return Event{IncomingEv{}};
                                               return std::nullopt;
                                             },
                                             .wait = [this]() -> runtime::Task<Event> {
                                               auto receiving = incoming_.receive();
                                               auto msg = co_await std::move(receiving);
                                               co_return Event{IncomingEv{std::move(msg)}};
                                             },
                                             .arm = arm_on(incoming_),
                                             .disarm = disarm_on(incoming_)});
  const std::size_t from_control = sel.add({.poll = [this]() -> std::optional<Event> {
                                              if (auto c = control_.try_receive()) return Event{ControlEv{std::move(*c)}};
                                              if (control_.drained()) return Event{ControlEv{}};
                                              return std::nullopt;
                                            },
                                            .wait = [this]() -> runtime::Task<Event> {
                                              auto receiving = control_.receive();
                                              auto item = co_await std::move(receiving);
                                              co_return Event{ControlEv{std::move(item)}};
                                            },
                                            .arm = arm_on(control_),
                                            .disarm = disarm_on(control_)});
  // No test for an end is needed here, since the task's own sender keeps this queue open.
  const std::size_t from_results = sel.add({.poll = [this]() -> std::optional<Event> {
                                              if (auto r = results_rx_.try_receive()) return Event{ResultEv{std::move(*r)}};
                                              return std::nullopt;
                                            },
                                            .wait = [this]() -> runtime::Task<Event> {
                                              auto receiving = results_rx_.receive();
                                              auto result = co_await std::move(receiving);
                                              co_return Event{ResultEv{std::move(result)}};
                                            },
                                            .arm = arm_on(results_rx_),
                                            .disarm = disarm_on(results_rx_)});
  sel.add({.poll = [this]() -> std::optional<Event> {
             if (wake_->try_take()) return Event{Woken{}};
             return std::nullopt;
           },
           .wait = [this]() -> runtime::Task<Event> {
             co_await wake_->notified();
             co_return Event{Woken{}};
           },
           .arm = arm_on(*wake_),
           .disarm = disarm_on(*wake_)});
  // The deadline's timer lives from arming to disarming.
  std::unique_ptr<runtime::ArmedTimer> deadline_timer;
  const std::size_t from_deadline = sel.add({.poll = [this]() -> std::optional<Event> {
                                               if (wake_at_ && *wake_at_ <= now()) return Event{Woken{}};
                                               return std::nullopt;
                                             },
                                             .wait = [this]() -> runtime::Task<Event> {
                                               const std::uint64_t t = now();
                                               const std::uint64_t at = wake_at_.value_or(t);
                                               // The times are unsigned, so a deadline already
                                               // passed must not be subtracted: at 100 with t 130
                                               // gives a wait of 0 instead of a huge one.
                                               co_await cfg_.time.clock->sleep_for(std::chrono::milliseconds(at > t ? at - t : 0));
                                               co_return Event{Woken{}};
                                             },
                                             .arm = [this, &deadline_timer](const std::shared_ptr<runtime::detail::Waiter>& w) {
                                               const std::uint64_t t = now();
                                               const std::uint64_t at = wake_at_.value_or(t);
                                               const auto due = cfg_.time.clock->now() + std::chrono::milliseconds(at > t ? at - t : 0);
                                               deadline_timer = cfg_.time.clock->wake_at(due, w, cfg_.executor);
                                               return false;
                                             },
                                             .disarm = [&deadline_timer](const std::shared_ptr<runtime::detail::Waiter>&) {
                                               deadline_timer.reset();
                                             }});
  (void)from_results;

  for (;;) {
    // One clock reading serves the whole pass and the wake-up time worked out from it.
    const std::uint64_t now = this->now();
    pass_channels(now);
    for (auto& [id, event] : std::exchange(finished_, {})) {
      // The messages of this channel are already in outgoing_ under its id, so removing it loses
      // none of them.
      channels_.erase(id);
      emit(std::move(event));
    }
    if (!co_await flush()) {
      end_session();
      co_return;
    }
    // Checked after the flush, so the last replies still go out. A host's control queue is closed
    // from the start, so it stops once the incoming queue ends; a client runs until both have
    // ended.
    if (!incoming_open_ && !control_open_) {
      end_session();
      co_return;
    }

    // If the flush took long, this time may already have passed; the deadline's poll then reports
    // ready at once.
    wake_at_ = wake_time(now);
    // An ended queue would be ready on every poll and keep the loop spinning, so its source is
    // switched off.
    sel.set_enabled(from_incoming, incoming_open_);
    sel.set_enabled(from_control, control_open_);
    sel.set_enabled(from_deadline, wake_at_.has_value());

    std::vector<DataMsg> msgs;
    std::vector<LocalConnection> locals;
    {
      auto waiting = sel.next();
      auto [source, event] = co_await std::move(waiting);
      (void)source;
      take(std::move(event), msgs, locals);
    }
    // What a lost race kept comes before anything still queued.
    const auto carried = [&] {
      // The wake-up and deadline sources are left out because their events carry no item that
      // could be lost or come out of order.
      for (std::size_t s : {from_incoming, from_control, from_results}) {
        if (sel.enabled(s) && sel.carried(s) != 0) return true;
      }
      return false;
    };
    // next() may also return other events meanwhile; take() sorts them all, and the loop goes on
    // until no item is held back.
    while (carried()) {
      auto waiting = sel.next();
      auto [source, event] = co_await std::move(waiting);
      (void)source;
      take(std::move(event), msgs, locals);
    }
    // Everything already queued is taken now, so one pass over the channels serves a whole batch
    // instead of a single message.
    if (incoming_open_) {
      while (auto m = incoming_.try_receive()) msgs.push_back(std::move(*m));
      if (incoming_.drained()) incoming_open_ = false;
    }
    if (control_open_) {
      while (auto c = control_.try_receive()) locals.push_back(std::move(*c));
      if (control_.drained()) control_open_ = false;
    }

    // The wait may have been long, so the time read at the top of the round is too old for the
    // handlers.
    const std::uint64_t later = this->now();
    for (auto& local : locals) on_local(std::move(local), later);
    for (auto& msg : msgs) on_message(std::move(msg), later);
  }
}

void ChannelTask::on_local(LocalConnection local, std::uint64_t now) {
  if (channels_.size() >= kMaxChannels) {
    // Id 0 stands in the event because the connection is turned away before it is given an id.
    emit(ForwardAccessEvent{ForwardAccessEvent::Refused{std::move(local.service), std::string(kReasonLimit), 0}});
    if (local.stream) {
      auto stream = local.stream;
      // The close runs on the stream's own executor, and the lambda's copy of the pointer is used
      // there after this method has returned.
      boost::asio::post(stream->executor(), [stream] { stream->close(); });
    }
    return;
  }
  const std::uint32_t id = next_id_;
  next_id_ = wire::next_forward_id(next_id_);
  send_later(wire::FwdOpen{id, local.service});
  ForwardChannel ch{.stream = ReliableStream::make(now, kForwardStream, false)};
  ch.service = std::move(local.service);
  ch.pipes = open_pipes(std::move(local.stream), wake_);
  // opened_at stays fixed and bounds the whole wait for an answer, while last_open_sent moves on
  // with each repeat.
  ch.opened_at = now;
  ch.last_open_sent = now;
  // The Open event waits until the peer's first stream message arrives in answered().
  ch.confirmed = false;
  channels_.insert_or_assign(id, std::move(ch));
}

void ChannelTask::on_open(const wire::FwdOpen& open, std::uint64_t now) {
  // Only the host accepts opens; a client ignores them.
  if (!host_role()) return;
  if (auto it = channels_.find(open.id); it != channels_.end()) {
    // The opener has not heard from us yet: the acknowledgement confirms it.
    it->second.stream.acknowledge_now(now);
    return;
  }
  // The connect is still running, and its result will answer the opener, so a repeat needs no
  // reply.
  if (pending_opens_.contains(open.id)) return;
  // The id was refused or has finished, or the set of remembered ids is full. The opener gets a
  // plain close, with no new connect and no event.
  if (seen_ids_.contains(open.id) || seen_ids_.size() >= kMaxSeenIds) {
    refuse(open.id, std::string(kReasonClosed));
    return;
  }
  // Remembered before the checks below, so an id refused there is answered with kReasonClosed when
  // its open is repeated.
  seen_ids_.insert(open.id);
  std::optional<std::string> reason;
  // Access is asked before the channel limit, so a denied opener is told the reason for the denial
  // even when the forward is full.
  if (const auto denied = cfg_.access_check()) {
    reason = std::string(*denied);
  } else if (pending_opens_.size() + channels_.size() >= kMaxChannels) {
    reason = std::string(kReasonLimit);
  }
  if (reason) {
    refuse(open.id, *reason);
    emit(ForwardAccessEvent{ForwardAccessEvent::Refused{open.service, std::move(*reason), open.id}});
    return;
  }
  // Entered before the open task starts, so that repeats arriving meanwhile are recognised.
  pending_opens_.insert(open.id);
  spawn_on_strand(cfg_.executor, open_task(cfg_.connect, open.service, open.id, results_tx_), "forward open");
}

void ChannelTask::on_open_result(OpenResult result, std::uint64_t now) {
  // The place is given back on success and on failure alike; on success the channel added below
  // takes it over.
  pending_opens_.erase(result.id);
  if (!result.outcome) {
    std::string reason = result.outcome.error();
    refuse(result.id, reason);
    emit(ForwardAccessEvent{ForwardAccessEvent::Refused{std::move(result.service), std::move(reason), result.id}});
    return;
  }
  ForwardChannel ch{.stream = ReliableStream::make(now, kForwardStream, true)};
  ch.service = result.service;
  ch.pipes = open_pipes(std::move(result.outcome).value(), wake_);
  ch.opened_at = now;
  ch.last_open_sent = now;
  // The host has nothing to wait for and reports Open right away. No success message is queued
  // here: the opener takes the first data, acknowledgement or ordinary close for this id as its
  // confirmation.
  ch.confirmed = true;
  channels_.insert_or_assign(result.id, std::move(ch));
  emit(ForwardAccessEvent{ForwardAccessEvent::Open{std::move(result.service), result.id}});
}

// The channel a stream message is for, confirmed by it; none for an unknown id.
ForwardChannel* ChannelTask::answered(std::uint32_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return nullptr;
  // Any stream message proves that the host has the channel. The flag makes sure Open is reported
  // once.
  if (!it->second.confirmed) {
    it->second.confirmed = true;
    emit(ForwardAccessEvent{ForwardAccessEvent::Open{it->second.service, id}});
  }
  return &it->second;
}

void ChannelTask::on_refusal(const wire::FwdClose& close) {
  auto it = channels_.find(close.id);
  // An immediate close only answers an open. A confirmed channel ignores it and ends through its
  // stream instead.
  if (it == channels_.end() || it->second.confirmed) return;
  // Copied because erasing the channel destroys its strings before the event is built.
  const std::string service = it->second.service;
  channels_.erase(it);
  emit(ForwardAccessEvent{ForwardAccessEvent::Refused{service, peer_reason(close.reason), close.id}});
}

void ChannelTask::on_message(DataMsg msg, std::uint64_t now) {
  std::visit(overloaded{[&](wire::FwdOpen& o) { on_open(o, now); },
                        [&](wire::FwdData& d) {
                          if (auto* ch = answered(d.id)) ch->stream.on_data(d.seq, segment::Data{std::move(d.data)}, now);
                        },
                        [&](wire::FwdAck& a) {
                          if (auto* ch = answered(a.id)) ch->stream.on_ack(a.ack, a.sack, a.wnd, now);
                        },
                        [&](wire::FwdClose& c) {
                          if (c.seq == wire::kCloseImmediately) {
                            on_refusal(c);
                          } else if (auto* ch = answered(c.id)) {
                            // The close goes through the stream with its own sequence number, like
                            // data, so it takes its place behind the bytes sent before it.
                            ch->stream.on_data(c.seq, segment::Close{std::move(c.reason)}, now);
                          } else {
                            // Our side finished and forgot the channel, and the ack of
                            // the peer's close was lost: without this answer the peer
                            // would resend it until it gives the channel up as lost.
                            send_later(wire::FwdAck{c.id, c.seq + 1, {}, 0});
                          }
                        },
                        [](auto&) {}},
             static_cast<wire::DataMsgVariant&>(msg));
}

}  // namespace

runtime::Task<> run_channel(ForwardTaskConfig config, runtime::Receiver<DataMsg> incoming,
                            runtime::Receiver<LocalConnection> control) {
  // The task lives in this coroutine's frame, and the arguments are taken by value because the
  // function that spawned it returns long before it ends.
  ChannelTask task(std::move(config), std::move(incoming), std::move(control));
  co_await task.run();
}

runtime::Task<> open_task(std::shared_ptr<const Connect> connect, std::string service, std::uint32_t id,
                          runtime::Sender<OpenResult> results) {
  // The service name is moved into the result only after the connect has finished, since the call
  // may still refer to it. The shared pointer keeps the connect function alive even if the host
  // task ends first.
  auto connecting = (*connect)(service);
  ConnectOutcome outcome = co_await std::move(connecting);
  OpenResult result{std::move(service), id, std::move(outcome)};
  // With the task gone the result, and the connection in it, is dropped.
  (void)results.try_send(std::move(result));
}

namespace {
// One strand for a forward's whole task family, the owner's own when it gives
// a strand (one more nested in it would add a hand-over to every wake-up).
// The task, its open tasks and the pipes of the sockets made on it (a
// target's socket takes its open task's executor) then hand over to each
// other in line on one thread, instead of a wake-up of another worker per
// hop, which over a round trip of several hops bounded the stream's window.
runtime::Executor serial_side(const runtime::Executor& ex) { return serial_executor(ex); }
}  // namespace

runtime::Sender<DataMsg> spawn_host(AccessCheck access_check, Connect connect, EventSink events, OutgoingSender outgoing,
                                    ForwardClock time, runtime::Executor ex) {
  auto [incoming_tx, incoming_rx] = runtime::make_channel<DataMsg>(kIncomingQueueMessages);
  // The host has no local connections: its control queue is closed from the start.
  auto [control_tx, control_rx] = runtime::make_channel<LocalConnection>(1);
  // Replacing the only sender closes the queue. When the caller then drops the returned sender,
  // both queues have ended and the host task stops.
  control_tx = runtime::Sender<LocalConnection>();
  const runtime::Executor side = serial_side(ex);
  ForwardTaskConfig config{.access_check = std::move(access_check),
                           .connect = std::make_shared<const Connect>(std::move(connect)),
                           .events = std::move(events),
                           .outgoing = std::move(outgoing),
                           .time = time,
                           .executor = side};
  spawn_on_strand(side, run_channel(std::move(config), std::move(incoming_rx), std::move(control_rx)), "forward host");
  return incoming_tx;
}

ClientSenders spawn_client(OutgoingSender outgoing, EventSink events, ForwardClock time, runtime::Executor ex) {
  auto [incoming_tx, incoming_rx] = runtime::make_channel<DataMsg>(kIncomingQueueMessages);
  auto [control_tx, control_rx] = runtime::make_channel<LocalConnection>(kClientControlQueue);
  const runtime::Executor side = serial_side(ex);
  // With no access check the task takes the client role, and it needs no connect function because
  // it ignores opens.
  ForwardTaskConfig config{.events = std::move(events), .outgoing = std::move(outgoing), .time = time, .executor = side};
  spawn_on_strand(side, run_channel(std::move(config), std::move(incoming_rx), std::move(control_rx)), "forward client");
  // The serial executor is handed back as well, so the caller can create its sockets on the one
  // the task runs on.
  return ClientSenders{std::move(incoming_tx), std::move(control_tx), side};
}

}  // namespace kestrune::core::forward
