#include "app/session_links/approval.hpp"

#include <utility>
#include <variant>

#include "app/auth/approval_wait.hpp"
#include "app/auth/await_approval.hpp"
#include "app/host/session_event.hpp"
#include "app/session_links/store.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/connection/session.hpp"

namespace kestrune::app::session_links {

namespace {

std::shared_ptr<state::AppState> app_state(const shell::AppHandle& app) {
  return app.states ? app.states->try_get<state::AppState>() : nullptr;
}

}  // namespace

LinkClaimGuard::~LinkClaimGuard() {
  // The approval table's lock is released before the store's is taken.
  drop_request();
  close_window();
  finish(false);
}

void LinkClaimGuard::finish(bool spent) {
  if (std::exchange(finished_, true)) return;
  session_links::finish(app_, id_, spent);
}

boost::asio::awaitable<std::optional<state::ApprovalAnswer>> await_link_approval(const shell::AppHandle& app,
                                                                                 core::connection::Session& session,
                                                                                 std::string peer_label,
                                                                                 std::string link_id,
                                                                                 core::runtime::Clock& clock) {
  LinkClaimGuard guard(app, link_id);
  const auto st = app_state(app);
  if (!st || !st->pending_approvals || !st->approval_counter) co_return std::nullopt;

  const std::uint64_t id = st->approval_counter->fetch_add(1);
  auto [tx, rx] = core::runtime::make_oneshot<state::ApprovalAnswer>();
  st->pending_approvals->with([&](state::ApprovalSenders& table) { table.insert_or_assign(id, std::move(tx)); });
  guard.set_request(id);
  host::emit_session_event(host::app_emitter(app),
                           host::SessionEvent{std::string(auth::kRequestKind), peer_label, 0, std::string(kLinkDetail)});
  // No cap on open windows here; a window that fails to open leaves the
  // timer and the peer to end the wait.
  if (auto window = auth::open_approval_window(app, id, peer_label, kLinkWindowMode)) guard.set_window(std::move(*window));

  const auto deadline = clock.now() + kAnswerDeadline;
  std::optional<state::ApprovalAnswer> answer;
  for (;;) {
    TurnResult turn = co_await wait_for_answer(rx, clock, deadline, session);
    // The peer's messages are dropped; the deadline stays where it was.
    if (std::holds_alternative<turn::PeerMessage>(turn)) continue;
    if (auto* a = std::get_if<turn::Answer>(&turn)) {
      answer = state::ApprovalAnswer{a->flags.allow, a->flags.allow && a->flags.view_only};
    }
    break;
  }
  guard.drop_request();
  // Any answer, allow or deny, spends the link.
  guard.finish(answer.has_value());
  guard.close_window();
  co_return answer;
}

}  // namespace kestrune::app::session_links
