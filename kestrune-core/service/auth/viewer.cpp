/*
 * Proves a password to the host from the viewer's side and reduces the host's replies to one
 * outcome. authenticate reads the session's version, lets send_first open the exchange, then
 * loops: recv_reply classifies one payload and on_reply either ends the exchange or asks for the
 * next. An Attempt in authenticate's frame carries the kind in use, the unfinished proof and the
 * used-up retry between those steps. start_pake must come before finish_pake, which consumes its
 * state. Accepted comes only from the host's Ok, not from a proof that checked out here.
 */
#include "kestrune-core/service/auth/viewer.hpp"

#include <algorithm>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/service/password.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::service::auth {

namespace asio = boost::asio;
namespace cpace = v6::cpace;
using wire::Message;

namespace {

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

AuthReply classify_reply(Message msg) {
  return std::visit(overloaded{
                        [](Message::Ok&) -> AuthReply { return reply::Ok{}; },
                        [](Message::Denied&) -> AuthReply { return reply::Denied{}; },
                        [](Message::NeedPassword&) -> AuthReply { return reply::NeedPassword{}; },
                        [](Message::NeedSecret& m) -> AuthReply { return reply::NeedSecret{std::move(m.kinds)}; },
                        [](Message::PakeReply& m) -> AuthReply {
                          reply::PakeReply r;
                          // The copy's target has a fixed size, so another length must be turned
                          // away first. As Other it is skipped by on_reply, and the pending proof
                          // stays in place.
                          if (m.yb.size() != r.yb.size()) return reply::Other{};
                          std::copy(m.yb.begin(), m.yb.end(), r.yb.begin());
                          r.tag = std::move(m.tag);
                          return r;
                        },
                        [](auto&) -> AuthReply { return reply::Other{}; },
                    },
                    msg.value);
}

}  // namespace

// The result is hex text, 64 characters for the 32-byte digest, and pake_secret uses the bytes of
// that text rather than the raw digest.
std::string link_secret_digest(std::string_view secret) { return to_hex(crypto::sha256(text_bytes(secret))); }

bool has_one_time_shape(std::string_view password) {
  // Normalised first, so the check sees the same text that pake_secret uses for the otp kind.
  const std::string norm = normalize_password(password);
  // Every alphabet character is one ASCII byte, so bytes count as characters here.
  return norm.size() == kOneTimeLength &&
         std::all_of(norm.begin(), norm.end(), [](char c) { return kOneTimeAlphabet.find(c) != std::string_view::npos; });
}

// Both ends must feed the proof identical bytes, so the form depends on the kind. Only otp is
// normalised; a permanent password keeps its exact bytes, so one typed text can give different
// secrets for the two kinds.
Bytes pake_secret(SecretKind kind, std::string_view password) {
  switch (kind) {
    case SecretKind::otp:
      return text_bytes(normalize_password(password));
    case SecretKind::permanent:
      return text_bytes(password);
    case SecretKind::link:
      return text_bytes(link_secret_digest(password));
  }
  // Reached only by a kind without a case above, which is used as typed.
  return text_bytes(password);
}

// Hands the state back only once PakeStart has been sent. The caller must keep it until the
// PakeReply arrives and then give it to finish_pake.
asio::awaitable<Result<cpace::InitiatorState, ConnectError>> start_pake(Session& session, SecretKind kind,
                                                                          std::string link, std::string password,
                                                                          platform::RandomSource& rng) {
  const auto sid = co_await session.channel_binding();
  if (!sid) co_return err(ConnectError{connection::connect_error::DirectFailed{}});
  // The link is read here, before it is moved into the message below; in the other order
  // channel_id would work on a moved-from string.
  const cpace::Context ctx{.prs = pake_secret(kind, password), .ci = cpace::channel_id(kind, link),
                           .sid = Bytes(sid->begin(), sid->end())};
  cpace::InitiatorState state = cpace::start(ctx, rng);
  Message::PakeStart start{.kind = kind, .link = std::move(link), .ya = Bytes(state.share.begin(), state.share.end())};
  Message msg{std::move(start)};
  auto sent = co_await send_message(session, std::move(msg));
  if (!sent) co_return err(std::move(sent).error());
  co_return state;
}

// True means the host's tag checked out and the confirmation went out with the key switch; false
// means the check failed and the host was told. An error means that sending failed.
asio::awaitable<Result<bool, ConnectError>> finish_pake(Session& session, cpace::InitiatorState state,
                                                        cpace::Share yb, Bytes tag) {
  auto result = cpace::finish(std::move(state), yb, tag);
  if (!result) {
    // Tells the host at once that its proof did not check out; no switch.
    Message empty{Message::PakeConfirm{}};
    auto sent = co_await send_message(session, std::move(empty));
    if (!sent) co_return err(std::move(sent).error());
    co_return false;
  }
  Bytes confirm = Message::encode(Message{Message::PakeConfirm{.tag = Bytes(result->tag.begin(), result->tag.end())}});
  Bytes isk(result->isk.begin(), result->isk.end());
  // The confirmation and the new key are handed over in one call; a send followed by a separate
  // rekey would leave a suspension point between the two.
  auto sent = co_await session.send_and_rekey(std::move(confirm), std::move(isk));
  if (!sent) co_return err(std::move(sent).error());
  co_return true;
}

asio::awaitable<Result<void, ConnectError>> send_pake_skip(Session& session) {
  Message msg{Message::PakeSkip{}};
  auto sent = co_await send_message(session, std::move(msg));
  co_return sent;
}

