/*
 * Keeps a router's port mapping alive for a node for as long as the node exists. start_with spawns
 * run on a strand; run calls try_map to renew or create a mapping, publishes the result to the
 * node and to a watch channel, and then waits for a timer, a refresh or a stop. The handle and the
 * task share one block that carries the notifications, the cancellation signal and the done flag.
 * stop lets the task delete its mapping first, while cancelling or dropping the handle only ends
 * the task.
 */
#include "kestrune-core/portmap/controller.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/select.hpp"
#include "platform/random.hpp"
#include "platform/routes.hpp"

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::core::portmap {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string_view json_name(MapProtocol p) {
  switch (p) {
    case MapProtocol::Pcp: return "pcp";
    case MapProtocol::NatPmp: return "nat-pmp";
    case MapProtocol::Upnp: return "upnp";
  }
  return "pcp";
}

std::string_view log_name(MapProtocol p) {
  switch (p) {
    case MapProtocol::Pcp: return "Pcp";
    case MapProtocol::NatPmp: return "NatPmp";
    case MapProtocol::Upnp: return "Upnp";
  }
  return "Pcp";
}

// Without a mapping this is the bare JSON word null, not an empty object.
std::string status_json(const std::optional<Status>& status) {
  if (!status) return "null";
  // Both texts are plain ASCII without quotes or backslashes.
  return std::string("{\"method\":\"") + std::string(json_name(status->method)) + "\",\"external\":\"" +
         status->external.to_string() + "\"}";
}

std::string debug_text(const Status& status) {
  return std::string("Status { method: ") + std::string(log_name(status.method)) +
         ", external: " + status.external.to_string() + " }";
}

// Relies on the variant listing its alternatives in the order of MapProtocol's values; reordering
// either one alone would mislabel mappings.
MapProtocol protocol_of(const Mapping& m) { return static_cast<MapProtocol>(m.index()); }
std::uint16_t internal_port_of(const Mapping& m) {
  return std::visit([](const auto& v) { return v.internal_port; }, m);
}
SocketAddress external_of(const Mapping& m) {
  return std::visit([](const auto& v) { return v.external; }, m);
}

bool is_public_ipv4(const Ipv4& ip) {
  const auto a = ip[0], b = ip[1];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  return true;
}

std::chrono::nanoseconds renew_delay(MapProtocol p, std::uint32_t granted) {
  // A UPnP lease of 0 means the mapping does not expire, so halving it would make no sense.
  if (p == MapProtocol::Upnp && granted == 0) return kPermanentLeaseRenew;
  // Half, keeping the half second of an odd count.
  const std::chrono::nanoseconds half = std::chrono::milliseconds(std::uint64_t{granted} * 500);
  return half < kMinRenew ? std::chrono::nanoseconds(kMinRenew) : half;
}

std::optional<Ipv4> find_gateway() {
  const auto target = connection::ProbeTargets{}.v4;
  return platform::default_ipv4_gateway({target.ip[0], target.ip[1], target.ip[2], target.ip[3]});
}

namespace {

// Takes the first four bytes, so the address has to be IPv4; try_map checks is_v6 before it
// converts the node's local address.
Ipv4 ipv4_of(const SocketAddress& a) { return {a.ip[0], a.ip[1], a.ip[2], a.ip[3]}; }

std::string dotted(const Ipv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

// An empty address withdraws what was published earlier.
void set_public(const MapOptions& options, Node& node, std::optional<SocketAddress> addr) {
  if (options.set_public) {
    options.set_public(node, addr);
  } else {
    connection::set_mapped_addr(node, addr);
  }
}

// The lookup runs through run_blocking, so it does not hold up the strand of the mapping task.
// `options` is a reference and must outlive the coroutine; run keeps it in its own frame.
runtime::Task<std::optional<Ipv4>> lookup_gateway(const MapOptions& options) {
  std::function<std::optional<Ipv4>()> look = options.find_gateway;
  if (!look) look = [] { return find_gateway(); };
  co_return co_await runtime::run_blocking(std::move(look));
}

// Step 7: a mapping whose external address is not public is deleted again.
runtime::Task<AttemptOutcome> finish(Mapping mapping, std::uint32_t granted) {
  const SocketAddress ext = external_of(mapping);
  const Ipv4 ip = ipv4_of(ext);
  if (!is_public_ipv4(ip)) {
    co_await unmap(mapping);
    // A router without a public address gets its own retry interval, separate from that of
    // ordinary failures.
    co_return NoMapping{"the router has no public address (" + dotted(ip) + ")", kNoPublicRetryAfter};
  }
  const MapProtocol p = protocol_of(mapping);
  co_return Mapped{std::move(mapping), renew_delay(p, granted)};
}

std::uint32_t seconds_of(std::chrono::seconds s) { return static_cast<std::uint32_t>(s.count()); }

}  // namespace

// Makes one attempt: renew `previous` if it still fits, otherwise delete it and try PCP, NAT-PMP
// and UPnP for a new one. The caller gives the mapping up and gets one back only inside Mapped. A
// failed renewal ends the attempt without trying other protocols, and the next attempt then starts
// afresh.
runtime::Task<AttemptOutcome> try_map(std::optional<Mapping> previous, const MapOptions& options,
                                      std::weak_ptr<Node> weak) {
  std::uint16_t node_port = 0;
  std::optional<Ipv4> lan;
  {
    // The strong reference lasts only for this block, so a slow router cannot keep the node alive
    // through the awaits below.
    auto node = weak.lock();
    if (!node) co_return NodeGone{};
    std::optional<std::uint16_t> port;
    if (options.node_port) {
      port = options.node_port(*node);
    } else {
      port = node->local_addr().port;
    }
    if (!port) co_return NoMapping{"the node's socket has no local address", kRetryAfter};
    node_port = *port;
    if (options.lan_address) {
      lan = options.lan_address(*node);
    } else if (auto a = connection::local_ipv4(*node); a && !a->is_v6()) {
      lan = ipv4_of(*a);
    }
  }  // the rest of the attempt does not hold the node

  if (previous) {
    const Mapping& held = *previous;
    bool fits = internal_port_of(held) == node_port;
    if (fits && std::holds_alternative<UpnpHeld>(held)) {
      fits = lan && *lan == std::get<UpnpHeld>(held).internal_client;
    }
    if (fits) {
      if (const auto* pcp = std::get_if<PcpMapping>(&held)) {
        // PCP recognises the owner of a mapping by its nonce, so a renewal must send the original
        // one. The current external address and port go along as the suggestion, so that the
        // router can keep them.
        auto call = pmp::pcp_map(pcp->gateway, pcp->nonce, kPmpLifetime, pcp->internal_port, ipv4_of(pcp->external),
                                 pcp->external.port);
        auto r = co_await std::move(call);
        if (!r) co_return NoMapping{"PCP: " + r.error().text(), kRetryAfter};
        // The copy carries over the gateway, nonce and port; only what the router granted is
        // replaced.
        PcpMapping renewed = *pcp;
        renewed.external = r->external;
        renewed.lifetime = seconds_of(r->lifetime);
        co_return co_await finish(Mapping(renewed), renewed.lifetime);
      }
      if (const auto* nat = std::get_if<NatPmpMapping>(&held)) {
        auto call = pmp::nat_pmp_map(nat->gateway, kPmpLifetime, nat->internal_port, nat->external.port);
        auto r = co_await std::move(call);
        if (!r) co_return NoMapping{"NAT-PMP: " + r.error().text(), kRetryAfter};
        NatPmpMapping renewed = *nat;
        renewed.external = r->external;
        renewed.lifetime = seconds_of(r->lifetime);
        co_return co_await finish(Mapping(renewed), renewed.lifetime);
      }
      // The PCP and NAT-PMP cases have returned by now, so UPnP is what remains.
      const auto& up = std::get<UpnpHeld>(held);
      const SocketAddress local = SocketAddress::v4(up.internal_client, up.internal_port);
      auto call = upnp::add_mapping(up.service, local, kUpnpLease, up.external.port);
      auto r = co_await std::move(call);
      if (!r) co_return NoMapping{"UPnP: " + r.error().text(), kRetryAfter};
      UpnpHeld renewed = up;
      renewed.service = r->service;
      renewed.external = r->external;
      renewed.lease = r->lease;
      co_return co_await finish(Mapping(renewed), renewed.lease);
    }
    // The old mapping goes before a new one is requested, so the router does not keep forwarding
    // to a port or host no longer in use. `held` refers into `previous`, so the reset has to come
    // after this await.
    co_await unmap(held);
    previous.reset();
  }

  std::vector<std::string> failures;
  std::optional<SocketAddress> gateway = options.gateway;
  if (!gateway) {
    if (auto ip = co_await lookup_gateway(options); ip) gateway = SocketAddress::v4(*ip, pmp::kServerPort);
  }
  if (!gateway) {
    failures.emplace_back("no IPv4 gateway");
  } else {
    // A new mapping gets a fresh random nonce, which is stored with it for the renewals.
    pmp::Nonce nonce{};
    platform::os_random().fill(nonce);
    auto call = pmp::pcp_map(*gateway, nonce, kPmpLifetime, node_port, Ipv4{0, 0, 0, 0}, node_port);
    auto r = co_await std::move(call);
    if (r) {
      PcpMapping m{*gateway, nonce, node_port, r->external, seconds_of(r->lifetime)};
      co_return co_await finish(Mapping(m), m.lifetime);
    }
    // PCP and NAT-PMP share a server port, so this error means that something answered but speaks
    // the older protocol. After any other error, such as no answer, NAT-PMP is not tried.
    if (r.error().kind == pmp::PmpError::Kind::UnsupportedVersion) {
      auto nat_call = pmp::nat_pmp_map(*gateway, kPmpLifetime, node_port, node_port);
      auto n = co_await std::move(nat_call);
      if (n) {
        NatPmpMapping m{*gateway, node_port, n->external, seconds_of(n->lifetime)};
        co_return co_await finish(Mapping(m), m.lifetime);
      }
      failures.push_back("NAT-PMP: " + n.error().text());
    } else {
      failures.push_back("PCP: " + r.error().text());
    }
  }
  // UPnP does its own discovery and so runs even when no gateway was found, but the router must be
  // told which LAN address to forward to.
  if (lan) {
    auto call = upnp::map_port(options.ssdp_addr, *lan, node_port, kUpnpLease);
    auto u = co_await std::move(call);
    if (u) {
      UpnpHeld m{u->service, *lan, node_port, u->external, u->lease};
      co_return co_await finish(Mapping(m), m.lease);
    }
    failures.push_back("UPnP: " + u.error().text());
  } else {
    failures.emplace_back("UPnP: no LAN address");
  }
  std::string reason;
  // With neither a gateway nor a LAN address the reason reads "no IPv4 gateway; UPnP: no LAN
  // address".
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) reason += "; ";
    reason += failures[i];
  }
  co_return NoMapping{std::move(reason), kRetryAfter};
}

