/*
 * Brings the host online and answers with its formatted device id or an error text. One run holds
 * the online lock throughout: it fetches the relay grant, stops whatever node ran before, resolves
 * the relay, binds a new node, offers it to LAN discovery, starts the accept loop and registers
 * with the relay. The grant is fetched before the old node is stopped, so a failed fetch leaves
 * that node running, while a later failure to resolve or bind leaves the host offline. A failed
 * registration returns an error, yet the node, its accept loop and the beacon stay up until the
 * next take-down or restart.
 */
#include "app/host/go_online.hpp"

#include "app/host/port_map.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/device_name.hpp"
#include "app/account/relay_access.hpp"
#include "app/caps/local_caps.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/table.hpp"
#include "app/host/accept_loop.hpp"
#include "app/host/go_offline.hpp"
#include "app/host/online_events.hpp"
#include "app/host/online_hooks.hpp"
#include "app/host/online_net.hpp"
#include "app/host/relay_key.hpp"
#include "app/host/relay_watches.hpp"
#include "app/host/session_tasks.hpp"
#include "app/i18n/tr.hpp"
#include "app/process/tool_path.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/audio/mute.hpp"
#include "kestrune-core/audio/sink.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/identity.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/ids/device_id.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/service/password.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::host {

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace conn = core::connection;
using core::runtime::Task;
using OnlineResult = Result<std::string, std::string>;

// Refused makes finish_registration ask the account for a new relay key; any other error is
// reported with its own text and leaves the key alone.
RegisterFailure classify_register_failure(const conn::ConnectError& error) {
  if (std::holds_alternative<conn::connect_error::RelayAuthRequired>(error) ||
      std::holds_alternative<conn::connect_error::RelayAuthFailed>(error))
    return RegisterFailure::Refused;
  return RegisterFailure::Other;
}

// Port 7000 with the error "in use" gives the translated sentence followed by " (7000): in use".
std::string port_in_use_text(std::uint16_t port, std::string_view error) {
  std::string out(i18n::tr(kPortInUseKey));
  out += " (";
  out += std::to_string(port);
  out += "): ";
  out += error;
  return out;
}

namespace {

// The probe warms the codec tables the first stream needs; nobody waits for it.
void warm_codecs(const state::AppState& state) {
  // The detached thread gets its own copy of the device name, since it may still run after the
  // reference to the state has gone.
  std::string device = state.stream_settings->with([](const state::StreamSettings& s) { return s.vaapi_device; });
  try {
    // Only the start of the thread can throw into this try; the probe's result is dropped.
    std::thread([device = std::move(device)] {
      (void)caps::probe_codecs(process::tool_path("ffmpeg"), device);
    }).detach();
  } catch (const std::system_error&) {
    // Going online does not depend on the warm-up.
  }
}

// The crash leftovers of an earlier run, undone before a node serves again.
void crash_clean_up(const shell::AppHandle& app, const HostHooks& hooks) {
  // Either hook may be unset and is then skipped; the two audio restores below run regardless.
  if (hooks.recover_audio_redirect) hooks.recover_audio_redirect();
  if (hooks.clear_device_membership) hooks.clear_device_membership();
  core::audio::AudioHost audio = core::audio::os_audio_host();
  audio.env = app.env;
  core::audio::sink::restore_after_crash(audio);
  core::audio::mute::restore_after_crash(audio);
}

// Trimming comes first, so that spaces around a default name do not hide it from the check.
std::string device_name_of(const core::config::Config& config) {
  std::string name(core::text::trim(config.device_name));
  if (account::is_default_device_name(name)) name = account::device_user_name();
  return name;
}

// All that a bind needs except the port, kept together so that go_online_locked can bind
// repeatedly with different ports.
struct NodeSetup {
  std::string name;
  conn::RelayCredentials credentials;
  conn::SocketAddress relay;
  // Secret key in the first 32 bytes, public key from byte 32 on.
  conn::NodeIdentity identity{};
  conn::NetworkMode mode = conn::NetworkMode::Auto;
  conn::NodeContext context;

