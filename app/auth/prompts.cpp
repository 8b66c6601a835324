/*
 * Links each password prompt shown to the user with the code waiting for its answer.
 * emit_auth_prompt files a oneshot sender under a new number and returns the receiver;
 * submit_password, also reachable as a command, takes the sender out by that number and sends,
 * while forget_prompt drops it unanswered.
 */
#include "app/auth/prompts.hpp"

#include "app/commands/dispatcher.hpp"
#include "app/commands/records.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::auth {

OpenPrompt emit_auth_prompt(const PromptApp& app, std::string_view peer) {
  const std::uint64_t id = app.state->prompt_counter->fetch_add(1);
  auto [tx, rx] = core::runtime::make_oneshot<state::PromptAnswer>();
  // A sender already under this id is dropped, which closes its channel.
  app.state->pending_prompts->with([&](state::PromptSenders& prompts) { prompts.insert_or_assign(id, std::move(tx)); });
  // Emitted after the sender is filed, so even an immediate answer finds it.
  if (app.emit) app.emit(kAuthPromptEvent, commands::json::to_text(commands::AuthPromptEvent{id, std::string(peer)}));
  return OpenPrompt{id, std::move(rx)};
}

void forget_prompt(state::AppState& state, std::uint64_t id) {
  state.pending_prompts->with([&](state::PromptSenders& prompts) { prompts.erase(id); });
}

void submit_password(state::AppState& state, std::uint64_t req, state::PromptAnswer password) {
  state.pending_prompts->with([&](state::PromptSenders& prompts) {
    auto it = prompts.find(req);
    if (it == prompts.end()) return;
    // Taken out before sending, so a prompt is answered at most once and a second answer under the
    // same number does nothing.
    auto tx = std::move(it->second);
    prompts.erase(it);
    // A receiver that has gone away is no one's concern.
    tx.send(std::move(password));
  });
}

void register_commands(commands::Registry& registry) {
  using namespace commands;
  registry.set<rows::submit_password>(
      [](std::shared_ptr<state::AppState> st, std::uint64_t req,
         std::optional<std::string> password) -> core::runtime::Task<Answer<rows::submit_password>> {
        submit_password(*st, req, std::move(password));
        co_return Reply::null();
      });
}

}  // namespace kestrune::app::auth
