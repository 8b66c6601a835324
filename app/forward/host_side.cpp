#include "app/forward/host_side.hpp"

#include "app/account/account.hpp"
#include "app/host/session_registry.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/state_manager.hpp"

namespace kestrune::app::forward {

std::optional<std::string_view> session_may_forward(const shell::AppHandle& app, const host::SessionRegistry& registry,
                                                    std::uint64_t sid) {
  const std::optional<std::string_view> rights = registry.with([&](const auto& entries) -> std::optional<std::string_view> {
    auto it = entries.find(sid);
    if (it == entries.end()) return kReasonSession;
    if (it->second.view_only || it->second.game_mode) return kReasonRefused;
    return std::nullopt;
  });
  if (rights) return rights;
  if (!app.states || !app.states->try_get<account::Account>()) return kReasonRefused;
  account::Account& acc = account::state(app);
  if (acc.is_guest() && !acc.session()) return kReasonRefused;
  // user_id() is none for an empty id too.
  if (!acc.user_id()) return kReasonRefused;
  return std::nullopt;
}

}  // namespace kestrune::app::forward