  // Runs on every way out of the coroutine, early error returns included, so the secret does not
  // stay behind in this buffer. Copying is deleted for the same reason: there is one buffer to
  // wipe.
  ~NodeSetup() { core::crypto::wipe(identity); }
  NodeSetup() = default;
  NodeSetup(const NodeSetup&) = delete;
  NodeSetup& operator=(const NodeSetup&) = delete;

  // Const, so a failed attempt leaves the members intact for the next one. The node listens on all
  // IPv4 interfaces; port 0 lets the system choose a free port.
  Result<std::shared_ptr<conn::Node>, std::error_code> bind(std::uint16_t port) const {
    return conn::Node::bind(name, credentials, conn::SocketAddress::v4({0, 0, 0, 0}, port), relay, identity, mode,
                            context);
  }
};

// 50 tries with 10 ms before each add up to about half a second of waiting at most.
constexpr int kOwnPortRetries = 50;
constexpr std::chrono::milliseconds kOwnPortRetryDelay{10};

std::optional<std::uint32_t> registered_id(const conn::Node::RegisterOutcome& outcome) {
  if (!outcome) return std::nullopt;
  return outcome.value();
}

// The last step of going online, run when the node already accepts connections. Neither failure
// path stops the node.
Task<OnlineResult> finish_registration(shell::AppHandle app, std::shared_ptr<state::AppState> st,
                                       std::shared_ptr<conn::Node> node, std::shared_ptr<LanBeacon> beacon,
                                       std::shared_ptr<account::Account> acc) {
  conn::Node::RegisterOutcome outcome = co_await node->register_with_relay();
  if (const auto id = registered_id(outcome)) {
    node->start_heartbeat();
    core::log::info(kOnlineLogTarget, kRegisteredLog, {{"id", *id}});
    // The account gets the id as plain digits; the caller gets the formatted one.
    acc->set_relay_id(app, std::to_string(*id));
    // The beacon is null when discovery was not available or failed to start. It began announcing
    // before the id was known, so the id is added now.
    if (beacon) co_await beacon->update_announce(*id);
    start_relay_watches(node, *id, app, st, beacon);
    co_return core::ids::format_device_id(*id);
  }
  const conn::ConnectError& error = outcome.error();
  if (classify_register_failure(error) == RegisterFailure::Refused) {
    core::log::warn(kOnlineLogTarget, kRelayRefusedKeyLog);
    // Kept in the account for the next going online.
    auto fresh = co_await account::fetch_relay_access(app, true);
    // Registration is not repeated here: even with a new key in hand, this run still answers with
    // the refusal.
    if (!fresh) core::log::warn(kOnlineLogTarget, kNoNewRelayKeyLog, {{"error", fresh.error()}});
    co_return kestrune::err(std::string(i18n::tr(acc->is_guest() ? kRelayAuthGuestKey : kRelayAuthKey)));
  }
  const std::string text = conn::connect_error_text(error);
  core::log::info(kOnlineLogTarget, kRelayUnreachableLog, {{"error", text}});
  co_return kestrune::err(text);
}

// Everything after the account check, with the online lock held.
Task<OnlineResult> go_online_locked(shell::AppHandle app, std::shared_ptr<state::AppState> st,
                                    std::shared_ptr<account::Account> acc) {
  // One copy serves the whole run, so hooks replaced meanwhile take effect only at the next going
  // online.
  const HostHooks hooks = st->host_hooks->get();

  // The codec tables of the first stream, warmed while going online goes on.
  if (hooks.warm_codecs) {
    hooks.warm_codecs(app);
  } else {
    warm_codecs(*st);
  }

  // The relay grant goes into the settings; the rest of the run reads a copy.
  auto fetched = co_await account::fetch_relay_access(app, false);
  if (!fetched) co_return kestrune::err(std::move(fetched).error());
  const core::config::RelayAccess grant = std::move(fetched).value();
  st->settings->with([&](core::config::Config& c) {
    c.relay = grant.address;
    c.set_relay_key(grant.address, grant.key);
  });
  const core::config::Config config = st->settings->get();

  // Whatever an earlier online period left runs no more.
  std::uint16_t previous_port = 0;
  // Read before the take-down, which empties st->node; 0 means that no node was running.
  if (auto old = st->node->get()) previous_port = node_local_addr(*old).port;
  // The variant for lock holders: take_offline would wait for the online lock that this run
  // already holds.
  co_await take_offline_locked(app, st);
  crash_clean_up(app, hooks);

  core::log::info(kOnlineLogTarget, kResolvingRelayLog, {{"relay", config.relay}});
  std::string relay_text = config.relay;
  auto resolved = co_await util::resolve_relay(std::move(relay_text), hooks.resolver);
  if (!resolved) co_return kestrune::err(std::move(resolved).error());
  const conn::SocketAddress relay = resolved.value();
  core::log::info(kOnlineLogTarget, kBindingNodeLog, {{"relay", relay.to_string()}});

  NodeSetup setup;
  setup.name = device_name_of(config);
  setup.relay = relay;
  setup.credentials.relay_key = config.relay_key(config.relay);
  setup.credentials.relay_public_key = parse_relay_key(grant.server_key);
  {
    // The scope ends the loaded identity's life as soon as its keys are copied into the setup.
    const core::crypto::Identity identity = core::crypto::load_identity_key(core::crypto::identity_key_path(app.env));
    std::copy(identity.secret.begin(), identity.secret.end(), setup.identity.begin());
    std::copy(identity.public_key.begin(), identity.public_key.end(), setup.identity.begin() + 32);
  }
  setup.mode = static_cast<conn::NetworkMode>(config.network_mode);
  setup.context = hooks.node_context;
  // A configured port wins over the remembered one. With no configured port and 50123 remembered,
  // 50123 is tried; with neither, the port is 0 and the system picks.
  const std::uint16_t port = config.node_port != 0 ? config.node_port : st->remembered_node_port->load();

  auto bound = setup.bind(port);
  // The node stopped just now closes its sockets on its loops' strands once
  // its last holder lets go (a receive loop may be handling a datagram): the
  // port it held is worth a short wait before a fresh one.
  if (!bound && port != 0 && port == previous_port && bound.error() == std::errc::address_in_use) {
    // Only a port still in use is worth another try; a different error ends the loop at once. The
    // sleep suspends this task without blocking its thread, so the old node's loops can go on
    // closing their sockets.
    for (int i = 0; i < kOwnPortRetries && !bound && bound.error() == std::errc::address_in_use; ++i) {
      co_await core::runtime::system_clock().sleep_for(kOwnPortRetryDelay);
      bound = setup.bind(port);
    }
  }
  if (!bound) {
    const std::string error = bound.error().message();
    // A port the user configured is never swapped for another; the error names it instead. Port 0
    // has no fallback left either. Only a remembered port reaches the lines below: if 50123 is
    // taken, it is forgotten and the system picks, say, 50200, which is then remembered.
    if (config.node_port != 0) co_return kestrune::err(port_in_use_text(config.node_port, error));
    if (port == 0) co_return kestrune::err(error);
    core::log::info(kOnlineLogTarget, kRememberedPortTakenLog, {{"port", port}});
    st->remembered_node_port->store(0);
    bound = setup.bind(0);
    if (!bound) co_return kestrune::err(bound.error().message());
  }
  std::shared_ptr<conn::Node> node = std::move(bound).value();

  // The port lives in memory only, so the next going online binds it again.
  const std::uint16_t node_port = node_local_addr(*node).port;
  if (node_port != 0) st->remembered_node_port->store(node_port);
  // Stored before the event goes out, so a listener that reads the state on hearing it finds the
  // new port.
  st->node_port->store(node_port, std::memory_order_release);
  emit_online_event(app, *st, kNodePortEvent, core::json::Value(node_port));

  std::shared_ptr<LanBeacon> beacon;
  if (!hooks.start_discovery) {
    // Missing or failed discovery is only logged; the host can still be reached through the relay,
    // and the beacon stays null.
    core::log::warn(kOnlineLogTarget, kDiscoveryFailedLog, {{"e", kNoDiscoveryText}});
  } else {
    BeaconStart start{lan_ipv4_addresses(), setup.name, node_port, node->public_key(), &node->runtime()};
    auto started = hooks.start_discovery(start);
    if (!started) {
      core::log::warn(kOnlineLogTarget, kDiscoveryFailedLog, {{"e", started.error()}});
    } else {
      beacon = std::move(started).value();
      core::log::info(kOnlineLogTarget, kDiscoveryStartedLog, {{"port", node_port}, {"name", setup.name}});
      // Going offline leaves this slot alone, so a beacon from an earlier online period is
      // replaced here.
      st->discovery->set(beacon);
    }
  }

  // A password shown before going online no longer opens a session.
  st->session_password->set(core::service::generate_password());

  // Only the relay's address is passed on: a relay at port 4000 becomes the same address with port
  // 0.
  std::optional<conn::SocketAddress> relay_ip = relay;
  relay_ip->port = 0;
  Task<> loop = accept_loop(node, app, st, setup.name, relay_ip, hooks.serve_connection);
  TaskHandle accept = TaskHandle::spawn(core::runtime::executor(node->runtime()), std::move(loop), "accept loop");
  { auto previous = st->node->with([&](std::shared_ptr<conn::Node>& n) { return std::exchange(n, node); }); }
  {
    // The take-down has already emptied this slot, so an earlier handle is not expected; one found
    // anyway is aborted. Storing the new handle is what lets stop_node end the loop.
    auto previous = st->accept_task->with([&](std::optional<TaskHandle>& t) { return std::exchange(t, std::move(accept)); });
    if (previous) previous->abort();
  }

  // The accept loop runs: the router may now forward the node port.
  port_map::apply_setting(app, st, node);

  co_return co_await finish_registration(app, st, node, beacon, acc);
}

}  // namespace

