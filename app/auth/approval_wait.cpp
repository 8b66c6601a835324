#include "app/auth/approval_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>

#include "common/overloaded.hpp"
#include "kestrune-core/runtime/deadline.hpp"

namespace kestrune::app::session_links {

namespace {

namespace asio = boost::asio;
namespace host_auth = core::service::auth;

struct AnswerGot {
  std::optional<state::ApprovalAnswer> answer;
};
struct DeadlineGot {};
struct PeerGot {
  host_auth::FirstMessage message;
};

asio::awaitable<AnswerGot> next_answer(core::runtime::OneshotReceiver<state::ApprovalAnswer>& rx) {
  auto a = co_await rx.receive();
  co_return AnswerGot{std::move(a)};
}
asio::awaitable<DeadlineGot> at(core::runtime::Clock& clock, core::runtime::MonoTime t) {
  co_await clock.sleep_until(t);
  co_return DeadlineGot{};
}
asio::awaitable<PeerGot> from_peer(core::connection::Session& session) {
  auto m = co_await host_auth::recv_message(session);
  co_return PeerGot{std::move(m)};
}

asio::awaitable<TurnResult> one_turn(core::runtime::OneshotReceiver<state::ApprovalAnswer>& answer,
                                     core::runtime::Clock& clock, core::runtime::MonoTime deadline,
                                     core::connection::Session& session) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (next_answer(answer) || at(clock, deadline) || from_peer(session));
  // Ready together: the answer wins, then the deadline.
  if (auto* a = std::get_if<AnswerGot>(&r)) {
    if (!a->answer) co_return turn::AnswerClosed{};
    co_return turn::Answer{*a->answer};
  }
  if (auto late = answer.try_receive()) co_return turn::Answer{*late};
  if (clock.now() >= deadline) co_return turn::DeadlinePassed{};
  auto& got = std::get<PeerGot>(r);
  if (std::holds_alternative<host_auth::first::Closed>(got.message)) co_return turn::Unreadable{};
  co_return turn::PeerMessage{std::move(got.message)};
}

}  // namespace

asio::awaitable<TurnResult> wait_for_answer(core::runtime::OneshotReceiver<state::ApprovalAnswer>& answer,
                                            core::runtime::Clock& clock, core::runtime::MonoTime deadline,
                                            core::connection::Session& session) {
  TurnResult r = co_await core::runtime::detail::on_own_strand(one_turn(answer, clock, deadline, session));
  co_return r;
}

std::optional<state::ApprovalAnswer> settle(const TurnResult& result) {
  return std::visit(overloaded{[](const turn::Answer& a) -> std::optional<state::ApprovalAnswer> {
                                 return state::ApprovalAnswer{a.flags.allow, a.flags.allow && a.flags.view_only};
                               },
                               [](const turn::PeerMessage&) -> std::optional<state::ApprovalAnswer> {
                                 return std::nullopt;
                               },
                               [](const auto&) -> std::optional<state::ApprovalAnswer> {
                                 return state::ApprovalAnswer{false, false};
                               }},
                    result);
}

}  // namespace kestrune::app::session_links
