/*
 * Runs the receiving side of a stream: binds a UDP socket, then loops until told to stop or the
 * socket fails. Each accepted datagram goes into the reorder buffer, which releases packets into
 * `ready`; `assemble` feeds those to the assembler and queues the finished units. Timeouts and
 * foreign datagrams also trigger the release of aged packets, so a lost packet cannot hold the
 * others back for as long as nothing else arrives. A watch counts what came and reports when no
 * picture results.
 */
#include "kestrune-render/stream/receiver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "kestrune-render/stream/assembler.hpp"
#include "kestrune-render/stream/play_watch.hpp"
#include "kestrune-render/stream/reorder_buffer.hpp"

namespace kestrune::render::stream {
namespace {

constexpr const char* kEnvMaxDelay = "KESTRUNE_MAXDELAY";

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a 5 still fits, a 6 does
    // not.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

template <class... A>
std::string text(std::string_view format, A&&... args) {
  // The formats arrive as run-time values, so a placeholder that does not match its argument
  // throws here instead of failing to compile.
  return fmt::format(fmt::runtime(format), std::forward<A>(args)...);
}

}  // namespace

bool accepts_source(const platform::IpAddress& bound, const std::vector<platform::IpAddress>& sources,
                    const platform::IpAddress& from) {
  // A given list decides alone, even for a loopback bind.
  if (!sources.empty()) return std::find(sources.begin(), sources.end(), from) != sources.end();
  // Without a list, datagrams are taken only when bound to an IPv4 loopback address; on any other
  // address everything is refused.
  return !bound.is_v6() && bound.bytes[0] == 127;
}

std::atomic<std::uint64_t>& max_delay_override() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::chrono::microseconds max_reorder_delay(const EnvLookup& env) {
  // A number in the environment wins over the override, and 0 counts as a real delay there. Text
  // that is not a number falls through to the next choice.
  if (auto value = env(kEnvMaxDelay)) {
    if (auto us = parse_u64(*value)) {
      // Beyond this a delay is "forever" anyway; keeps time arithmetic in range.
      constexpr std::uint64_t kCap = std::uint64_t{1} << 52;
      return std::chrono::microseconds(static_cast<std::int64_t>(std::min(*us, kCap)));
    }
  }
  // Here 0 means not set. Relaxed order is enough, as no other data is published with the value.
  const std::uint64_t override_us = max_delay_override().load(std::memory_order_relaxed);
  if (override_us != 0) {
    return std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(override_us, std::uint64_t{1} << 52)));
  }
  return kDefaultMaxDelay;
}

// Blocks its thread until `stop` is set or the socket fails. `deps` is held by reference
// throughout; its diagnostics, bound and stall callbacks may be empty, but the clock is used
// without a check.
void run_receiver(std::uint16_t port, VideoCodec codec, std::shared_ptr<AccessUnitQueue> queue,
                  std::shared_ptr<std::atomic<bool>> stop, const ReceiverDeps& deps) {
  const std::string address = deps.bind_address.to_string();
  auto say = [&](const std::string& line) {
    if (deps.diag) deps.diag(diag_line(line));
  };

  platform::BindHooks hooks;
  // Lets a stop request end the wait for a busy port as well.
  hooks.stop = [&] { return stop->load(); };
  hooks.prepare = [](platform::UdpSocket& s) { (void)s.set_recv_buffer(kRecvBufferBytes); };
  hooks.busy = [&](int attempt, const platform::NetError&) { say(text(kBindBusy, address, port, attempt)); };
  hooks.sleep = deps.sleep;
  hooks.open = deps.open;
  auto bound = platform::bind_udp_with_retries(platform::IpEndpoint{deps.bind_address, port},
                                               platform::BindRetries{kBindAttempts, kBindPause}, hooks);
  switch (bound.end) {
    case platform::BindEnd::Bound:
      break;
    case platform::BindEnd::Stopped:
      return;
    case platform::BindEnd::Failed:
      say(text(kBindFailed, address, port, bound.error.to_string()));
      return;
    case platform::BindEnd::StillBusy:
      say(text(kBindStillBusy, address, port, bound.error.to_string()));
      return;
  }
  // A bounded read brings the loop back to its stop test even when nothing arrives.
  std::unique_ptr<platform::UdpSocket> socket = std::move(bound.socket);
  (void)socket->set_recv_timeout(kReadTimeout);
  if (deps.on_bound) {
    if (auto local = socket->local_endpoint()) deps.on_bound(*local);
  }

  AccessUnitAssembler assembler(codec);
  ReorderBuffer reorder;
  ReadyList ready;
  ready.reserve(ReorderBuffer::kReleaseLimit + 1);
  Bytes buffer(kReadBufferBytes);

  PlayWatch watch(deps.clock->now());
  auto assemble = [&] {
    for (Bytes& packet : ready) {
      if (auto unit = assembler.push(packet)) {
        watch.on_unit();
        queue->push(std::move(*unit));
      }
    }
    ready.clear();
  };

  while (!stop->load()) {
    // Asked before each read, so a stream that delivers nothing at all is still reported, one
    // timeout late at most.
    if (WatchWord word = watch.tick(deps.clock->now()); !word.lines.empty()) {
      for (const std::string& line : word.lines) say(line);
      if (deps.on_stall_reason) deps.on_stall_reason(word.reason);
    }
    auto got = socket->recv_from(buffer);
    if (!got) {
      if (got.error().is_timeout()) {
        // The delay is looked up on each pass, so a changed override takes effect while the stream
        // runs.
        reorder.expire(deps.clock->now(), max_reorder_delay(deps.env), ready);
        assemble();
        continue;
      }
      // Any other error ends the receiver without a new bind; units already queued can still be
      // taken.
      say(text(kRecvError, got.error().to_string()));
      return;
    }
    // Others are dropped silently; a stream of them must not hold back the
    // aged release that a quiet socket would give.
    if (!accepts_source(deps.bind_address, deps.sources, got->from.address)) {
      watch.on_filtered(got->from.address);
      reorder.expire(deps.clock->now(), max_reorder_delay(deps.env), ready);
      assemble();
      continue;
    }
    watch.on_datagram();
    // The read buffer is reused for the next datagram, so the reorder buffer gets a copy of
    // exactly the received bytes.
    Bytes datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
    reorder.push(std::move(datagram), deps.clock->now(), max_reorder_delay(deps.env), ready);
    assemble();
  }
}

}  // namespace kestrune::render::stream
