/*
 * Runs the viewer's side of authentication until the host accepts or refuses. Below session
 * version 6 the password is sent as text; from 6 on it is proved through a PAKE exchange. Both
 * loops take one event at a time from next_event, either a host reply or the answer to an open
 * prompt. A host's request for a password can open a prompt, whose answer starts another attempt.
 * ViewerRun holds what carries over between events, such as the pending proof and the password
 * last typed. authenticate_client works without prompts and maps the result of the service's own
 * driver.
 */
#include "app/auth/authenticate.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/state/app_state.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/service/auth/viewer.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::auth {

namespace steps = core::service::auth;
namespace reply = core::service::auth::reply;
using core::connection::ConnectError;
using core::connection::Session;
using core::runtime::Task;
using core::service::wire::Message;
using core::service::wire::SecretKind;
using steps::AuthReply;

namespace {

std::string error_text(const ConnectError& e) { return core::connection::connect_error_text(e); }

bool holds(const std::vector<SecretKind>& kinds, SecretKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

SecretKind kind_by_shape(std::string_view password) {
  return looks_like_one_time_password(password) ? SecretKind::otp : SecretKind::permanent;
}

// A typed answer: what the host last said it takes, else its shape.
SecretKind kind_for_answer(const std::vector<SecretKind>& kinds, std::string_view answer) {
  // Equal flags mean the host takes both kinds or has named neither, as before its first
  // NeedSecret, and the shape decides. With {permanent} alone, an answer of one-time shape still
  // goes as permanent.
  const bool otp = holds(kinds, SecretKind::otp);
  const bool permanent = holds(kinds, SecretKind::permanent);
  if (otp == permanent) return kind_by_shape(answer);
  return otp ? SecretKind::otp : SecretKind::permanent;
}

// The prompt's answer; none when its channel closed without one.
struct PromptReply {
  // Two layers: the outer optional is empty when the channel closed, the inner one when the prompt
  // ended without a text. Both end the run as refused.
  std::optional<state::PromptAnswer> answer;
};
using Event = std::variant<AuthReply, PromptReply>;

Task<void> fill_reply(Session& session, std::optional<AuthReply>& out) {
  AuthReply got = co_await steps::recv_reply(session);
  out = std::move(got);
}

Task<void> fill_answer(core::runtime::OneshotReceiver<state::PromptAnswer>& rx, std::optional<PromptReply>& out) {
  auto got = co_await rx.receive();
  out = PromptReply{std::move(got)};
}

// Both branches write what they got before they end, so the race's loser
// loses nothing: a cancelled wait leaves its value queued.
Task<void> race(Session& session, core::runtime::OneshotReceiver<state::PromptAnswer>& rx,
                std::optional<AuthReply>& got, std::optional<PromptReply>& answered) {
  // Both slots can be filled when the two finish close together, and both can stay empty;
  // next_event handles each case.
  auto reply = fill_reply(session, got);
  auto answer = fill_answer(rx, answered);
  (void)co_await core::runtime::race(std::move(reply), std::move(answer));
}

// The last password offered as a proof and the kind it went as, kept so that retry_as_permanent
// can offer it once more.
struct Tried {
  std::string password;
  SecretKind kind = SecretKind::otp;
};

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One viewer authentication's working state; nothing outlives the call.
class ViewerRun {
 public:
  ViewerRun(Session& session, PromptApp app, std::string peer, platform::RandomSource& rng)
      : session_(session), app_(std::move(app)), peer_(std::move(peer)), rng_(rng) {}
  // Copying is barred because each copy's destructor would remove the same prompt entry.
  ViewerRun(const ViewerRun&) = delete;
  ViewerRun& operator=(const ViewerRun&) = delete;
  // An abandoned call takes its prompt along.
  ~ViewerRun() { close_prompt(); }

  // typed_ is set only after a typed password was sent and is cleared when the host asks again, so
  // Accepted carries the password typed last, or nothing when the caller's own was enough. A
  // failed send ends with an error text, a Closed reply with Refused.
  Task<Result<ViewerAuthOutcome, std::string>> text_path(std::string password) {
    auto sent = co_await send_auth(std::move(password));
    if (!sent) co_return err(error_text(sent.error()));
    for (;;) {
      Event event = co_await next_event();
      if (auto* answer = std::get_if<PromptReply>(&event)) {
        close_prompt();
        if (!answer->answer || !*answer->answer) co_return viewer_outcome::Refused{};
        std::string text = std::move(**answer->answer);
        auto again = co_await send_auth(text);
        if (!again) co_return err(error_text(again.error()));
        typed_ = std::move(text);
        continue;
      }
      AuthReply& got = std::get<AuthReply>(event);
      if (std::holds_alternative<reply::Ok>(got)) {
        close_prompt();
        co_return viewer_outcome::Accepted{typed_};
      }
      if (std::holds_alternative<reply::Denied>(got) || std::holds_alternative<reply::Closed>(got)) {
        close_prompt();
        co_return viewer_outcome::Refused{};
      }
      if (std::holds_alternative<reply::NeedPassword>(got)) {
        typed_.reset();
        open_prompt();
      }
      // NeedSecret, PakeReply and anything else mean nothing to an old host.
    }
  }

  Task<Result<ViewerAuthOutcome, std::string>> proof_path(std::string password, std::optional<std::string> link_id) {
    if (password.empty()) {
      // No proof is started, so pending_ and tried_ stay empty and a request from the host leads
      // straight to the prompt. An empty password takes this branch even with a link_id.
      auto sent = co_await steps::send_pake_skip(session_);
      if (!sent) co_return err(error_text(sent.error()));
    } else if (link_id) {
      // A link secret is offered once and never again.
      auto started = co_await start(SecretKind::link, *link_id, password);
      // tried_ stays empty here, which keeps retry_as_permanent from offering the link secret
      // again.
      if (!started) co_return err(std::move(started).error());
    } else {
      // The host has not listed its kinds yet, so the shape alone decides.
      const SecretKind kind = kind_by_shape(password);
      auto started = co_await start(kind, {}, password);
      if (!started) co_return err(std::move(started).error());
      tried_ = Tried{std::move(password), kind};
    }
    for (;;) {
      Event event = co_await next_event();
      if (auto* answer = std::get_if<PromptReply>(&event)) {
        close_prompt();
        if (!answer->answer || !*answer->answer) co_return viewer_outcome::Refused{};
        std::string text = std::move(**answer->answer);
        const SecretKind kind = kind_for_answer(kinds_, text);
        auto started = co_await start(kind, {}, text);
        if (!started) co_return err(std::move(started).error());
        tried_ = Tried{text, kind};
        typed_ = std::move(text);
        continue;
      }
      AuthReply& got = std::get<AuthReply>(event);
      if (std::holds_alternative<reply::Ok>(got)) {
        close_prompt();
        co_return viewer_outcome::Accepted{typed_};
      }
      if (std::holds_alternative<reply::Denied>(got) || std::holds_alternative<reply::Closed>(got)) {
        close_prompt();
        co_return viewer_outcome::Refused{};
      }
      if (auto* r = std::get_if<reply::PakeReply>(&got)) {
        // A reply with no proof pending, such as a second one for the same proof, is skipped.
        if (!pending_) continue;
        // The state is taken out before the wait, so each proof is finished at most once.
        auto state = std::move(*pending_);
        pending_.reset();
        auto verified = co_await steps::finish_pake(session_, std::move(state), r->yb, std::move(r->tag));
        if (!verified) co_return err(error_text(verified.error()));
        // After a verified reply the password is not offered again as permanent; a later request
        // opens the prompt. Acceptance still waits for the host's Ok.
        if (*verified) tried_.reset();
        continue;
      }
      // Stored before the retry below, which reads kinds_. NeedPassword leaves the earlier list in
      // place.
      if (auto* need = std::get_if<reply::NeedSecret>(&got)) kinds_ = std::move(need->kinds);
      if (std::holds_alternative<reply::NeedSecret>(got) || std::holds_alternative<reply::NeedPassword>(got)) {
        auto retried = co_await retry_as_permanent();
        if (!retried) co_return err(std::move(retried).error());
        // typed_ is kept, since a typed password may be the one now on offer again.
        if (*retried) continue;
        typed_.reset();
        open_prompt();
      }
      // Anything else is not part of the exchange.
    }
  }

 private:
  Task<Result<void, ConnectError>> send_auth(std::string password) {
    Message msg{Message::Auth{.password = std::move(password)}};
    auto sent = co_await core::service::send_message(session_, std::move(msg));
    co_return sent;
  }

  // Sends PakeStart; the new proof replaces a pending one.
  Task<Result<void, std::string>> start(SecretKind kind, std::string link, std::string secret) {
    auto started = co_await steps::start_pake(session_, kind, std::move(link), std::move(secret), rng_);
    if (!started) co_return err(error_text(started.error()));
    pending_.emplace(std::move(started).value());
    co_return Result<void, std::string>{};
  }

  // A permanent password can have the one-time shape: one more offer as the
  // permanent one when the host takes that kind. True when it was offered.
  Task<Result<bool, std::string>> retry_as_permanent() {
    // Emptying tried_ first limits this to one extra offer: a password refused as otp goes out as
    // permanent and is stored with that kind, so the next refusal fails the kind check and returns
    // false. Length is counted in Unicode scalars, not bytes.
    auto last = std::exchange(tried_, std::nullopt);
    if (!last || last->kind != SecretKind::otp || !holds(kinds_, SecretKind::permanent) ||
        core::text::scalar_count(last->password) < steps::kPermanentMinLength)
      co_return false;
    auto started = co_await start(SecretKind::permanent, {}, last->password);
    if (!started) co_return err(std::move(started).error());
    tried_ = Tried{std::move(last->password), SecretKind::permanent};
    co_return true;
  }

  // The host's next message or, with a prompt open, whichever of it and the
  // answer comes first; the answer first when both are there.
  Task<Event> next_event() {
    if (prompt_) {
      if (auto ready = prompt_->answer.try_receive()) co_return Event{PromptReply{std::optional<state::PromptAnswer>(std::in_place, std::move(*ready))}};
    }
    // A message held back earlier came before anything still to be read, so it is handed out
    // first.
    if (held_) {
      AuthReply got = std::move(*held_);
      held_.reset();
      co_return Event{std::move(got)};
    }
    if (!prompt_) {
      AuthReply got = co_await steps::recv_reply(session_);
      co_return Event{std::move(got)};
    }
    std::optional<AuthReply> got;
    std::optional<PromptReply> answered;
    co_await race(session_, prompt_->answer, got, answered);
    // The host's branch may have ended the race just as an answer came, so the channel is checked
    // once more.
    if (!answered) {
      if (auto ready = prompt_->answer.try_receive()) answered = PromptReply{std::optional<state::PromptAnswer>(std::in_place, std::move(*ready))};
    }
    if (answered) {
      // got may be empty, which leaves held_ empty; otherwise a later call returns the message.
      held_ = std::move(got);
      co_return Event{std::move(*answered)};
    }
    // With neither value the race ended without a message; reporting Closed makes both loops end
    // as refused.
    if (!got) co_return Event{AuthReply{reply::Closed{}}};
    co_return Event{std::move(*got)};
  }

  void open_prompt() {
    // At most one prompt is open: the former one's entry is removed before the new one is made.
    close_prompt();
    prompt_.emplace(emit_auth_prompt(app_, peer_));
  }

  // Drops the receiving end and removes the entry this call made.
  void close_prompt() {
    if (!prompt_) return;
    // The id is copied first because reset destroys the object that holds it.
    const std::uint64_t id = prompt_->id;
    prompt_.reset();
    forget_prompt(*app_.state, id);
  }

  Session& session_;
  PromptApp app_;
  std::string peer_;
  platform::RandomSource& rng_;
  std::optional<Tried> tried_;
  std::optional<std::string> typed_;
  std::vector<SecretKind> kinds_;
  // Set from a started proof until its reply is taken.
  std::optional<core::v6::cpace::InitiatorState> pending_;
  std::optional<OpenPrompt> prompt_;
  // A host message that came together with the prompt's answer.
  std::optional<AuthReply> held_;
};

}  // namespace

bool looks_like_one_time_password(std::string_view text) { return steps::has_one_time_shape(text); }

Task<Result<ViewerAuthOutcome, std::string>> authenticate_viewer(Session& session, PromptApp app, std::string peer,
                                                                 std::string password,
                                                                 std::optional<std::string> link_id,
                                                                 platform::RandomSource& rng) {
  ViewerRun run(session, std::move(app), std::move(peer), rng);
  const std::uint8_t version = co_await session.version();
  // The run is a local of this coroutine, so dropping the coroutine at a wait destroys it and
  // closes its prompt.
  if (version < 6) {
    auto outcome = co_await run.text_path(std::move(password));
    co_return outcome;
  }
  auto outcome = co_await run.proof_path(std::move(password), std::move(link_id));
  co_return outcome;
}

Task<Result<ClientAuthOutcome, std::string>> authenticate_client(Session& session, std::string password,
                                                                 platform::RandomSource& rng) {
  // The service's own driver is this exchange without prompts or links.
  auto outcome = co_await steps::authenticate(session, std::move(password), std::nullopt, rng);
  if (!outcome) co_return err(std::move(outcome).error());
  // Denied, like a value not named here, ends at the final return as Refused.
  switch (outcome.value()) {
    case steps::AuthOutcome::Accepted:
      co_return ClientAuthOutcome::Accepted;
    case steps::AuthOutcome::PasswordRequired:
      co_return ClientAuthOutcome::PasswordNeeded;
    case steps::AuthOutcome::Denied:
      break;
  }
  co_return ClientAuthOutcome::Refused;
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::auth
