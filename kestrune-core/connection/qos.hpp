#pragma once
// Quality-of-service flows for a UDP socket: traffic to peers on the local
// network is marked as audio/video, one flow per destination, at most 64,
// datagram by datagram, so the socket's other traffic stays unmarked.
// Nothing here ever stops a datagram from being sent.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/qos.hpp"

namespace kestrune::core::connection::qos {

inline constexpr std::string_view kLogTarget = "kestrune_core::connection::qos::win";
inline constexpr const char* kQosEnv = "KESTRUNE_QOS";
inline constexpr std::size_t kMaxFlows = 64;

inline constexpr std::string_view kNotAvailable = "qWAVE is not available";
inline constexpr std::string_view kFlowAdded = "qWAVE audio/video flow added";
inline constexpr std::string_view kCallFailed = "qWAVE {name} failed";
inline constexpr std::string_view kCreateHandleName = "QOSCreateHandle";
inline constexpr std::string_view kAddSocketToFlowName = "QOSAddSocketToFlow";

// One socket's flows. The owner keeps it as long as the socket; releasing it
// removes the flows and closes the handle. `enabled` is fixed at creation
// and read without the lock; every other field is guarded by `mu`.
class QosState {
 public:
  QosState(bool enabled, platform::qos::FlowService& service);
  ~QosState();
  QosState(const QosState&) = delete;
  QosState& operator=(const QosState&) = delete;

  std::optional<platform::qos::Address> last_dest;
  std::map<platform::qos::Address, std::uint32_t> flows;  // flow id 0: refused, not retried
  std::optional<platform::qos::Handle> handle;
  std::optional<platform::qos::Socket> handle_socket;
  bool disabled = false;
  bool warned = false;
  const bool enabled;

  mutable std::mutex mu;
  platform::qos::FlowService& service;
};

// False only when KESTRUNE_QOS is exactly "0".
bool enabled_from_env();

// A fresh state, switched by the environment.
QosState enabled(platform::qos::FlowService& service = platform::qos::os_flows());

// Private and link-local IPv4, unique-local and link-local IPv6 (IPv4-mapped
// judged by the IPv4 part). Loopback is not.
bool is_lan_destination(const platform::qos::Address& dest);

// Before each send on a tagged socket: the DSCP that this one datagram
// carries (a LAN destination whose flow stands), else none.
std::optional<std::uint8_t> tag_flow(QosState& state, platform::qos::Socket socket,
                                     const platform::qos::Address& dest);

}  // namespace kestrune::core::connection::qos
