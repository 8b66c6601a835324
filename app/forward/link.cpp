/*
 * Opens a link to a host that carries only port forwards, and keeps it running. open_link
 * connects, authenticates, asks whether the host can forward, and then starts a channel task and a
 * pump with a queue in each direction between them. Outgoing messages pass from the channel task
 * through the pump to the host, and received ones come back the same way. Once started, the pump
 * owns the client and runs until a stop, a bye, a long silence, a network change, a closed queue
 * or a failed send. The owner learns of the end when the pump lets go of its oneshot.
 */
#include "app/forward/link.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "app/account/device_name.hpp"
#include "app/auth/authenticate.hpp"
#include "app/forward/payload.hpp"
#include "app/host/online_hooks.hpp"
#include "app/i18n/tr.hpp"
#include "app/netwatch/netwatch.hpp"
#include "app/peer_passwords/store.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/connect_lan.hpp"
#include "app/viewer/connect_target.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/interval.hpp"
#include "kestrune-core/runtime/select.hpp"

namespace kestrune::app::forward {

namespace {

namespace runtime = core::runtime;
namespace wire = core::service::wire;
using core::runtime::Task;

struct PayloadEvent {
  // None: the idle limit ran out; an empty inner value: the queue ended.
  std::optional<std::optional<Bytes>> got;
};
// No message means the outgoing queue has closed, which ends the pump.
struct OutgoingEvent {
  std::optional<wire::DataMsg> msg;
};
struct TickEvent {};
struct StopEvent {};
struct NetworkEvent {};
using PumpEvent = std::variant<PayloadEvent, OutgoingEvent, TickEvent, StopEvent, NetworkEvent>;

// Only these three kinds are passed from the host to the channel task; the pump drops any other
// message without ending the link.
bool is_forward_message(const wire::DataMsg& m) {
  return std::holds_alternative<wire::FwdData>(m) || std::holds_alternative<wire::FwdAck>(m) ||
         std::holds_alternative<wire::FwdClose>(m);
}

Task<> send_bye(core::service::ServiceClient& client) { (void)co_await client.bye(); }

// The low bit is set so that the seed is never zero: 6 becomes 7, and 7 stays 7.
std::uint32_t pump_seed() {
  std::random_device rd;
  return rd() | 1u;
}

}  // namespace

std::string_view transport_state(bool relayed) { return relayed ? kStateRelay : kStateDirect; }

void on_channel_event(ConnectionCounter& connections, const core::forward::ForwardAccessEvent& event) {
  using Event = core::forward::ForwardAccessEvent;
  if (std::holds_alternative<Event::Open>(event.value)) {
    connections.fetch_add(1);
  } else if (const auto* refused = std::get_if<Event::Refused>(&event.value)) {
    core::log::info(kLogTarget, kRefusedLog, {{"service", refused->service}, {"reason", refused->reason}});
  } else {
    // A plain subtraction would wrap to a huge count if a close came without a counted open. The
    // exchange turns 2 into 1 only if the count is still 2; when it fails, now is reloaded, and
    // the loop stops at 0.
    std::uint64_t now = connections.load();
    while (now > 0 && !connections.compare_exchange_weak(now, now - 1)) {
    }
  }
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<> link_pump(core::service::ServiceClient client, runtime::Receiver<wire::DataMsg> outgoing,
                 runtime::Sender<wire::DataMsg> messages, runtime::OneshotReceiver<bool> stop,
                 runtime::OneshotSender<bool> end) {
  runtime::Clock& clock = runtime::system_clock();
  runtime::Interval ping(clock, kPingPeriod);
  // Starting from now gives a host that has not sent anything yet the full idle limit.
  auto last_received = clock.now();
  netwatch::Subscription network = netwatch::subscribe();
  // The receive source below captures this by reference, so each round must set it before waiting;
  // the zero here would be an immediate timeout.
  std::chrono::nanoseconds remaining{0};

  runtime::Select<PumpEvent> sel(pump_seed());
  sel.add({.poll = {},
           .wait = [&]() -> boost::asio::awaitable<PumpEvent> {
             auto receiving = client.recv();
             auto got = co_await runtime::with_timeout(clock, remaining, std::move(receiving));
             co_return PumpEvent(PayloadEvent{std::move(got)});
           }});
  // The poll hands over a message that is already queued without suspending; the wait is for an
  // empty queue.
  sel.add({.poll = [&]() -> std::optional<PumpEvent> {
             if (auto m = outgoing.try_receive()) return PumpEvent(OutgoingEvent{std::move(*m)});
             return std::nullopt;
           },
           .wait = [&]() -> boost::asio::awaitable<PumpEvent> {
             auto m = co_await outgoing.receive();
             co_return PumpEvent(OutgoingEvent{std::move(m)});
           }});
  sel.add({.poll = {},
           .wait = [&]() -> boost::asio::awaitable<PumpEvent> {
             co_await ping.tick();
             co_return PumpEvent(TickEvent{});
           }});
  sel.add({.poll = {},
           .wait = [&]() -> boost::asio::awaitable<PumpEvent> {
             (void)co_await stop.receive();
             // The result is ignored, so a dropped stop sender ends the pump just as a sent value
             // does.
             co_return PumpEvent(StopEvent{});
           }});
  sel.add({.poll = {},
           .wait = [&]() -> boost::asio::awaitable<PumpEvent> {
             co_await network.next_change();
             co_return PumpEvent(NetworkEvent{});
           }});

  for (;;) {
    // Only received payloads move last_received, so pings and sent data do not prolong a link to a
    // silent host. The limit is tested here as well as by the timeout, since other events could
    // keep ending the receive wait before it runs out.
    const auto idle = clock.now() - last_received;
    if (idle >= kIdleLimit) {
      core::log::info(kLogTarget, kNoAnswerLog);
      break;
    }
    // With the last payload 4 seconds old, the next wait may last the idle limit less 4 seconds.
    remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleLimit - idle);
    auto [source, event] = co_await sel.next();
    (void)source;
    if (auto* p = std::get_if<PayloadEvent>(&event)) {
      if (!p->got) {
        core::log::info(kLogTarget, kNoAnswerLog);
        break;
      }
      if (!*p->got) break;
      // Any payload counts as a sign of life, even one that is dropped further down.
      last_received = clock.now();
      const Bytes& payload = **p->got;
      if (payload_is_bye(payload)) break;
      // try_send does not wait, so a full queue costs a message instead of holding up the pump.
      if (auto msg = payload_data(payload); msg && is_forward_message(*msg)) {
        (void)messages.try_send(std::move(*msg));
      }
    } else if (auto* o = std::get_if<OutgoingEvent>(&event)) {
      if (!o->msg) break;
      const wire::DataMsg msg = std::move(*o->msg);
      // Awaited inside the loop, which keeps messages in queue order with one on its way at a
      // time; no other source is served meanwhile.
      auto sending = client.send_data(msg);
      auto sent = co_await std::move(sending);
      if (!sent.ok()) break;
    } else if (std::holds_alternative<TickEvent>(event)) {
      (void)co_await client.ping();
    } else if (std::holds_alternative<StopEvent>(event)) {
      break;
    } else {
      core::log::info(kLogTarget, kNetworkLog);
      break;
    }
  }
  // Each way out of the loop comes through here, so a bye is tried even after a timeout or a
  // failed send, and its result is ignored.
  co_await send_bye(client);
  core::log::info(kLogTarget, kEndedLog);
  // The owner learns of the end first; the channel task then finds its
  // outgoing queue gone and ends too.
  { auto done = std::move(end); }
  { auto gone = std::move(outgoing); }
  { auto gone = std::move(messages); }
}

Task<Result<OpenedLink, std::string>> open_link(shell::AppHandle app, std::string target,
                                                std::shared_ptr<ConnectionCounter> connections) {
  // 1. What the connect needs, each cell copied under its own lock.
  std::shared_ptr<state::AppState> st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (!st) co_return kestrune::err(i18n::tr_owned(kOnlineKey));
  auto node = st->node->get();
  if (!node) co_return kestrune::err(i18n::tr_owned(kOnlineKey));
  // Null when there is no discovery or it is of another type; the connect is then made with a null
  // pointer.
  auto discovery = std::dynamic_pointer_cast<viewer::LanDiscovery>(st->discovery->get());
  auto relay = st->settings->with([](const core::config::Config& c) { return c.relay; });
  auto mode = st->settings->with([](const core::config::Config& c) { return c.network_mode; });

  // 2. The session.
  auto connecting = viewer::connect_to_target(target, std::move(relay), std::move(discovery), app, std::move(node), mode);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return kestrune::err(std::move(connected).error());
  const bool relayed = connected.value().relayed;
  // Shared, because the client keeps a reference while authentication works on the same session
  // directly.
  auto session = std::make_shared<core::connection::Session>(std::move(connected.value().session));
  core::service::ServiceClient client(session);

  // 3. The saved password, if any.
  const peer_passwords::PasswordFile passwords(peer_passwords::store_path(app.env),
                                               core::crypto::local_seal_key_path(app.env));
  // Without a saved password an empty one is tried; if the outcome is then PasswordNeeded, the
  // user gets a text of its own for it.
  std::string password = passwords.get(target).value_or(std::string());

  // 4. Authentication within its limit.
  auto authenticating = auth::authenticate_client(*session, std::move(password));
  auto outcome = co_await runtime::with_timeout(runtime::system_clock(), kAuthLimit, std::move(authenticating));
  // Three layers to unpack in order: no outcome is a timeout, an error is a failed exchange, and a
  // value other than Accepted is a refusal.
  if (!outcome) co_return kestrune::err(i18n::tr_owned(kTimeoutKey));
  if (!outcome->ok()) {
    co_await send_bye(client);
    co_return kestrune::err(std::move(*outcome).error());
  }
  if (outcome->value() != auth::ClientAuthOutcome::Accepted) {
    co_await send_bye(client);
    co_return kestrune::err(i18n::tr_owned(outcome->value() == auth::ClientAuthOutcome::PasswordNeeded
                                               ? kNeedPasswordKey
                                               : kDeniedKey));
  }

  // 5. Who we are, for the host's lists.
  {
    // A named local, so that the message outlives the awaited send. A failed send does not end the
    // attempt here.
    const wire::DataMsg name{wire::PeerName{account::device_name(app)}};
    auto naming = client.send_data(name);
    (void)co_await std::move(naming);
  }

  // 6, 7. The host must forward.
  auto caps = co_await client.query_caps();
  if (!caps.ok()) co_return kestrune::err(core::connection::connect_error_text(caps.error()));
  const auto& features = caps.value().features;
  // Tested before any task is spawned, so a host without the feature leaves only the session to
  // close.
  if (std::find(features.begin(), features.end(), kForwardFeature) == features.end()) {
    co_await send_bye(client);
    co_return kestrune::err(i18n::tr_owned(kOldHostKey));
  }

  // 8. The channel task, writing into the pump's outgoing queue.
  auto [out_tx, out_rx] = runtime::make_channel<wire::DataMsg>(kOutgoingQueue);
  // The callback holds its own reference to the counter, which therefore lives as long as the
  // channel task may report to it.
  auto senders = core::forward::spawn_client(
      std::move(out_tx), [connections](core::forward::ForwardAccessEvent e) { on_channel_event(*connections, e); });

  // 9. The pump.
  auto [end_tx, end_rx] = runtime::make_oneshot<bool>();
  auto [stop_tx, stop_rx] = runtime::make_oneshot<bool>();
  // The client moves into the pump and must not be used here afterwards. senders.incoming is
  // copied, because the original goes into the returned link; both copies feed the same channel
  // task.
  runtime::spawn(link_pump(std::move(client), std::move(out_rx), senders.incoming, std::move(stop_rx), std::move(end_tx)),
                 "forward link pump");

  // 10.
  OpenedLink opened;
  opened.link.messages = std::move(senders.incoming);
  opened.link.control = std::move(senders.control);
  opened.link.ended = std::move(end_rx);
  // The owner must keep this for as long as it wants the link, since the pump ends when the sender
  // goes away.
  opened.link.stop = std::move(stop_tx);
  opened.relayed = relayed;
  co_return opened;
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::forward