// The account is checked only after the lock is held, so a run that waited behind a sign-out's
// take-down judges the account as it is then. The lock is released when the whole run has ended,
// registration included.
Task<OnlineResult> go_online(shell::AppHandle app, std::shared_ptr<state::AppState> st) {
  auto turn = co_await st->online_lock->acquire();
  auto acc = app.states ? app.states->try_get<account::Account>() : nullptr;
  if (!acc || !acc->signed_in_or_guest()) co_return kestrune::err(std::string(i18n::tr(kSignInKey)));
  co_return co_await go_online_locked(app, st, acc);
}

void register_online_commands(commands::Registry& registry, const shell::AppHandle& app) {
  using Row = commands::rows::go_online;
  registry.set<Row>(
      [app](commands::AppHandle, std::shared_ptr<state::AppState> st) -> Task<commands::Answer<Row>> {
        auto r = co_await go_online(app, st);
        if (!r) co_return kestrune::err(std::move(r).error());
        co_return commands::Reply::of(r.value());
      });
}

// Does nothing unless the account is already among the app's states, so it must be called after
// the account is added.
void install_go_offline_hook(const shell::AppHandle& app) {
  auto acc = app.states ? app.states->try_get<account::Account>() : nullptr;
  if (!acc) return;
  // Starts from the hooks already installed and replaces only go_offline, so the others survive
  // set_hooks.
  account::Hooks hooks = acc->hooks();
  hooks.go_offline = [](const shell::AppHandle& a) {
    // Spawned because the hook is a plain function that cannot await the take-down. The handle is
    // captured by copy, as the task can outlive the hook's argument.
    core::runtime::spawn(
        [a]() -> Task<> { co_await go_offline(a); }, "go offline");
  };
  acc->set_hooks(std::move(hooks));
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::host