// ---- the task and its handle

struct PortMapHandle::Shared {
  // The handle, the task and its completion handler each hold this block through a shared_ptr, so
  // the handle may go away before the task ends.
  explicit Shared(const runtime::Executor& ex, runtime::Clock& c) : strand(asio::make_strand(ex)), clock(&c) {}
  asio::strand<runtime::Executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  // Atomic because finished() and stop() read it without being on the strand.
  std::atomic<bool> done{false};
  runtime::Notify ended;
  runtime::Notify stop;
  runtime::Notify refresh;
  runtime::Clock* clock;
};

namespace {

enum class Wake { Timer, Refresh, Stop };
struct WaitEvent {
  Wake wake = Wake::Timer;
  std::uint64_t round = 0;  // a timer event is only good for its own wait
};

// The parameters are taken by value because the coroutine outlives the call that starts it.
runtime::Task<> run(std::weak_ptr<Node> weak, MapOptions options, std::shared_ptr<PortMapHandle::Shared> shared,
                    runtime::WatchSender<std::optional<Status>> status_tx) {
  runtime::Clock& clock = *shared->clock;
  std::optional<Mapping> held;
  std::uint32_t failures = 0;
  bool published_any = false;
  std::optional<Status> published;

  std::uint64_t round = 0;
  runtime::MonoTime deadline = clock.now();
  const auto seed = static_cast<std::uint32_t>(platform::os_random().next_u64());
  // The sources below capture locals by reference, so `select` must stay declared after them in
  // order to be destroyed first.
  runtime::Select<WaitEvent> select(seed);
  select.add({.poll = {}, .wait = [&]() -> runtime::Task<WaitEvent> {
                // Noted before sleeping, so the event tells which wait the timer belonged to.
                const std::uint64_t mine = round;
                co_await clock.sleep_until(deadline);
                co_return WaitEvent{Wake::Timer, mine};
              }});
  select.add({.poll = {}, .wait = [&]() -> runtime::Task<WaitEvent> {
                co_await shared->refresh.notified();
                co_return WaitEvent{Wake::Refresh, 0};
              }});
  select.add({.poll = {}, .wait = [&]() -> runtime::Task<WaitEvent> {
                co_await shared->stop.notified();
                co_return WaitEvent{Wake::Stop, 0};
              }});

  for (;;) {
    // Leaves `held` empty during the attempt, so a failure cannot leave an outdated mapping
    // behind.
    auto attempt = try_map(std::exchange(held, std::nullopt), options, weak);
    AttemptOutcome outcome = co_await std::move(attempt);
    std::chrono::nanoseconds wait{0};
    if (std::holds_alternative<NodeGone>(outcome)) co_return;
    if (auto* m = std::get_if<Mapped>(&outcome)) {
      const Status now = status_of(m->mapping);
      // A renewal that keeps method and address is not logged, which avoids a record for each
      // lease period.
      if (!published || *published != now) {
        log::info(kLogTarget, "port mapping: the router maps the node port",
                  {{"method", log_name(now.method)},
                   {"external", now.external.to_string()},
                   {"renew_secs", static_cast<std::uint64_t>(
                                      std::chrono::duration_cast<std::chrono::seconds>(m->renew_after).count())}});
      }
      // The node learns its address before watchers are told, so whoever reacts to the status
      // finds the node up to date.
      if (auto node = weak.lock()) set_public(options, *node, now.external);
      status_tx.send(now);
      published = now;
      published_any = true;
      held = std::move(m->mapping);
      failures = 0;
      wait = m->renew_after;
    } else {
      auto& no = std::get<NoMapping>(outcome);
      // Only the first of a run of failures is logged at info level; a success resets the count.
      if (failures++ == 0) {
        log::info(kLogTarget, "port mapping: no mapping", {{"reason", no.reason}});
      } else {
        log::debug(kLogTarget, "port mapping: no mapping", {{"reason", no.reason}});
      }
      if (auto node = weak.lock()) set_public(options, *node, std::nullopt);
      status_tx.send(std::nullopt);
      // Forgetting the last status makes the next success log again, even with the same address.
      published.reset();
      wait = no.retry_after;
    }
    (void)published_any;

    // Makes earlier timers invalid. If a refresh cuts short wait 1, its timer may still fire
    // during wait 2, but it carries round 1 and is skipped below.
    ++round;
    deadline = clock.now() + wait;
    WaitEvent ev;
    for (;;) {
      auto next = select.next();
      auto [src, e] = co_await std::move(next);
      (void)src;
      if (e.wake == Wake::Timer && e.round != round) continue;  // left over from an earlier wait
      ev = e;
      break;
    }
    // A timer and a refresh both lead to another attempt, so a refresh amounts to an early
    // renewal.
    if (ev.wake != Wake::Stop) continue;

    if (held) {
      Mapping taking = std::move(*held);
      held.reset();
      auto removal = unmap(taking);
      // The time limit keeps a silent router from holding up the stop; a mapping that was not
      // deleted then lasts until its lease ends.
      co_await runtime::with_timeout(clock, kStopDeleteLimit, std::move(removal));
    }
    if (auto node = weak.lock()) set_public(options, *node, std::nullopt);
    status_tx.send(std::nullopt);
    co_return;
  }
}

}  // namespace

