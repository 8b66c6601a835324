/*
 * Ends an approval request by removing its table entry and closing its window, each guarded by a
 * flag so that repeated calls, the destructor's included, do nothing more.
 */
#include "app/auth/approval_request.hpp"

#include <utility>

#include "app/state/app_state.hpp"
#include "app/state/pending_approvals.hpp"

namespace kestrune::app::auth {

void ApprovalRequest::drop_entry() {
  // Without an id the flag stays unset, so a call made before set_id does not use up the one that
  // counts.
  if (!id_ || std::exchange(entry_dropped_, true)) return;
  const auto st = app_.states ? app_.states->try_get<state::AppState>() : nullptr;
  if (!st || !st->pending_approvals) return;
  // The sender goes after the lock is released.
  std::optional<core::runtime::OneshotSender<state::ApprovalAnswer>> sender;
  st->pending_approvals->with([&](state::ApprovalSenders& table) {
    auto it = table.find(*id_);
    if (it == table.end()) return;
    sender.emplace(std::move(it->second));
    table.erase(it);
  });
}

void ApprovalRequest::close_window() {
  if (std::exchange(window_closed_, true)) return;
  if (id_) dismiss_approval_window(app_, *id_);
  if (auto window = std::exchange(window_, std::nullopt)) close_approval_window(app_, *window);
}

}  // namespace kestrune::app::auth
