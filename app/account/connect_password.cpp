/*
 * Checks the default connect password, stores it in the settings, and can seed it from an
 * environment variable at the caller's request. Seeding reads the variable, stops if a password is
 * already configured, then runs the length check and hands the trimmed result to the setter. The
 * setter itself does not check length, so a caller that needs the minimum has to run the check
 * first.
 */
#include "app/account/connect_password.hpp"

#include "app/account/account.hpp"
#include "app/i18n/tr.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account {

namespace log = core::log;

Result<std::string, std::string> check_default_password(std::string_view text) {
  std::string trimmed(core::text::trim(text));
  if (trimmed.empty()) return trimmed;
  // The length is counted in Unicode scalars, so four two-byte letters (8 bytes) count as 4 and
  // are refused. Text that is not valid UTF-8 is measured in bytes.
  const std::size_t scalars = core::text::is_valid_utf8(trimmed) ? core::text::scalar_count(trimmed) : trimmed.size();
  if (scalars < kMinDefaultPassword) return kestrune::err(i18n::tr_owned("err.defaultPwShort"));
  return trimmed;
}

Result<void, std::string> set_connect_password(const shell::AppHandle& app, std::string text) {
  auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (!st) return {};
  // The value changes in memory first and a clone is written afterwards, outside the callback. If
  // the save fails, the new password stays in effect in memory.
  auto copy = st->settings->with([&](core::config::Config& c) {
    c.connect_password = std::move(text);
    return c.clone();
  });
  if (auto saved = copy.save(core::config::config_file_path(app.env)); !saved.ok()) return kestrune::err(saved.error().message());
  return {};
}

void guest_password_from_env(const shell::AppHandle& app) {
  auto value = app.env(kGuestPasswordEnv);
  if (!value || !core::text::is_valid_utf8(*value)) return;
  auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  std::string configured =
      st ? st->settings->with([](const core::config::Config& c) { return c.connect_password; }) : std::string();
  // A configured password wins over the environment. Blank values stop here too, because the check
  // below accepts empty text and would pass it on to the setter.
  if (core::text::trim(*value).empty() || !core::text::trim(configured).empty()) return;
  auto checked = check_default_password(*value);
  if (!checked) {
    log::warn(kTarget, std::string(kGuestPasswordShortPrefix) + std::string(kGuestPasswordEnv) +
                           std::string(kGuestPasswordShortSuffix));
    return;
  }
  if (auto set = set_connect_password(app, std::move(checked).value()); set) {
    log::info(kTarget, kGuestPasswordSetLog);
  } else {
    log::warn(kTarget, kGuestPasswordSaveLog, {{"error", set.error()}});
  }
}

}  // namespace kestrune::app::account