PortMapHandle start(std::shared_ptr<Node> node) { return start_with(std::move(node), MapOptions{}, runtime::executor()); }

PortMapHandle start_with(std::shared_ptr<Node> node, MapOptions options, const runtime::Executor& ex) {
  runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
  PortMapHandle h;
  h.shared_ = std::make_shared<PortMapHandle::Shared>(ex, clock);
  // The channel starts empty, so status() reports no mapping until the first attempt succeeds.
  auto [tx, rx] = runtime::make_watch<std::optional<Status>>(std::nullopt);
  h.status_ = std::move(rx);
  auto s = h.shared_;
  std::weak_ptr<Node> weak = node;
  // Drops this function's strong reference before the task is spawned, so the node's lifetime
  // stays with its owners.
  node.reset();
  asio::co_spawn(s->strand, run(std::move(weak), std::move(options), s, std::move(tx)),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                   // The flag is set before the notification, because a waiter in stop() that
                   // wakes checks it to decide whether to go on waiting.
                   s->done = true;
                   s->ended.notify_all();
                   // A fault of the task ends only the task; cancellation is quiet.
                   runtime::detail::report_task_end(e, "port mapping");
                 }));
  return h;
}

// The task this handle already had is cancelled before the other is taken over. The self-check
// keeps an assignment to itself from cancelling its own task.
PortMapHandle& PortMapHandle::operator=(PortMapHandle&& o) noexcept {
  if (this != &o) {
    cancel();
    shared_ = std::move(o.shared_);
    status_ = std::move(o.status_);
  }
  return *this;
}

