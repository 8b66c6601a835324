/*
 * Starts, replaces and stops the background link task through a single handle slot in the Account
 * state. Starting and stopping both swap the slot inside the state access and abort the old task
 * only after it, so two callers cannot take the same handle.
 */
#include "app/account/link_task.hpp"

#include <optional>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/link.hpp"
#include "app/host/session_tasks.hpp"

namespace kestrune::app::account {

void start_link(const shell::AppHandle& app) {
  std::shared_ptr<link::LinkSettings> settings;
  if (app.states) settings = app.states->try_get<link::LinkSettings>();
  const auto ex = settings && settings->runtime ? core::runtime::executor(*settings->runtime) : core::runtime::executor();
  // The new task is spawned before the old one is aborted, so both can exist for a moment.
  host::TaskHandle task = host::TaskHandle::spawn(ex, link::run(app), "account link");
  TaskHandle handle([task] { task.abort(); });
  std::optional<TaskHandle> old =
      state(app).with([&](Account::Fields& f) { return std::exchange(f.link_task, std::optional<TaskHandle>(handle)); });
  if (old) old->abort();
}

void stop_link(const shell::AppHandle& app) {
  std::optional<TaskHandle> old = state(app).with([](Account::Fields& f) { return std::exchange(f.link_task, std::nullopt); });
  if (old) old->abort();
  set_link_online(app, LinkState::Offline);
}

void install_link(const shell::AppHandle& app) {
  Account& account = state(app);
  // Starts from the current hooks so that the others survive the write back.
  Hooks hooks = account.hooks();
  hooks.start_link = [](const shell::AppHandle& a) { start_link(a); };
  account.set_hooks(std::move(hooks));
}

}  // namespace kestrune::app::account
