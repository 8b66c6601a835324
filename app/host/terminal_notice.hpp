#pragma once
// The terminal access notice of one incoming session: every terminal the
// viewer opens, closes or is refused becomes the UI event "terminal-access",
// so the host's pages show who has a terminal open.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/terminal/access.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kTerminalAccessEvent = "terminal-access";

// {"sid", "peer", "kind", "term", "reason"} in this order; "reason" is "" for an open.
core::json::Value terminal_access_json(std::uint64_t sid, std::string_view peer,
                                       const core::terminal::TerminalAccess& change);

// The one emitter of "terminal-access" (to all windows, a failed emit ignored).
void terminal_access_event(const shell::AppHandle& app, std::uint64_t sid, std::string_view peer,
                           const core::terminal::TerminalAccess& change);

// The terminal host's access hook. It is called by reference for each change
// and may be handed over by value for a last one: that call emits as well and
// then lets go of the application handle and the peer text, so nothing
// emitted later can come from a session that has ended.
class TerminalNotice {
 public:
  TerminalNotice(shell::AppHandle app, std::string peer, std::uint64_t sid)
      : app_(std::move(app)), peer_(std::move(peer)), sid_(sid) {}

  void operator()(const core::terminal::TerminalAccess& change) const&;
  void operator()(const core::terminal::TerminalAccess& change) &&;

  const std::string& peer() const { return peer_; }
  std::uint64_t sid() const { return sid_; }

 private:
  shell::AppHandle app_;
  std::string peer_;
  std::uint64_t sid_ = 0;
};

// Made by the host session's terminal entry once per incoming session, with
// the viewer's peer identifier as the session holds it.
TerminalNotice host_terminal_notice(const shell::AppHandle& app, std::string peer, std::uint64_t sid);

}  // namespace kestrune::app::host