PortMapHandle::~PortMapHandle() { cancel(); }

void PortMapHandle::cancel() {
  if (!shared_) return;
  auto s = std::exchange(shared_, nullptr);
  // A cancellation signal is not thread-safe, so the emit is posted to the strand the task runs
  // on. Cancel therefore returns before the task has ended, and a second call finds no shared
  // block and does nothing.
  asio::post(s->strand, [s] {
    if (!s->done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

void PortMapHandle::refresh() const {
  if (shared_) shared_->refresh.notify_one();
}

std::optional<Status> PortMapHandle::status() const { return status_ ? status_->borrow() : std::nullopt; }

// An empty handle, whether moved from or cancelled, counts as finished.
bool PortMapHandle::finished() const { return !shared_ || shared_->done; }

runtime::Task<> PortMapHandle::stop(PortMapHandle handle) {
  // With shared_ emptied, the handle's destructor has nothing to cancel, which gives the task time
  // to delete its mapping.
  auto s = std::exchange(handle.shared_, nullptr);  // let go without cancelling
  if (!s) co_return;
  s->stop.notify_one();
  // The block is passed as a parameter rather than captured, because the lambda object is gone
  // after this statement while the coroutine still runs.
  auto joining = [](std::shared_ptr<Shared> st) -> runtime::Task<> {
    while (!st->done) co_await st->ended.notified();
  }(s);
  // Waiting is bounded too, so the return does not guarantee that the task has ended.
  co_await runtime::with_timeout(*s->clock, kStopWait, std::move(joining));
}

}  // namespace kestrune::core::portmap

#pragma GCC diagnostic pop
