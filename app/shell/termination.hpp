#pragma once
// A request from outside to end (SIGTERM, or SIGINT from a terminal) ends
// the event loop as a quit does, so that the start-up's clean-up runs
// (the show socket is removed) instead of the process dying where it stands.

#include <memory>
#include <string_view>

#include "platform/webview.hpp"

namespace kestrune::app::shell {

inline constexpr std::string_view kTerminationAsked = "asked to end by a signal";

class TerminationWatch {
 public:
  // Catches SIGTERM and SIGINT from now on, while it lives.
  TerminationWatch();
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // The loop a signal ends (exit code 0); a signal that came before ends it
  // at once. `shell` outlives the process's runtime.
  void end(platform::webview::Shell& shell);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::app::shell
