#include "app/commands/connect_command.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/account/account.hpp"
#include "app/host/online_hooks.hpp"
#include "app/i18n/tr.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/connect_lan.hpp"
#include "app/viewer/connect_target.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::commands {

namespace {

using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Answer<rows::connect>> test_connect(shell::AppHandle app, StatePtr st, std::string target) {
  // A guest without a session is told so even while offline.
  if (app.states) {
    if (auto account = app.states->try_get<account::Account>()) {
      if (auto refused = account->refuse_guest_connect(); !refused) co_return kestrune::err(std::move(refused).error());
    }
  }
  auto node = st->node->get();
  if (!node) co_return kestrune::err(i18n::tr_owned(kConnectOnlineKey));
  // The beacon is the discovery only where it can also be looked up.
  auto discovery = std::dynamic_pointer_cast<viewer::LanDiscovery>(st->discovery->get());
  auto [relay, mode] = st->settings->with([](const core::config::Config& c) { return std::pair(c.relay, c.network_mode); });

  auto connected = co_await viewer::connect_to_target(std::move(target), std::move(relay), std::move(discovery), app,
                                                      std::move(node), mode);
  if (!connected) co_return kestrune::err(std::move(connected).error());
  auto reached = std::move(connected).value();
  // Said before the session goes, so the host frees its admission place now
  // rather than when its wait for a first message runs out.
  auto bye = core::service::send_message(reached.session,
                                         core::service::wire::Message{core::service::wire::Message::Bye{}});
  (void)co_await std::move(bye);

  core::json::Value::Object answer;
  answer.push_back({"transport", reached.relayed ? "relay" : "direct"});
  answer.push_back({"peer", std::move(reached.display)});
  co_return Reply{core::json::Value(std::move(answer)).to_text()};
}

#pragma GCC diagnostic pop

}  // namespace

void register_connect_command(Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::connect>([app](AppHandle, StatePtr st, std::string target) {
    return test_connect(app, std::move(st), std::move(target));
  });
}

}  // namespace kestrune::app::commands
