/*
 * Decides whether a host session may forward, turns a service name into a connected stream, and
 * reports what became of it. The first message of a session binds these three steps as callbacks
 * and starts a channel task with them; that message and later ones go into the task's queue. The
 * callbacks hold copies of the ForwardHost fields, so changing a field afterwards does not reach a
 * running task. Refusals are passed on as short reason words.
 */
#include "app/forward/host_side.hpp"

#include "app/account/account.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/host/session_registry.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/state_manager.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::forward {

std::optional<std::string_view> session_may_forward(const shell::AppHandle& app, const host::SessionRegistry& registry,
                                                    std::uint64_t sid) {
  // The entry is read afresh at each call, so a session turned view-only is refused the next time
  // it is asked about. The views returned point at constants and stay valid after the entry is
  // gone.
  const std::optional<std::string_view> rights = registry.with([&](const auto& entries) -> std::optional<std::string_view> {
    auto it = entries.find(sid);
    if (it == entries.end()) return kReasonSession;
    if (it->second.view_only || it->second.game_mode) return kReasonRefused;
    return std::nullopt;
  });
  if (rights) return rights;
  if (!app.states || !app.states->try_get<account::Account>()) return kReasonRefused;
  account::Account& acc = account::state(app);
  // A guest with an account session gets past this line but still needs a user id below.
  if (acc.is_guest() && !acc.session()) return kReasonRefused;
  // user_id() is none for an empty id too.
  if (!acc.user_id()) return kReasonRefused;
  return std::nullopt;
}

core::runtime::Task<core::forward::ConnectOutcome> connect_service(shell::AppHandle app,
                                                                   std::optional<core::crypto::X25519Key> peer_key,
                                                                   std::string service, TargetDeadlines deadlines,
                                                                   TrustCheck trust) {
  if (!peer_key) co_return kestrune::err(std::string(kReasonRefused));
  // Calling an empty std::function throws, so the default is filled in before the first use.
  if (!trust) trust = account::trust::check_peer;
  // Trust is settled before the store is searched, so an untrusted peer gets "refused" for
  // existing and unknown names alike and cannot find out which services there are.
  const account::trust::TrustVerdict verdict = co_await trust(app, *peer_key);
  // Members, view-only or not, are refused like strangers.
  if (!std::holds_alternative<account::trust::Account>(verdict)) co_return kestrune::err(std::string(kReasonRefused));
  // The name is only a key into the store, never an address.
  auto target = account::tunnels::find_target(app, service);
  if (!target) co_return kestrune::err(std::string(kReasonUnknown));
  auto stream = co_await connect_target(std::move(*target), deadlines);
  // The cause of a failed connect is dropped here; the peer sees the same word for each of them.
  if (!stream.ok()) co_return kestrune::err(std::string(kReasonTarget));
  co_return std::move(stream).value();
}

void report_access(const shell::AppHandle& app, std::string_view peer, std::uint64_t sid,
                   const core::forward::ForwardAccessEvent& event) {
  using Event = core::forward::ForwardAccessEvent;
  // These view string literals or the event's own strings, so they must not outlive the event; the
  // payload below takes copies. A close sets no service, which leaves "service" as an empty string
  // in its payload.
  std::string_view kind, service, reason;
  if (const auto* open = std::get_if<Event::Open>(&event.value)) {
    kind = "open";
    service = open->service;
  } else if (const auto* refused = std::get_if<Event::Refused>(&event.value)) {
    kind = "refused";
    service = refused->service;
    reason = refused->reason;
  } else {
    kind = "close";
    reason = std::get<Event::Close>(event.value).reason;
  }
  if (kind != "close") {
    core::log::info(kLogTarget, kForwardLog, {{"sid", sid}, {"kind", kind}, {"service", service}, {"reason", reason}});
  }
  core::json::Value payload{core::json::Value::Object{}};
  payload.set("sid", core::json::Value(sid));
  payload.set("peer", core::json::Value(std::string(peer)));
  payload.set("kind", core::json::Value(std::string(kind)));
  payload.set("service", core::json::Value(std::string(service)));
  payload.set("reason", core::json::Value(std::string(reason)));
  shell::emit_all(app, kForwardAccessEvent, payload);
}

void host_open(ForwardHost& host, core::service::wire::DataMsg message) {
  // A queue that is already set is not replaced here, even if the task behind it has ended.
  if (!host.queue) {
    std::shared_ptr<host::SessionRegistry> registry = host.registry;
    // Sharing ownership of the registry lets the check run after the ForwardHost is gone; a null
    // registry answers "session".
    auto access = [app = host.app, registry, sid = host.sid]() -> std::optional<std::string_view> {
      if (!registry) return kReasonSession;
      return session_may_forward(app, *registry, sid);
    };
    auto connect = [app = host.app, key = host.peer_key, deadlines = host.deadlines,
                    trust = host.trust](std::string service) {
      return connect_service(app, key, std::move(service), deadlines, trust);
    };
    auto report = [app = host.app, peer = host.peer, sid = host.sid](core::forward::ForwardAccessEvent event) {
      report_access(app, peer, sid, event);
    };
    host.queue = core::forward::spawn_host(std::move(access), std::move(connect), std::move(report), host.outgoing,
                                           host.time, host.executor);
  }
  (void)host.queue->try_send(std::move(message));
}

}  // namespace kestrune::app::forward
