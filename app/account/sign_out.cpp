/*
 * Signs the device out locally: deletes the stored peer passwords, turns off the guest agent,
 * empties the session fields and saves them, then stops what ran on that session through the
 * hooks. The steps that read the old session come before the locked block that clears it, and the
 * status is emitted after that block has saved. A hook that is not set is skipped.
 */
#include "app/account/sign_out.hpp"

#include "app/account/account.hpp"
#include "app/account/user.hpp"
#include "app/host_keys/device_key_cache.hpp"
#include "app/peer_passwords/store.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::account {

namespace log = core::log;

void session_ended(const shell::AppHandle& app) {
  log::info(kTarget, kSessionEndedLog);
  sign_out_local(app);
}

void sign_out_local(const shell::AppHandle& app) {
  Account& account = state(app);
  const Hooks hooks = account.hooks();
  // 1.
  host_keys::forget();
  // 2.
  if (account.vault_key()) {
    std::scoped_lock lock(peer_passwords::store_lock());
    std::error_code ec;
    const auto file = peer_passwords::store_path(app.env);
    // remove returns false without an error when the file is already gone, so the warning is
    // logged for a real failure, and the sign-out goes on either way.
    if (std::filesystem::exists(file, ec) && !std::filesystem::remove(file, ec) && ec)
      log::warn(kPeerPasswordsTarget, kPeerPasswordsDeleteLog, {{"error", ec}});
  }
  // 3.
  if (account.allow_agent() && hooks.turn_off_guest_agent) {
    if (auto credentials = guest_agent::guest_credentials(app)) hooks.turn_off_guest_agent(app, std::move(*credentials));
  }
  // 4 to 7 under the lock.
  const bool links_remained = account.with([&](Account::Fields& f) {
    // Moving from an optional leaves it engaged, so the reset below is what empties the field.
    std::optional<TaskHandle> link = std::move(f.link_task);
    f.link_task.reset();
    if (link) link->abort();
    f.file.token.reset();
    f.file.user.reset();
    f.file.device_id.reset();
    f.file.relay.reset();
    f.file.vault_key.reset();
    f.file.allow_agent = false;
    f.file.allow_shell = false;
    f.file.guest = false;
    const bool remained = hooks.clear_session_links ? hooks.clear_session_links() : false;
    if (remained) emit(app, kSessionLinksEvent);
    if (hooks.clear_badge_hold) hooks.clear_badge_hold();
    if (hooks.stop_all_commands) hooks.stop_all_commands();
    f.device.reset();
    f.last_device_record.reset();
    f.guest_agent.reset();
    f.link = LinkState::Offline;
    account.save(f);
    return remained;
  });
  (void)links_remained;
  // 8.
  if (hooks.clear_tunnels) hooks.clear_tunnels();
  if (hooks.clear_forwards) hooks.clear_forwards();
  // 9.
  emit_status(app);
  // 10.
  if (hooks.go_offline) hooks.go_offline(app);
}

}  // namespace kestrune::app::account
