#pragma once
// The viewer's password prompt: an "auth-prompt" event to every window with a
// fresh number, and the page's answer back through PendingPrompts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/pending_prompts.hpp"
#include "kestrune-core/runtime/oneshot.hpp"

namespace kestrune::app::commands {
class Registry;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::auth {

inline constexpr std::string_view kAuthPromptEvent = "auth-prompt";

// Emits one UI event to every window; a failure is the emitter's to ignore.
using EmitEvent = std::function<void(std::string_view event, std::string json)>;

// What a prompt needs of the application.
struct PromptApp {
  std::shared_ptr<state::AppState> state;
  EmitEvent emit;
};

struct OpenPrompt {
  std::uint64_t id = 0;
  // The answer; nothing when the entry went away without one.
  core::runtime::OneshotReceiver<state::PromptAnswer> answer;
};

OpenPrompt emit_auth_prompt(const PromptApp& app, std::string_view peer);
// Removes the entry, if any; its waiter then sees the channel closed.
void forget_prompt(state::AppState& state, std::uint64_t id);
// Hands the answer to the prompt still waiting under `req`; nothing otherwise.
void submit_password(state::AppState& state, std::uint64_t req, state::PromptAnswer password);

// submit_password (always answers null).
void register_commands(commands::Registry& registry);

}  // namespace kestrune::app::auth
