/*
 * Waits on the user's answer, a deadline and the peer's session at once and turns whichever
 * decides into one TurnResult. one_turn gives the three sources to a Select, then checks the
 * answer and the clock again, so that an answer beats a passed deadline and both beat a peer
 * message. settle maps the result to a grant, a refusal or another turn. The deadline is a point
 * in time, so passing the same one to a further turn does not extend the wait.
 */
#include "app/auth/approval_wait.hpp"

#include <optional>
#include <utility>

#include "app/auth/approval_sources.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/hop.hpp"
#include "kestrune-core/runtime/select.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::session_links {

namespace {

namespace asio = boost::asio;
namespace host_auth = core::service::auth;

using auth::sources::AnswerGot;
using auth::sources::from_peer;
using auth::sources::next_answer;
using auth::sources::PeerGot;
struct DeadlineGot {};

asio::awaitable<DeadlineGot> at(core::runtime::Clock& clock, core::runtime::MonoTime t) {
  co_await clock.sleep_until(t);
  co_return DeadlineGot{};
}

asio::awaitable<TurnResult> one_turn(core::runtime::OneshotReceiver<state::ApprovalAnswer>& answer,
                                     core::runtime::Clock& clock, core::runtime::MonoTime deadline,
                                     core::connection::Session& session) {
  using Ev = std::variant<AnswerGot, DeadlineGot, PeerGot>;
  core::runtime::Select<Ev> sel;
  // Sources are numbered in the order added: 0 answer, 1 deadline, 2 peer; the indexes below rely
  // on it. This poll reports only a real value, while a closed channel comes through wait as an
  // empty answer.
  sel.add({.poll = [&]() -> std::optional<Ev> {
             if (auto a = answer.try_receive()) return Ev{AnswerGot{std::move(a)}};
             return std::nullopt;
           },
           .wait = [&]() -> asio::awaitable<Ev> {
             auto a = co_await next_answer(answer);
             co_return Ev{std::move(a)};
           }});
  sel.add({.poll = [&]() -> std::optional<Ev> {
             if (clock.now() >= deadline) return Ev{DeadlineGot{}};
             return std::nullopt;
           },
           .wait = [&]() -> asio::awaitable<Ev> {
             co_await at(clock, deadline);
             co_return Ev{DeadlineGot{}};
           }});
  sel.add({.poll = nullptr, .wait = [&]() -> asio::awaitable<Ev> {
             auto p = co_await from_peer(session);
             co_return Ev{std::move(p)};
           }});
  auto first = co_await sel.next();
  Ev r = std::move(first.second);
  if (first.first != 0 && sel.carried(0) > 0) {
    // The answer came in the same pass: it wins.
    sel.set_enabled(1, false);
    sel.set_enabled(2, false);
    // With the other two sources disabled, this yields the answer already carried.
    auto kept = co_await sel.next();
    r = std::move(kept.second);
  }
  // Ready together: the answer wins, then the deadline.
  if (auto* a = std::get_if<AnswerGot>(&r)) {
    if (!a->answer) co_return turn::AnswerClosed{};
    co_return turn::Answer{*a->answer};
  }
  // An answer may have arrived after the select ended; the deadline or peer message in r is then
  // dropped.
  if (auto late = answer.try_receive()) co_return turn::Answer{*late};
  if (clock.now() >= deadline) co_return turn::DeadlinePassed{};
  // A DeadlineGot has left through the clock check above, so r holds the peer's message here; that
  // rests on sleep_until not finishing early.
  auto& got = std::get<PeerGot>(r);
  if (std::holds_alternative<host_auth::first::Closed>(got.message)) co_return turn::Unreadable{};
  co_return turn::PeerMessage{std::move(got.message)};
}

}  // namespace

asio::awaitable<TurnResult> wait_for_answer(core::runtime::OneshotReceiver<state::ApprovalAnswer>& answer,
                                            core::runtime::Clock& clock, core::runtime::MonoTime deadline,
                                            core::connection::Session& session) {
  auto turn = one_turn(answer, clock, deadline, session);
  TurnResult r = co_await core::runtime::on_own_strand(std::move(turn));
  co_return r;
}

std::optional<state::ApprovalAnswer> settle(const TurnResult& result) {
  return std::visit(overloaded{[](const turn::Answer& a) -> std::optional<state::ApprovalAnswer> {
                                 // {false, true} becomes {false, false}, so view-only does not
                                 // stand without a grant.
                                 return state::ApprovalAnswer{a.flags.allow, a.flags.allow && a.flags.view_only};
                               },
                               [](const turn::PeerMessage&) -> std::optional<state::ApprovalAnswer> {
                                 return std::nullopt;
                               },
                               [](const auto&) -> std::optional<state::ApprovalAnswer> {
                                 // A closed channel, a passed deadline and an unreadable session
                                 // all refuse. An alternative added to TurnResult lands here too
                                 // unless it gets its own lambda.
                                 return state::ApprovalAnswer{false, false};
                               }},
                    result);
}

}  // namespace kestrune::app::session_links
