/*
 * Decides whether a waiting peer is let in. await_approval refuses at the window limit; otherwise
 * it files a oneshot sender under a new number, announces the request, opens a window and hands
 * the receiver to wait_for_user on its own strand. There a Select races the user's answer, the two
 * deadlines and the peer's messages. Password attempts go to on_plain_password or verify_password,
 * and a right one admits the peer without the user. A default ApprovalOutcome means denied.
 */
#include "app/auth/await_approval.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "app/auth/approval.hpp"
#include "app/auth/approval_request.hpp"
#include "app/auth/approval_sources.hpp"
#include "app/auth/session_password.hpp"
#include "app/auth/throttle.hpp"
#include "app/auth/verify.hpp"
#include "app/host/session_event.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "app/state/pending_approvals.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/hop.hpp"
#include "kestrune-core/runtime/select.hpp"
#include "kestrune-core/service/auth/host.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::auth {

namespace {

namespace asio = boost::asio;
namespace host_auth = core::service::auth;
using core::service::wire::SecretKind;

using sources::AnswerGot;
using sources::next_answer;
using sources::PeerGot;
struct IdleFired {};
struct AbsoluteFired {};

// Takes the time by value, so a wait already started still wakes at the old time after idle has
// moved; wait_for_user checks the clock again for that reason.
asio::awaitable<IdleFired> idle_at(core::runtime::Clock& clock, core::runtime::MonoTime t) {
  co_await clock.sleep_until(t);
  co_return IdleFired{};
}
asio::awaitable<AbsoluteFired> absolute_at(core::runtime::Clock& clock, core::runtime::MonoTime t) {
  co_await clock.sleep_until(t);
  co_return AbsoluteFired{};
}

// Mostly borrowed: peer views await_approval's peer_label and answer refers to its receiver, so
// that frame must stay alive until wait_for_user is done.
struct Wait {
  std::string_view peer;
  std::vector<std::string> permanent;  // the permanent candidates
  core::connection::Session& session;
  const shell::AppHandle& app;
  core::runtime::Clock& clock;
  core::runtime::OneshotReceiver<state::ApprovalAnswer>& answer;
};

std::vector<SecretKind> kinds_for(const Wait& w) {
  std::vector<SecretKind> kinds{SecretKind::otp};
  if (!w.permanent.empty()) kinds.push_back(SecretKind::permanent);
  return kinds;
}

// The plain password of an old viewer. None: keep waiting.
std::optional<ApprovalOutcome> on_plain_password(const Wait& w, const std::string& text) {
  if (!permanent_password_off()) {
    bool match = false;
    // Every candidate is compared, so the time taken tells nothing.
    for (const auto& p : w.permanent) match = passwords_equal(text, p) || match;
    if (match) return ApprovalOutcome{true, false};
  }
  // Tried after the permanent candidates because a match here spends the one-time password, which
  // a permanent match leaves in place.
  if (session_password::consume(w.app, text)) return ApprovalOutcome{true, false};
  // An empty text is not counted as a failure, but the peer is still asked again.
  if (text.empty()) return std::nullopt;
  // The failure is counted for the peer and globally before a lock-out returns, so the attempt
  // that locks the peer also counts towards replacing the one-time password.
  const bool locked = throttle_record_failure(w.peer);
  if (!w.permanent.empty()) host::note_permanent_password_failure(w.app);
  if (throttle_global_failure()) session_password::refresh(w.app);
  if (locked) return ApprovalOutcome{};
  return std::nullopt;
}

using Source = std::variant<AnswerGot, IdleFired, AbsoluteFired, PeerGot>;
// Numbered in the order of the sel.add calls below, since next, carried and set_enabled work with
// these indices; a source added or moved there must change here too.
enum : std::size_t { kAnswerSource, kIdleSource, kAbsoluteSource, kPeerSource };

asio::awaitable<ApprovalOutcome> wait_for_user(Wait w) {
  const auto absolute = w.clock.now() + kApprovalAbsoluteTimeout;
  auto idle = w.clock.now() + kApprovalIdleTimeout;
  // What a losing source already took is kept for the next pass.
  core::runtime::Select<Source> sel;
  sel.add({.poll = [&]() -> std::optional<Source> {
             if (auto a = w.answer.try_receive()) return Source{AnswerGot{std::move(a)}};
             return std::nullopt;
           },
           .wait = [&]() -> asio::awaitable<Source> {
             auto a = co_await next_answer(w.answer);
             co_return Source{std::move(a)};
           }});
  // idle is captured by reference, so each poll and each new wait use the deadline as the latest
  // attempt left it.
  sel.add({.poll = [&]() -> std::optional<Source> {
             if (w.clock.now() >= idle) return Source{IdleFired{}};
             return std::nullopt;
           },
           .wait = [&]() -> asio::awaitable<Source> {
             auto f = co_await idle_at(w.clock, idle);
             co_return Source{f};
           }});
  sel.add({.poll = [&]() -> std::optional<Source> {
             if (w.clock.now() >= absolute) return Source{AbsoluteFired{}};
             return std::nullopt;
           },
           .wait = [&]() -> asio::awaitable<Source> {
             auto f = co_await absolute_at(w.clock, absolute);
             co_return Source{f};
           }});
  sel.add({.poll = nullptr, .wait = [&]() -> asio::awaitable<Source> {
             auto p = co_await sources::from_peer(w.session);
             co_return Source{std::move(p)};
           }});
  for (;;) {
    auto next = co_await sel.next();
    Source r = std::move(next.second);
    // Another source won while an answer was already taken. With the others switched off, next can
    // only hand out that answer, which replaces r. The replaced event is not needed, because an
    // AnswerGot ends the wait whether or not it holds a value.
    if (next.first != kAnswerSource && sel.carried(kAnswerSource) > 0) {
      // The answer came in the same pass: it is looked at first.
      for (std::size_t i : {kIdleSource, kAbsoluteSource, kPeerSource}) sel.set_enabled(i, false);
      auto kept = co_await sel.next();
      r = std::move(kept.second);
      for (std::size_t i : {kIdleSource, kAbsoluteSource, kPeerSource}) sel.set_enabled(i, true);
    }
    // Several ready at once: the answer, then the idle timer, the absolute
    // timer and the peer, in that order.
    std::optional<state::ApprovalAnswer> answer;
    if (auto* a = std::get_if<AnswerGot>(&r)) {
      if (!a->answer) co_return ApprovalOutcome{};
      answer = a->answer;
    } else {
      // A timer or the peer woke the loop; one more look lets an answer that has arrived since go
      // before a deadline passed at the same moment.
      answer = w.answer.try_receive();
    }
    // A denial drops the view-only flag, keeping view_only true only together with allowed.
    if (answer) co_return ApprovalOutcome{answer->allow, answer->allow && answer->view_only};
    const auto now = w.clock.now();
    // The clock decides, not the timer that fired. An attempt at 50 s moves idle from 60 to 110 s,
    // so a wake-up left from 60 s matches neither test and the loop goes on. Another at 100 s
    // moves idle to 160 s, but the absolute limit still ends the wait at 120 s.
    if (now >= idle) {
      core::log::debug(kAuthLogTarget, kIdleTimeoutLog, {{"peer", std::string(w.peer)}});
      co_return ApprovalOutcome{};
    }
    if (now >= absolute) {
      core::log::warn(kAuthLogTarget, kAbsoluteTimeoutLog, {{"peer", std::string(w.peer)}});
      co_return ApprovalOutcome{};
    }
    auto* got = std::get_if<PeerGot>(&r);
    if (!got) continue;
    if (auto* plain = std::get_if<host_auth::first::Auth>(&got->message)) {
      idle = w.clock.now() + kApprovalIdleTimeout;
      if (auto done = on_plain_password(w, plain->password)) co_return *done;
      auto sent = co_await host_auth::send_need_password(w.session);
      (void)sent;
    } else if (auto* start = std::get_if<host_auth::first::PakeStart>(&got->message)) {
      idle = w.clock.now() + kApprovalIdleTimeout;
      // Copied first, because start is moved into verify_password and the kind is needed again to
      // note a wrong password.
      const SecretKind kind = start->kind;
      const std::string first_permanent = w.permanent.empty() ? std::string() : w.permanent.front();
      const bool proved = co_await verify_password(w.session, w.app, std::move(*start), first_permanent, w.clock);
      if (proved) co_return ApprovalOutcome{true, false};
      if (note_wrong_password(w.app, w.peer, kind)) co_return ApprovalOutcome{};
      auto kinds = kinds_for(w);
      auto sent = co_await host_auth::send_need_secret(w.session, std::move(kinds));
      (void)sent;
    } else if (std::holds_alternative<host_auth::first::Closed>(got->message)) {
      co_return ApprovalOutcome{};
    }
    // PakeSkip and anything else: ignored, the idle timer untouched.
  }
}

}  // namespace

