/*
 * Turns the command line into an auto-connect request and owns the process-wide slot that keeps
 * it; without a usable connect option there is no request, whatever else was given.
 */
#include "app/cli.hpp"

#include <cstddef>

namespace kestrune::app {
namespace {

bool is_game(std::string_view v) {
  if (v.size() != kModeGame.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // Folds ASCII letters only, so the result does not depend on the locale: "GAME" and "Game"
    // both match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kModeGame[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<AutoConnectTarget> parse_cli(std::span<const std::string> args) {
  std::optional<std::string> connect;
  std::optional<std::string> password;
  std::optional<std::string> mode;
  bool nofullscreen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == kConnectOption) {
      if (has_value && !connect) connect = args[i + 1];
    } else if (a == kConnectPasswordOption) {
      if (has_value && !password) password = args[i + 1];
    } else if (a == kModeOption) {
      if (has_value && !mode) mode = args[i + 1];
    } else if (a == kNoFullscreenOption || a == kNoFullscreenOptionAlt) {
      nofullscreen = true;
    }
  }
  if (!connect) return std::nullopt;
  AutoConnectTarget t;
  t.id = std::move(*connect);
  t.pw = password.value_or(std::string());
  // A missing or unknown mode falls back to remote instead of failing the parse.
  t.mode = std::string(mode && is_game(*mode) ? kModeGame : kModeRemote);
  t.nofullscreen = nofullscreen;
  return t;
}

OnceSlot<std::optional<AutoConnectTarget>>& cli_launch_slot() {
  // The two optionals differ: an unwritten slot means nothing was parsed yet, a written empty one
  // means no connection was requested.
  static OnceSlot<std::optional<AutoConnectTarget>> slot;
  return slot;
}

}  // namespace kestrune::app
