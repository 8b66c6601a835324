#pragma once
// One command sent through a dispatcher as the page sends it, and its reply.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::testing {

struct CommandReply {
  bool ok = false;
  std::string json;  // the answer's JSON text (a refusal: its text, quoted)
};

inline std::future<CommandReply> dispatch_command(commands::Dispatcher& dispatcher, const std::string& command,
                                                  std::string args, std::shared_ptr<state::AppState> state,
                                                  commands::AppHandle app = nullptr) {
  auto done = std::make_shared<std::promise<CommandReply>>();
  auto reply = done->get_future();
  commands::Invoke inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.app = std::move(app);
  inv.state = std::move(state);
  inv.reply = commands::Responder(command, [done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); });
  EXPECT_TRUE(dispatcher.dispatch(std::move(inv))) << command;
  return reply;
}

// None when no reply came within `limit`.
inline std::optional<CommandReply> reply_within(std::future<CommandReply>& reply, std::chrono::milliseconds limit) {
  if (reply.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return reply.get();
}

}  // namespace kestrune::app::testing