asio::awaitable<ApprovalOutcome> await_approval(std::string peer_label, std::vector<std::string> candidates,
                                                std::string otp, core::connection::Session& session,
                                                const shell::AppHandle& app, core::runtime::Clock& clock) {
  if (open_approval_windows().load() >= kApprovalWindowLimit) {
    core::log::warn(kAuthLogTarget, kPopupCapLog, {{"peer", peer_label}, {"limit", kApprovalWindowLimit}});
    co_return ApprovalOutcome{};
  }
  const auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (!st) co_return ApprovalOutcome{};
  // From here on the entry and the window go with this frame, also when the
  // task is dropped in the middle of the wait.
  ApprovalRequest request(app);
  const std::uint64_t id = st->approval_counter->fetch_add(1);
  auto [tx, rx] = core::runtime::make_oneshot<state::ApprovalAnswer>();
  // Filed before the event and the window go out, so that an answer given at once finds its
  // sender.
  st->pending_approvals->with([&](state::ApprovalSenders& table) { table.insert_or_assign(id, std::move(tx)); });
  request.set_id(id);
  host::emit_session_event(host::app_emitter(app),
                           host::SessionEvent{std::string(kRequestKind), peer_label, 0, std::string(kWaitState)});
  // Without a window the wait still runs: the peer may prove a password, or a deadline denies it.
  if (auto window = open_approval_window(app, id, peer_label, kWaitState)) request.set_window(std::move(*window));

  std::vector<std::string> permanent;
  for (auto& c : candidates) {
    // The one-time password is left out because session_password::consume checks it and replaces
    // it on a match. Candidates "a1b2", "" and "desk" with otp "a1b2" leave only "desk".
    if (!c.empty() && c != otp) permanent.push_back(std::move(c));
  }
  // The four sources race on one strand, so none is lost to another.
  Wait wait{peer_label, std::move(permanent), session, app, clock, rx};
  auto waiting = wait_for_user(std::move(wait));
  ApprovalOutcome outcome = co_await core::runtime::on_own_strand(std::move(waiting));
  request.end();
  co_return outcome;
}

}  // namespace kestrune::app::auth
