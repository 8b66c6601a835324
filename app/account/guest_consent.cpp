/*
 * Brings the link in line with the consent already stored in the account, then sends that consent
 * to the server.
 */
#include "app/account/guest_consent.hpp"

#include "app/account/account.hpp"
#include "app/account/guest_agent.hpp"
#include "app/account/link_task.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::account::guest_agent {

namespace log = core::log;

core::runtime::Task<void> apply_consent(shell::AppHandle app) {
  Account& account = state(app);
  // 1, 2.
  if (account.allow_agent()) {
    // Allowing twice must not start a second link beside the first.
    const bool running = account.with([](Account::Fields& f) { return f.link_task.has_value(); });
    if (!running) start_link(app);
  } else {
    stop_link(app);
  }
  // 3.
  auto pushed = co_await push_guest_settings(app);
  // Logged only: link::run pushes the settings again before each guest connection.
  if (!pushed) log::info(kTarget, kCannotSendGuestConsentLog, {{"error", pushed.error().detail}});
}

}  // namespace kestrune::app::account::guest_agent
