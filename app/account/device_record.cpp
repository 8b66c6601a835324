/*
 * Brings the server's record of this device into the local state. Under the account lock it adopts
 * the id, takes over permissions that were turned off elsewhere and keeps the record; after the
 * lock is released it updates the name, sends the events and may ask for a new registration. The
 * server can turn a permission off here but not on. Where it shows one as on that is off locally,
 * the local value is sent again.
 */
#include "app/account/account.hpp"
#include "app/account/device_name.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account {

namespace log = core::log;
namespace json = core::json;

inline constexpr std::string_view kAgentOffLog = "account: AI agent control was turned off from another session";
inline constexpr std::string_view kShellOffLog = "account: AI agent commands were turned off from another session";
inline constexpr std::string_view kNameSaveLog = "account: cannot save the device name";
inline constexpr std::string_view kNameFromAccountLog = "account: the device name comes from the account";

void Account::apply_device_record(const shell::AppHandle& app, const json::Value& record,
                                  std::optional<std::uint64_t> consent_as_of) {
  // 1, 2.
  if (!record.is_object()) return;
  // A missing or non-boolean member reads as false. A current record without "allow_agent"
  // therefore turns the agent permission off here.
  auto is_true = [&](std::string_view key) {
    const json::Value* v = record.find(key);
    return v && v->if_bool() && *v->if_bool();
  };
  const bool sa = is_true("allow_agent");
  const bool ss = is_true("allow_shell");
  const Hooks h = hooks();
  // 3.
  bool push = false;
  {
    std::scoped_lock lock(mu_);
    Fields& f = fields_;
    const bool la = f.file.allow_agent;
    const bool ls = f.file.allow_shell;
    if (const json::Value* id = record.find("id"); id && id->is_string()) {
      // Saving only when the id differs spares a write for each refresh that brings the same one.
      if (!f.file.device_id || *f.file.device_id != *id->if_string()) {
        f.file.device_id = *id->if_string();
        save(f);
      }
    }
    // A record older than this device's last consent change says nothing of it:
    // that change is on its way to the server. Nor does one that may hold this
    // device's own older value, put there by a registration sent before it.
    const bool consent_current = !consent_as_of || (*consent_as_of == f.consent_changes && !f.consent_behind);
    // Worked out before the flags below change. Server on and local off gives true, so the local
    // value is pushed; server off and local on gives false, and the local flag is cleared instead.
    push = consent_current && ((sa && !la) || (ss && !ls));
    if (consent_current && !sa && la) {
      log::info(kTarget, kAgentOffLog);
      f.file.allow_agent = false;
      if (h.clear_badge_hold) h.clear_badge_hold();
      if (h.stop_all_commands) h.stop_all_commands();
      save(f);
    }
    if (consent_current && !ss && ls) {
      log::info(kTarget, kShellOffLog);
      f.file.allow_shell = false;
      if (h.stop_all_commands) h.stop_all_commands();
      save(f);
    }
    // The record is kept even when its permissions were ignored, so its flags can differ from
    // those in f.file.
    f.device = record;
  }
  // 4.
  if (const json::Value* name = record.find("name"); name && name->is_string()) {
    const std::string trimmed(core::text::trim(*name->if_string()));
    // The comparison uses the name in effect, not the setting alone. If the machine's own name
    // already matches, the setting is not filled in and no event is sent. This part runs outside
    // mu_, as device_name takes the settings lock.
    if (!trimmed.empty() && trimmed != device_name(app)) {
      if (auto st = app.states ? app.states->try_get<state::AppState>() : nullptr) {
        auto copy = st->settings->with([&](core::config::Config& c) {
          c.device_name = trimmed;
          return c.clone();
        });
        if (auto saved = copy.save(core::config::config_file_path(app.env)); !saved.ok())
          log::warn(kTarget, kNameSaveLog, {{"error", saved.error()}});
      }
      log::info(kTarget, kNameFromAccountLog, {{"name", trimmed}});
      emit(app, kDeviceNameEvent, json::Value(trimmed));
    }
  }
  // 5.
  emit_status(app);
  // 6.
  if (push && session() && h.register_device) h.register_device(app, true);
}

}  // namespace kestrune::app::account
