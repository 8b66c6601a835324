/*
 * Turns typed text into a connected session. connect_to_target lets the account refuse first, then
 * tries the text as an address, and only if that yields nothing as a device id. For an id,
 * expected_key supplies the key to insist on, a matching LAN entry is tried under a time limit,
 * and the node's rendezvous is the fallback. The key has to be known before the LAN step, and
 * remembering it needs the finished session.
 */
#include "app/viewer/connect_target.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <variant>

#include "app/account/account.hpp"
#include "app/host_keys/lookup.hpp"
#include "app/i18n/tr.hpp"
#include "app/viewer/connect_error_text.hpp"
#include "app/viewer/connect_lan.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/ids/device_id.hpp"
#include "kestrune-core/known_peers/known_peers.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/hop.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::viewer {

namespace conn = core::connection;
using conn::SocketAddress;
using core::runtime::Task;

namespace {

SocketAddress socket_address_of(const platform::IpAddress& ip, std::uint16_t port) {
  // The scope id is carried along because a link-local IPv6 address is ambiguous without its
  // interface.
  if (ip.is_v6()) return SocketAddress::v6(ip.bytes, port, 0, ip.scope_id);
  return SocketAddress::v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, port);
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  // Five digits at most keep v at or below 99999, so it cannot overflow; 65536 passes here and
  // fails the range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::filesystem::path pin_folder(const shell::AppHandle& app) {
  // Without a config folder the pins live in the working directory, for reading and remembering
  // alike.
  return core::fs::config_dir(app.env).value_or(std::filesystem::path("."));
}

// On the blocking pool: the system resolver may wait on the network.
Task<std::vector<platform::IpEndpoint>> resolve_name(Resolver resolver, std::string host, std::uint16_t port) {
  // The parameters are held by value in the coroutine's frame, since the call runs on another
  // thread after the caller's locals have been moved from.
  auto r = resolver(host, port);
  if (!r) co_return std::vector<platform::IpEndpoint>{};
  co_return std::move(r).value();
}

bool ends_the_connect(const conn::ConnectError& e) {
  // These two end the whole attempt. Treated as ordinary failures they would be followed by a
  // relay attempt, and the refusal would never be shown.
  return std::holds_alternative<conn::connect_error::IdentityChanged>(e) ||
         std::holds_alternative<conn::connect_error::Downgrade>(e);
}

}  // namespace

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<std::optional<SocketAddress>> resolve_target(std::string_view trimmed, Resolver resolver) {
  // Numeric forms go first: the split at the last colon would otherwise read fe80::1 as host
  // "fe80:" with port 1.
  if (auto a = SocketAddress::parse(trimmed)) co_return *a;
  if (auto ip = platform::IpAddress::parse(trimmed)) co_return socket_address_of(*ip, kDefaultPeerPort);
  // Bare words and plain digits stop here, so an ungrouped device id costs no name look-up. A
  // single-label name gets through only with a port, as in myhost:7000.
  if (trimmed.find_first_of(".:") == std::string_view::npos) co_return std::nullopt;
  std::string host(trimmed);
  std::uint16_t port = kDefaultPeerPort;
  if (const auto colon = trimmed.rfind(':'); colon != std::string_view::npos) {
    auto p = port_of(trimmed.substr(colon + 1));
    if (!p) co_return std::nullopt;
    host = std::string(trimmed.substr(0, colon));
    port = *p;
  }
  if (!resolver) resolver = platform::resolve_host;
  // A failed look-up is no answers: the name may still be a device id.
  auto looking_up = resolve_name(std::move(resolver), std::move(host), port);
  const std::vector<platform::IpEndpoint> all =
      co_await core::runtime::run_on(core::runtime::blocking_executor(), std::move(looking_up));
  if (all.empty()) co_return std::nullopt;
  auto v4 = std::find_if(all.begin(), all.end(), [](const platform::IpEndpoint& e) { return !e.address.is_v6(); });
  const auto& pick = v4 != all.end() ? *v4 : all.front();
  // The port is taken from the chosen endpoint, so a custom resolver has to fill it in.
  co_return socket_address_of(pick.address, pick.port);
}

