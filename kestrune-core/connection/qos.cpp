/*
 * Gives LAN destinations of a UDP socket an audio/video flow the first time a datagram heads their
 * way. tag_flow filters out disabled states and non-LAN addresses without locking, then runs
 * flow_step under the state's mutex. flow_step loads the service and creates the handle lazily,
 * and remembers each destination's outcome in the state, so later sends cost a comparison or a map
 * lookup. A missing service or a failed handle turns the state off for good, while a refused flow
 * affects just its own destination. The destructor undoes the flows before it closes the handle.
 */
#include "kestrune-core/connection/qos.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::core::connection::qos {

namespace pq = platform::qos;

namespace {

constexpr std::uint16_t kVersionMajor = 1;
constexpr std::uint16_t kVersionMinor = 0;

void record(std::string_view message, log::Fields fields) { log::debug(kLogTarget, message, fields); }

// At most one failure record per state.
void failure(QosState& s, std::string_view name, const pq::Error& error, const pq::Address& dest) {
  // One flag serves both calls, so a failed flow silences every later failure of this state.
  if (s.warned) return;
  s.warned = true;
  record(fmt::format(fmt::runtime(kCallFailed), fmt::arg("name", name)),
         {{"error", error.to_string()}, {"dest", dest.to_string()}});
}

void flow_step(QosState& s, pq::Socket socket, const pq::Address& dest) {
  if (s.disabled) return;
  // Consecutive sends to one peer stop here. The address is stored before the outcome is known, so
  // a refused destination takes this shortcut too.
  if (s.last_dest == dest) return;
  s.last_dest = dest;
  // Refused destinations also fill the map: after 64 entries of either kind, a 65th address gets
  // no flow.
  if (s.flows.contains(dest) || s.flows.size() >= kMaxFlows) return;

  const auto availability = s.service.ensure_loaded();
  // The load error is logged just by the call that did the loading.
  if (availability.loaded_now && availability.load_error) {
    record(kNotAvailable, {{"error", availability.load_error->to_string()}});
  }
  if (!availability.available) {
    s.disabled = true;
    return;
  }

  if (!s.handle) {
    auto handle = s.service.create_handle(kVersionMajor, kVersionMinor);
    if (!handle) {
      failure(s, kCreateHandleName, handle.error(), dest);
      s.disabled = true;
      return;
    }
    s.handle = handle.value();
    s.handle_socket = socket;
  }

  // Stays 0 when the call fails, and is stored all the same, which is what prevents a retry on the
  // next send.
  std::uint32_t flow_id = 0;
  auto added = s.service.add_socket_to_flow(*s.handle, socket, dest, pq::kTrafficAudioVideo, pq::kFlowNonAdaptive);
  if (added) {
    flow_id = added.value();
    record(kFlowAdded, {{"dest", dest.to_string()}, {"flow", flow_id}});
  } else {
    failure(s, kAddSocketToFlowName, added.error(), dest);
  }
  s.flows.emplace(dest, flow_id);
}

bool lan_v4(const std::uint8_t* ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168) ||
         (ip[0] == 169 && ip[1] == 254);
}

}  // namespace

QosState::QosState(bool enabled, pq::FlowService& service) : enabled(enabled), service(service) {}

QosState::~QosState() {
  std::scoped_lock lock(mu);
  // Flows are added only after a handle exists, so without one there is nothing to remove.
  if (!handle) return;
  for (const auto& [dest, flow_id] : flows) {
    if (flow_id != 0) (void)service.remove_socket_from_flow(*handle, *handle_socket, flow_id, 0);
  }
  service.close_handle(*handle);
}

bool enabled_from_env() {
  const auto value = core::fs::process_env(kQosEnv);
  // Unset, empty or "00" all leave it on.
  return !value || *value != "0";
}

// The state can be neither copied nor moved; returning a temporary works because it is built
// directly in the caller's object.
QosState enabled(pq::FlowService& service) { return QosState(enabled_from_env(), service); }

bool is_lan_destination(const pq::Address& dest) {
  const auto& ip = dest.ip;
  if (dest.family == pq::Family::V4) return lan_v4(ip.data());
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) return lan_v4(ip.data() + 12);
  // fc00::/7 and fe80::/10: 0xfd & 0xfe gives 0xfc, and a second byte from 0x80 to 0xbf masks to
  // 0x80, so fec0:: falls outside.
  return (ip[0] & 0xfe) == 0xfc || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80);
}

void tag_flow(QosState& state, pq::Socket socket, const pq::Address& dest) {
  if (!state.enabled) return;
  if (!is_lan_destination(dest)) return;
  std::scoped_lock lock(state.mu);
  flow_step(state, socket, dest);
}

}  // namespace kestrune::core::connection::qos
