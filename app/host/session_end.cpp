#include "app/host/session_end.hpp"

#include <string>
#include <utility>

#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/service/send.hpp"

namespace kestrune::app::host {

boost::asio::awaitable<void> end_session(ServeEnd end, core::connection::Session& session,
                                         std::unique_ptr<HostSession> hs, EventEmitter emit) {
  if (bye_due(end)) {
    // The viewer hears it before anything is torn down; a gone viewer is no error.
    wire::Message bye{wire::Message::Bye{}};
    auto sent = co_await core::service::send_message(session, std::move(bye));
    (void)sent;
  }
  if (!hs) co_return;
  std::string peer;
  if (hs->cleanup) {
    peer = hs->cleanup->peer();
    hs->cleanup->stop_work();
    hs->cleanup->release_host_silence();
    hs->cleanup->detach();
  }
  core::log::info(kHostLogTarget, kSessionDisconnectedLog, {{"peer", peer}});
  if (auto event = std::exchange(hs->pending_event, std::nullopt)) emit_session_event(emit, *event);
  // The guard runs in full (its "disconnected" event last), then the queues close.
  hs.reset();
}

}  // namespace kestrune::app::host
