/*
 * Sorts a viewer's opening payload into a small variant and runs the responder half of the secret
 * proof. recv_message and wait_first_message each take one payload and pass it through
 * classify_payload and classify_first. accept_peer takes a PakeStart found that way, answers it,
 * waits for the confirmation and rekeys the session only once the tag matches. Nothing is
 * remembered between calls, so the caller carries the message from one step to the next.
 */
#include "kestrune-core/service/auth/host.hpp"

#include <algorithm>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/service/send.hpp"

namespace kestrune::core::service::auth {

namespace asio = boost::asio;
namespace cpace = v6::cpace;
using wire::Message;

namespace {

FirstMessage classify_first(Message msg) {
  return std::visit(overloaded{
                        [](Message::Auth& m) -> FirstMessage { return first::Auth{std::move(m.password)}; },
                        [](Message::PakeStart& m) -> FirstMessage {
                          first::PakeStart s{.kind = m.kind, .link = std::move(m.link)};
                          // The peer decides how long ya is while s.ya has a fixed size, so this
                          // check must precede the copy, which could otherwise run past the end.
                          if (m.ya.size() != s.ya.size()) return first::Other{};
                          std::copy(m.ya.begin(), m.ya.end(), s.ya.begin());
                          return s;
                        },
                        [](Message::PakeSkip&) -> FirstMessage { return first::PakeSkip{}; },
                        // The peer ends the session: as if its queue had closed.
                        [](Message::Bye&) -> FirstMessage { return first::Closed{}; },
                        [](auto&) -> FirstMessage { return first::Other{}; },
                    },
                    msg.value);
}

// A received payload (or none for a closed queue) as the first message.
FirstMessage classify_payload(const std::optional<Bytes>& payload) {
  if (!payload) return first::Closed{};
  auto msg = Message::decode(*payload);
  if (!msg) return first::Closed{};
  return classify_first(std::move(msg).value());
}

// Wipes the proof's secret when the call ends, however it ends.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() { crypto::wipe(bytes); }
};

}  // namespace

asio::awaitable<FirstMessage> recv_message(Session& session) {
  auto payload = co_await session.recv();
  FirstMessage got = classify_payload(payload);
  co_return got;
}

asio::awaitable<FirstWait> wait_first_message(Session& session, runtime::Clock& clock, runtime::MonoTime deadline) {
  // Races the plain payload: a race over a variant result would flatten its alternatives.
  auto payload = co_await runtime::with_deadline(clock, deadline, session.recv());
  FirstWait out;
  // An empty outer optional means the deadline passed; an empty inner one means the queue closed
  // and goes on to classify_payload.
  if (!payload) {
    out.timed_out = true;
    co_return out;
  }
  FirstMessage got = classify_payload(*payload);
  // Other and Closed leave both fields unset: the caller sees timed_out false and no message.
  if (!std::holds_alternative<first::Other>(got) && !std::holds_alternative<first::Closed>(got))
    out.message = std::move(got);
  co_return out;
}

asio::awaitable<Result<void, ConnectError>> send_need_password(Session& session) {
  Message msg{Message::NeedPassword{}};
  auto sent = co_await send_message(session, std::move(msg));
  co_return sent;
}

asio::awaitable<Result<void, ConnectError>> send_need_secret(Session& session, std::vector<SecretKind> kinds) {
  Message msg{Message::NeedSecret{.kinds = std::move(kinds)}};
  auto sent = co_await send_message(session, std::move(msg));
  co_return sent;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<PakeOutcome> accept_peer(Session& session, first::PakeStart start, std::optional<Bytes> secret,
                                         runtime::Clock& clock, platform::RandomSource& rng) {
  const auto sid = co_await session.channel_binding();
  if (!sid) co_return PakeOutcome::Rejected;

  // Checked again beside the tag comparison: a run over random bytes takes the same steps up to
  // there but can never end in Verified.
  const bool have_secret = secret.has_value();
  Bytes prs;
  if (have_secret) {
    prs = std::move(*secret);
  } else {
    prs.resize(kRandomSecretBytes);
    rng.fill(prs);
  }
  // Declared after prs and so destroyed before it: the reference is still valid when the wipe
  // runs, on early returns as well as when the frame is destroyed during a wait.
  WipeOnExit wipe_prs{prs};
  const cpace::Context ctx{.prs = prs, .ci = cpace::channel_id(start.kind, start.link),
                           .sid = Bytes(sid->begin(), sid->end())};
  auto responded = cpace::respond(ctx, start.ya, rng);
  if (!responded) co_return PakeOutcome::Rejected;
  const cpace::ResponderResult& values = responded.value();

  Message::PakeReply reply{.yb = Bytes(values.share.begin(), values.share.end()),
                           .tag = Bytes(values.tag.begin(), values.tag.end())};
  Message reply_msg{std::move(reply)};
  auto sent = co_await send_message(session, std::move(reply_msg));
  if (!sent) co_return PakeOutcome::Aborted;

  // One fixed deadline for the whole wait.
  const runtime::MonoTime deadline = clock.now() + kPakeConfirmTimeout;
  for (;;) {
    // A Ping after 10 s leaves 5 of the 15, since the deadline is not moved. Time running out
    // gives Rejected, a closed queue Aborted.
    auto got = co_await runtime::with_deadline(clock, deadline, session.recv());
    if (!got) co_return PakeOutcome::Rejected;
    if (!*got) co_return PakeOutcome::Aborted;
    auto msg = Message::decode(**got);
    if (!msg) co_return PakeOutcome::Rejected;
    if (msg->is<Message::Ping>()) continue;
    const auto* confirm = std::get_if<Message::PakeConfirm>(&msg->value);
    if (!confirm || !have_secret || !cpace::tags_equal(values.expected_initiator_tag, confirm->tag))
      co_return PakeOutcome::Rejected;
    Bytes isk(values.isk.begin(), values.isk.end());
    // Awaited before Verified is returned, so the caller does not act on that outcome while the
    // switch is still under way.
    co_await session.rekey(std::move(isk));
    co_return PakeOutcome::Verified;
  }
}
#pragma GCC diagnostic pop

}  // namespace kestrune::core::service::auth
