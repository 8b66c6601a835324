#pragma once
// Password prompts waiting for the user: prompt number → the one-shot end the
// viewer's authentication waits on (a text, or none when the user gave up).

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/state/locked.hpp"
#include "kestrune-core/runtime/oneshot.hpp"

namespace kestrune::app::state {

using PromptAnswer = std::optional<std::string>;

using PromptSenders = std::unordered_map<std::uint64_t, core::runtime::OneshotSender<PromptAnswer>>;

struct PendingPrompts : Locked<PromptSenders> {};

}  // namespace kestrune::app::state
