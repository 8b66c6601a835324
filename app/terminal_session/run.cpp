/*
 * Carries one launch of a terminal session from connect to its final state, as a coroutine that
 * run_with drives and carry continues once the host has accepted. Each step needs the one before
 * it: the session, then authentication, then the host's features, then a terminal client attached
 * to the table entry. After that, carry waits on five sources at once and moves messages between
 * the session and the terminal client. The same stop receiver is watched during connect,
 * authentication and carry. A returned state is the last one to show; none means the run ends
 * without a word.
 */
#include "app/terminal_session/run.hpp"

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <variant>

#include "app/account/device_name.hpp"
#include "app/auth/authenticate.hpp"
#include "app/forward/link.hpp"
#include "app/forward/payload.hpp"
#include "app/host/online_hooks.hpp"
#include "app/i18n/tr.hpp"
#include "app/peer_passwords/store.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/connect_lan.hpp"
#include "app/viewer/connect_target.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/interval.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/runtime/select.hpp"
#include "kestrune-core/service/client.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"

namespace kestrune::app::terminal_session {

namespace {

namespace runtime = core::runtime;
namespace wire = core::service::wire;
using core::runtime::Task;
using Final = std::optional<TerminalSessionState>;

struct PayloadEvent {
  // None: the deadline came; an empty inner value: the session closed.
  std::optional<std::optional<Bytes>> got;
};
// None ends carry with the lost reason, since no more messages can come from the terminal client.
struct OutgoingEvent {
  std::optional<wire::DataMsg> msg;
};
struct TickEvent {};
struct StopEvent {};
struct NetworkEvent {};
using CarryEvent = std::variant<PayloadEvent, OutgoingEvent, TickEvent, StopEvent, NetworkEvent>;

// These five kinds go to the terminal client. Of the other kinds, carry acts on SessionPolicy
// alone and drops the rest.
bool is_terminal_message(const wire::DataMsg& m) {
  return std::holds_alternative<wire::TermOpen>(m) || std::holds_alternative<wire::TermData>(m) ||
         std::holds_alternative<wire::TermAck>(m) || std::holds_alternative<wire::TermResize>(m) ||
         std::holds_alternative<wire::TermClose>(m);
}

// Setting the low bit keeps the seed from being zero: a draw of 0 gives 1 and a draw of 6 gives 7.
std::uint32_t fresh_seed() {
  std::random_device rd;
  return rd() | 1u;
}

// Takes a translation key. Errors that already are text go to plain_state directly, as the connect
// and authentication failures do.
Final closed(std::string_view key) { return plain_state(kStateClosed, i18n::tr_owned(key)); }

// A dropped sender counts as a fired stop: the entry is gone or relaunched.
Task<> wait_stop(runtime::OneshotReceiver<bool>* stop) { (void)co_await stop->receive(); }

// The work's value, or none when the stop came first; which one is looked
// at first is chosen at random.
template <class T>
Task<std::optional<T>> unless_stopped(Task<T> work, runtime::OneshotReceiver<bool>& stop, std::mt19937& rng) {
  // The index of the result follows the order of the arguments, so the work is 0 in this branch
  // and 1 in the one below. Swapping the arguments means swapping the index test too.
  if (rng() & 1u) {
    auto r = co_await runtime::race(std::move(work), wait_stop(&stop));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
  }
  auto r = co_await runtime::race(wait_stop(&stop), std::move(work));
  if (r.index() == 1) co_return std::optional<T>(std::move(std::get<1>(r)));
  co_return std::nullopt;
}

// The result is dropped because the callers are ending the run whatever it says.
Task<> send_bye(core::service::ServiceClient& client) { (void)co_await client.bye(); }

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Carries until the session ends; the key of the reason, or none for a stop.
Task<std::optional<std::string_view>> carry(const RunOptions& options, const shell::AppHandle& app, std::uint64_t id,
                                            std::uint64_t generation, core::service::ServiceClient& client,
                                            core::terminal::TerminalClient& terminals,
                                            runtime::Receiver<wire::DataMsg>& outgoing,
                                            runtime::OneshotReceiver<bool>& stop, TerminalSessionState& state) {
  runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
  runtime::Interval ping(clock, options.ping_period);
  // Starting from now gives the host a whole idle limit to send its first payload.
  auto last_heard = clock.now();
  netwatch::Subscription network = options.watcher ? options.watcher->subscribe() : netwatch::subscribe();
  // Only smaller revisions are skipped, so a first policy with revision 0 is still looked at.
  std::uint64_t last_policy_revision = 0;
  // Captured by reference in the first source and set anew before each wait, so the receive
  // timeout follows the time that is left.
  std::chrono::nanoseconds remaining{0};

  // The sources below capture locals of this coroutine by reference, so the selector must not
  // outlive this frame.
  runtime::Select<CarryEvent> sel(fresh_seed());
  sel.add({.poll = {},
           .wait = [&]() -> boost::asio::awaitable<CarryEvent> {
             auto receiving = client.recv();
             auto got = co_await runtime::with_timeout(clock, remaining, std::move(receiving));
             co_return CarryEvent(PayloadEvent{std::move(got)});
           }});
  // The poll takes a message that is already queued without suspending; the wait covers an empty
  // queue.
  sel.add({.poll = [&]() -> std::optional<CarryEvent> {
             if (auto m = outgoing.try_receive()) return CarryEvent(OutgoingEvent{std::move(*m)});
             return std::nullopt;
           },
           .wait = [&]() -> boost::asio::awaitable<CarryEvent> {
             auto m = co_await outgoing.receive();
             co_return CarryEvent(OutgoingEvent{std::move(m)});
           }});
  sel.add({.poll = {},
           .wait = [&]() -> boost::asio::awaitable<CarryEvent> {
             co_await ping.tick();
             co_return CarryEvent(TickEvent{});
           }});
  sel.add({.poll = {},
           .wait = [&]() -> boost::asio::awaitable<CarryEvent> {
             co_await wait_stop(&stop);
             co_return CarryEvent(StopEvent{});
           }});
  sel.add({.poll = {},
           .wait = [&]() -> boost::asio::awaitable<CarryEvent> {
             co_await network.next_change();
             co_return CarryEvent(NetworkEvent{});
           }});

  for (;;) {
    // Worked out again each round, because ticks and outgoing messages also wake the loop and must
    // not restart the limit. With a limit of 10 s and the last payload 7 s ago, the next receive
    // gets 3 s; at 10 s the session counts as lost.
    const auto idle = clock.now() - last_heard;
    if (idle >= options.idle_limit) co_return kLostKey;
    remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(options.idle_limit - idle);
    auto [source, event] = co_await sel.next();
    (void)source;
    if (auto* p = std::get_if<PayloadEvent>(&event)) {
      if (!p->got) co_return kLostKey;
      if (!*p->got) co_return kHostEndedKey;
      // Set before the payload is decoded, so one that yields no data message still counts as a
      // sign of life.
      last_heard = clock.now();
      const Bytes& payload = **p->got;
      if (forward::payload_is_bye(payload)) co_return kHostEndedKey;
      auto msg = forward::payload_data(payload);
      if (!msg) continue;
      if (is_terminal_message(*msg)) {
        terminals.on_message(std::move(*msg));
      } else if (const auto* policy = std::get_if<wire::SessionPolicy>(&*msg)) {
        // A policy older than the last one is ignored: after revision 5, a 4 is dropped, while
        // another 5 is looked at again. The revision is stored even when the flag stays the same,
        // so a later, older policy cannot get through.
        if (policy->revision < last_policy_revision) continue;
        last_policy_revision = policy->revision;
        if (policy->view_only == state.view_only) continue;
        state.view_only = policy->view_only;
        // Comes before the policy event because it stores the flag in the entry, where client_for
        // reads it to refuse a view-only session.
        emit_state(app, id, generation, state);
        // The payload is a pair of id and flag, such as [7, true].
        core::json::Value pair = core::json::Value::array();
        pair.push_back(core::json::Value(id));
        pair.push_back(core::json::Value(state.view_only));
        shell::emit_all(app, kPolicyEvent, pair);
      }
    } else if (auto* o = std::get_if<OutgoingEvent>(&event)) {
      if (!o->msg) co_return kLostKey;
      const wire::DataMsg msg = std::move(*o->msg);
      auto sending = client.send_data(msg);
      auto sent = co_await std::move(sending);
      // A failed send ends the session at once. A failed ping below is ignored and leaves the
      // verdict to the idle limit.
      if (!sent.ok()) co_return kLostKey;
    } else if (std::holds_alternative<TickEvent>(event)) {
      (void)co_await client.ping();
    } else if (std::holds_alternative<StopEvent>(event)) {
      // None rather than a key, so that run_with reports nothing for a stop.
      co_return std::nullopt;
    } else {
      // A network change ends the session here; nothing in this loop connects again.
      co_return kNetworkKey;
    }
  }
}

}  // namespace

// The arguments are taken by value so that the coroutine frame owns them while it is suspended.
// Once the service client exists, each way out sends a bye before it returns.
Task<Final> run_with(RunOptions options, shell::AppHandle app, std::uint64_t id, std::uint64_t generation,
                     std::string target, std::optional<std::string> password,
                     runtime::OneshotReceiver<bool> stop) {
  std::mt19937 rng(fresh_seed());
  runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();

  // 1, 2. What the connect needs, each cell copied under its own lock.
  std::shared_ptr<state::AppState> st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (!st) co_return closed(kOnlineKey);
  auto node = st->node->get();
  if (!node) co_return closed(kOnlineKey);
  // The cast gives null when the cell holds no LanDiscovery, and that null is passed on to the
  // connect.
  auto discovery = std::dynamic_pointer_cast<viewer::LanDiscovery>(st->discovery->get());
  auto relay = st->settings->with([](const core::config::Config& c) { return c.relay; });
  auto mode = st->settings->with([](const core::config::Config& c) { return c.network_mode; });

  // 3. The session, unless stopped first.
  auto connecting =
      viewer::connect_to_target(target, std::move(relay), std::move(discovery), app, std::move(node), mode);
  auto connected = co_await unless_stopped(std::move(connecting), stop, rng);
  // The outer optional tells whether the stop won; the result inside it tells whether the connect
  // worked.
  if (!connected) co_return std::nullopt;
  if (!*connected) co_return plain_state(kStateClosed, std::move(*connected).error());
  // Read before the session is moved out of the result, and used later for the transport text.
  const bool relayed = connected->value().relayed;
  auto session = std::make_shared<core::connection::Session>(std::move(connected->value().session));
  core::service::ServiceClient client(session);

  // 4. The typed password, else the saved one.
  const bool typed = password && !password->empty();
  const peer_passwords::PasswordFile passwords(peer_passwords::store_path(app.env),
                                               core::crypto::local_seal_key_path(app.env));
  // An empty typed password counts as none, so the saved one is tried. With neither, the string is
  // empty.
  std::string in_use = typed ? *password : passwords.get(target).value_or(std::string());
  // Taken now because the password is moved into the authentication below, while the refusal text
  // still depends on it.
  const bool had_password = !in_use.empty();

  // 5. Authentication within its limit, unless stopped first.
  auto authenticating = auth::authenticate_client(*session, std::move(in_use));
  auto limited = runtime::with_timeout(clock, options.auth_limit, std::move(authenticating));
  // The outcome has three layers: none at the outside means stopped, none inside means the time
  // limit passed, and the innermost result holds an error or the host's answer. They must be
  // unwrapped in that order. The limit covers authentication alone, not the connect before it.
  auto outcome = co_await unless_stopped(std::move(limited), stop, rng);
  if (!outcome) {
    co_await send_bye(client);
    co_return std::nullopt;
  }
  if (!*outcome) {
    co_await send_bye(client);
    co_return closed(kNoAnswerKey);
  }
  if (!(*outcome)->ok()) {
    co_await send_bye(client);
    co_return plain_state(kStateClosed, std::move(**outcome).error());
  }
  switch ((*outcome)->value()) {
    case auth::ClientAuthOutcome::Accepted:
      break;
    case auth::ClientAuthOutcome::PasswordNeeded:
      co_await send_bye(client);
      // The wrong-password text appears only if a password was tried. With none typed or saved,
      // the error stays empty and the state simply asks for one.
      co_return plain_state(kStatePassword, had_password ? i18n::tr_owned(kWrongPasswordKey) : std::string());
    default:
      co_await send_bye(client);
      co_return closed(kDeniedKey);
  }

  // 6. A typed password that worked is kept for this host.
  if (typed) passwords.save_after_refusal(target, *password);

  // 7. Who we are, for the host's lists; a failure does not matter.
  {
    const wire::DataMsg name{wire::PeerName{account::device_name(app)}};
    auto naming = client.send_data(name);
    (void)co_await std::move(naming);
  }

  // 8, 9. The host must offer terminals.
  auto caps = co_await client.query_caps();
  if (!caps.ok()) {
    co_await send_bye(client);
    co_return plain_state(kStateClosed, core::connection::connect_error_text(caps.error()));
  }
  // A reference into caps, which must stay alive for both feature searches.
  const auto& features = caps.value().features;
  if (std::find(features.begin(), features.end(), wire::kFeatureTerminal) == features.end()) {
    co_await send_bye(client);
    co_return closed(kNoTerminalKey);
  }

  // 10 to 12. The client writes into the outgoing queue; the entry keeps it.
  TerminalSessionState state = plain_state(kStateConnected);
  state.no_screen = std::find(features.begin(), features.end(), wire::kFeatureNoScreen) != features.end();
  state.transport = std::string(forward::transport_state(relayed));
  // The sending end goes to the terminal client and the receiving end to carry, so what the client
  // writes reaches the host only through that loop.
  auto [out_tx, out_rx] = runtime::make_channel<wire::DataMsg>(kOutgoingQueue);
  // The callback holds its own copy of the app handle, because the table entry shares this client
  // and may keep it after this frame is gone.
  auto terminals = std::make_shared<core::terminal::TerminalClient>(core::terminal::client_new(
      std::move(out_tx),
      [app](std::string_view event, const core::json::Value& payload) { shell::emit_all(app, event, payload); }, id));
  // False means the entry was forgotten or relaunched while this run was connecting. Attaching
  // comes before the connected state is reported, so whoever reacts to that event finds a client
  // in client_for.
  if (!attach_client(id, generation, terminals)) {
    co_await send_bye(client);
    co_return std::nullopt;
  }

  // 13.
  emit_state(app, id, generation, state);
  core::log::info(kLogTarget, kConnectedLog, {{"id", id}, {"transport", state.transport}});

  // The client, queue, stop and state are passed by reference and stay in this frame until carry
  // has ended.
  auto carrying = carry(options, app, id, generation, client, *terminals, out_rx, stop, state);
  std::optional<std::string_view> reason = co_await std::move(carrying);

  terminals->close_all();
  co_await send_bye(client);
  core::log::info(kLogTarget, kEndedLog, {{"id", id}});
  // Nothing to report here: stop has already shown the closed state, and a newer launch shows its
  // own.
  if (!reason) co_return std::nullopt;
  co_return closed(*reason);
}

// Not a coroutine itself: it hands back the task of run_with with the default options.
Task<Final> run(shell::AppHandle app, std::uint64_t id, std::uint64_t generation, std::string target,
                std::optional<std::string> password, runtime::OneshotReceiver<bool> stop) {
  return run_with(RunOptions{}, std::move(app), id, generation, std::move(target), std::move(password),
                  std::move(stop));
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::terminal_session