Task<ExpectedKeyLookup> expected_key(shell::AppHandle app, std::string relay, std::uint32_t id,
                                     core::runtime::Clock* clock) {
  if (auto pin = core::known_peers::lookup(pin_folder(app), relay, id)) {
    // A pin is never overruled by what the account lists.
    co_return ExpectedKeyLookup{ExpectedKey{pin->key, pin->v6}, false};
  }
  auto& account = account::state(app);
  // An empty result means no expected key: the LAN step is skipped and the rendezvous runs without
  // a pin.
  if (account.is_guest() || !account.is_signed_in()) co_return ExpectedKeyLookup{};
  auto listed = co_await host_keys::lookup(app, id, clock);
  if (!listed) co_return ExpectedKeyLookup{};
  co_return ExpectedKeyLookup{ExpectedKey{listed->key, listed->v6}, true};
}

Task<Result<ConnectedTarget, std::string>> connect_to_target(std::string target, std::string relay,
                                                            std::shared_ptr<LanDiscovery> discovery,
                                                            shell::AppHandle app, std::shared_ptr<conn::Node> node,
                                                            core::config::NetworkMode mode, ConnectOptions options) {
  // The result is false when the connect is refused, and its error is the text handed back.
  if (auto refused = account::state(app).refuse_guest_connect(); !refused) {
    co_return kestrune::err(std::move(refused).error());
  }
  auto& clock = options.clock ? *options.clock : node->clock();
  // Lives in this frame, so the view passed to resolve_target stays valid across the wait.
  const std::string trimmed(core::text::trim(target));

  if (auto addr = co_await resolve_target(trimmed, std::move(options.resolver))) {
    // An address names the host itself: no pin, no account, no LAN table,
    // and the network mode does not apply.
    auto direct = co_await node->connect_direct(*addr, std::nullopt, false);
    if (!direct) co_return kestrune::err(conn::connect_error_text(direct.error()));
    co_return ConnectedTarget{std::move(direct).value(), addr->to_string(), false, 0};
  }

  const auto id = core::ids::parse_device_id(trimmed);
  // A name that did not resolve also ends here unless it parses as a device id.
  if (!id) co_return kestrune::err(i18n::tr_owned(kBadTargetKey));

  const ExpectedKeyLookup expected = co_await expected_key(app, relay, *id, &clock);
  std::optional<ConnectedTarget> connected;

  // Without an expected key an announcement could not be checked, so the LAN is left out.
  if (discovery && mode != core::config::NetworkMode::RelayOnly && expected.key) {
    const auto peers = co_await discovery->lookup();
    // Released once the table is read, so the discovery is not held through the connect attempts.
    discovery.reset();
    if (auto lan = lan_match(peers, *id, expected.key->key)) {
      auto attempt = co_await core::runtime::with_timeout(
          clock, kLanAttemptLimit, node->connect_direct(*lan, expected.key->key, expected.key->v6));
      // Two layers: the outer value is missing when the time limit passed, the inner one is the
      // connect's own result.
      if (attempt && attempt->ok()) {
        core::log::info(kConnectTarget, kLanConnectedLog,
                        {{"addr", lan->to_string()}, {"id", core::ids::format_device_id(*id)}});
        connected.emplace(ConnectedTarget{std::move(*attempt).value(), {}, false, 0});
      } else if (attempt && ends_the_connect(attempt->error())) {
        co_return kestrune::err(connect_error_text(std::move(*attempt).error(), *id, expected.from_account));
      } else {
        core::log::info(kConnectTarget, kLanFallbackLog, {{"addr", lan->to_string()}});
      }
    }
  } else {
    discovery.reset();
  }

  if (!connected) {
    std::optional<proto::PublicKey> pinned;
    // With no expected key this stays empty and the v6 argument below is false.
    if (expected.key) pinned = expected.key->key;
    auto rendezvous = co_await node->connect(*id, pinned, expected.key && expected.key->v6);
    if (!rendezvous) co_return kestrune::err(connect_error_text(std::move(rendezvous).error(), *id, expected.from_account));
    auto r = std::move(rendezvous).value();
    connected.emplace(ConnectedTarget{std::move(r.session), {}, r.relayed, r.rate_cap_kbps});
  }

  // An existing pin is kept; a first connect pins the key the handshake proved.
  co_await core::known_peers::remember(pin_folder(app), relay, *id, connected->session);
  // Both the LAN and the relay route left the display text empty until here.
  connected->display = core::ids::format_device_id(*id);
  co_return std::move(*connected);
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::viewer