asio::awaitable<AuthReply> recv_reply(Session& session) {
  auto payload = co_await session.recv();
  // on_reply takes Closed as Denied, which is what ends authenticate's loop when the session goes
  // away.
  if (!payload) co_return reply::Closed{};
  auto msg = Message::decode(*payload);
  // Data that is not a message is skipped like any message out of place.
  if (!msg) co_return reply::Other{};
  AuthReply got = classify_reply(std::move(msg).value());
  co_return got;
}

namespace {

// What one call remembers between messages.
struct Attempt {
  std::optional<SecretKind> kind;  // of the last PakeStart
  // Holds a value from a sent PakeStart until its PakeReply is taken up; while it is empty, a
  // PakeReply is ignored.
  std::optional<cpace::InitiatorState> pending;
  bool retried = false;
};

// Borrows password, link and attempt across its suspensions; authenticate owns all three and
// awaits at once, so they outlive the call. Version 5 gets a plain Auth and no proof, version 6
// goes on to the checks below.
asio::awaitable<Result<void, ConnectError>> send_first(Session& session, std::uint8_t version,
                                                       const std::string& password,
                                                       const std::optional<std::string>& link, Attempt& attempt,
                                                       platform::RandomSource& rng) {
  // Old hosts compare the password themselves, as typed.
  if (version < 6) {
    Message msg{Message::Auth{.password = password}};
    auto sent = co_await send_message(session, std::move(msg));
    co_return sent;
  }
  // An empty password skips the proof even when a link is given. attempt.kind stays unset, so a
  // NeedSecret that follows ends in PasswordRequired instead of a retry.
  if (password.empty()) {
    auto sent = co_await send_pake_skip(session);
    co_return sent;
  }
  SecretKind kind = SecretKind::permanent;
  std::string link_text;
  // A link settles the kind whatever the password looks like; the one-time shape is tested only
  // without one.
  if (link) {
    kind = SecretKind::link;
    link_text = *link;
  } else if (has_one_time_shape(password)) {
    kind = SecretKind::otp;
  }
  auto started = co_await start_pake(session, kind, std::move(link_text), password, rng);
  if (!started) co_return err(std::move(started).error());
  attempt.kind = kind;
  attempt.pending.emplace(std::move(started).value());
  co_return Result<void, ConnectError>{};
}

// One received reply: an outcome ends the exchange, nothing means read on.
asio::awaitable<Result<std::optional<AuthOutcome>, ConnectError>> on_reply(Session& session, std::uint8_t version,
                                                                           const std::string& password,
                                                                           AuthReply got, Attempt& attempt,
                                                                           platform::RandomSource& rng) {
  using Step = Result<std::optional<AuthOutcome>, ConnectError>;
  if (std::holds_alternative<reply::Ok>(got)) co_return Step(AuthOutcome::Accepted);
  if (std::holds_alternative<reply::Denied>(got) || std::holds_alternative<reply::Closed>(got))
    co_return Step(AuthOutcome::Denied);
  if (std::holds_alternative<reply::NeedPassword>(got)) co_return Step(AuthOutcome::PasswordRequired);
  if (auto* need = std::get_if<reply::NeedSecret>(&got)) {
    // Example: an otp try is answered by NeedSecret listing permanent. If the password has at
    // least kPermanentMinLength scalars, a permanent proof starts and reading goes on; a second
    // NeedSecret then finds retried set and gives PasswordRequired.
    const bool offers_permanent =
        std::find(need->kinds.begin(), need->kinds.end(), SecretKind::permanent) != need->kinds.end();
    // One-time and permanent passwords can look alike: one second try as the permanent one.
    if (version < 6 || attempt.retried || attempt.kind != SecretKind::otp || !offers_permanent ||
        text::scalar_count(password) < kPermanentMinLength)
      co_return Step(AuthOutcome::PasswordRequired);
    attempt.retried = true;
    auto started = co_await start_pake(session, SecretKind::permanent, std::string(), password, rng);
    if (!started) co_return err(std::move(started).error());
    attempt.kind = SecretKind::permanent;
    // Replaces a state still left from the otp try, so the next PakeReply is checked against the
    // permanent one.
    attempt.pending.emplace(std::move(started).value());
    co_return Step(std::nullopt);
  }
  if (auto* r = std::get_if<reply::PakeReply>(&got)) {
    // Without a proof under way (or after it) a reply is ignored.
    if (!attempt.pending) co_return Step(std::nullopt);
    cpace::InitiatorState state = std::move(*attempt.pending);
    // Moving out of the optional's value does not empty it. Without the reset a second PakeReply
    // would pass the check above and run on a moved-from state.
    attempt.pending.reset();
    // The bool inside is not looked at: after a failed proof the host has already been told, and
    // its verdict is read by the next round.
    auto finished = co_await finish_pake(session, std::move(state), r->yb, std::move(r->tag));
    if (!finished) co_return err(std::move(finished).error());
  }
  // Anything else is not part of the exchange; the host's verdict follows.
  co_return Step(std::nullopt);
}

}  // namespace

asio::awaitable<Result<AuthOutcome, std::string>> authenticate(Session& session, std::string password,
                                                               std::optional<std::string> link,
                                                               platform::RandomSource& rng) {
  const std::uint8_t version = co_await session.version();
  Attempt attempt;
  auto sent = co_await send_first(session, version, password, link, attempt, rng);
  if (!sent) co_return err(connection::connect_error_text(sent.error()));
  for (;;) {
    AuthReply got = co_await recv_reply(session);
    // An error ends the call as text, a set optional is the final outcome, and an empty one means
    // another reply must be read.
    auto step = co_await on_reply(session, version, password, std::move(got), attempt, rng);
    if (!step) co_return err(connection::connect_error_text(step.error()));
    if (*step) co_return **step;
  }
}

}  // namespace kestrune::core::service::auth
