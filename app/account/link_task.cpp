#include "app/account/link_task.hpp"

#include <optional>
#include <utility>

#include "app/account/account.hpp"

namespace kestrune::app::account {

void start_link(const shell::AppHandle& app) {
  // The link task itself comes with the link; until then only the old handle goes.
  std::optional<TaskHandle> old = state(app).with([](Account::Fields& f) { return std::exchange(f.link_task, std::nullopt); });
  if (old) old->abort();
}

void stop_link(const shell::AppHandle& app) {
  std::optional<TaskHandle> old = state(app).with([](Account::Fields& f) { return std::exchange(f.link_task, std::nullopt); });
  if (old) old->abort();
  set_link_online(app, LinkState::Offline);
}

}  // namespace kestrune::app::account
