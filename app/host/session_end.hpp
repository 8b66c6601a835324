#pragma once
// What the host connection task holds of an accepted session, and the end
// of that session once its serve loop returned: the goodbye when due, the
// clean-up steps in their order, the log record, the last events, and the
// release of everything the session held.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "app/host/handler_contexts.hpp"
#include "app/host/serve.hpp"
#include "app/host/session_cleanup.hpp"
#include "app/host/session_event.hpp"
#include "app/host/webrtc/browser_link.hpp"

namespace kestrune::core::connection {
class Session;
}

namespace kestrune::app::host {

inline constexpr std::string_view kHostLogTarget = "kestrune_app::host";
inline constexpr std::string_view kSessionDisconnectedLog = "session disconnected";

struct HostSession {
  // An event the session's handlers left to be told at its end.
  std::optional<SessionEvent> pending_event;
  OutboundSender outbound;
  RestreamSender restream;
  BrowserSender browser;
  // Emptied when the session goes: its browser peer's queue closes and the peer ends.
  webrtc::BrowserLinkHolder browser_link;
  // The secret-folder guard of the browsing handler, built once for the session.
  std::optional<FileGuard> file_guard;
  // Last, so that it is dropped first and the queues close after it.
  std::unique_ptr<SessionCleanup> cleanup;
};

boost::asio::awaitable<void> end_session(ServeEnd end, core::connection::Session& session,
                                         std::unique_ptr<HostSession> host_session, EventEmitter emit);

}  // namespace kestrune::app::host
