#pragma once
// Quality-of-service marking of a socket's traffic, shaped as a flow
// service: one handle per owner, one flow per (socket, destination) with a
// traffic type, each flow removed later against the same socket.
//
// On Linux a flow marks the socket's DSCP (IP_TOS / IPV6_TCLASS); the mark
// is the socket's own, so it covers all of that socket's datagrams while any
// flow on it lives, and the previous mark comes back when the last one goes.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/address.hpp"

namespace kestrune::platform::qos {

using Family = AddressFamily;

// A native socket handle (a file descriptor here) and its address family.
struct Socket {
  int fd = -1;
  Family family = Family::V4;
  friend bool operator==(const Socket&, const Socket&) = default;
};

// A destination socket address.
using Address = SocketAddress;

struct Error {
  int code = 0;
  std::string message;
  // "message (os error N)".
  std::string to_string() const;
};

using Handle = std::uint64_t;

// Traffic types, as numbered by the flow service.
inline constexpr std::uint32_t kTrafficBestEffort = 0;
inline constexpr std::uint32_t kTrafficBackground = 1;
inline constexpr std::uint32_t kTrafficExcellentEffort = 2;
inline constexpr std::uint32_t kTrafficAudioVideo = 3;
inline constexpr std::uint32_t kTrafficVoice = 4;
inline constexpr std::uint32_t kTrafficControl = 5;
// Flow flags.
inline constexpr std::uint32_t kFlowNonAdaptive = 2;

// The outcome of making the service ready; the same every time after the
// first. `loaded_now` is true for exactly the one call that did the loading,
// so the caller can report a missing service once.
struct Availability {
  bool available = false;
  bool loaded_now = false;
  std::optional<Error> load_error;  // set when the service could not be loaded at all
};

class FlowService {
 public:
  virtual ~FlowService() = default;

  // Loads once, even when called from several threads at the same moment.
  virtual Availability ensure_loaded() = 0;
  virtual Result<Handle, Error> create_handle(std::uint16_t major, std::uint16_t minor) = 0;
  virtual void close_handle(Handle handle) = 0;
  // Answers the new flow's id (never 0).
  virtual Result<std::uint32_t, Error> add_socket_to_flow(Handle handle, Socket socket, const Address& dest,
                                                          std::uint32_t traffic_type, std::uint32_t flags) = 0;
  virtual Result<void, Error> remove_socket_from_flow(Handle handle, Socket socket, std::uint32_t flow_id,
                                                      std::uint32_t flags) = 0;
};

// The machine's service: DSCP marking on Linux.
FlowService& os_flows();

// The DSCP value a traffic type marks with; absent for an unknown type.
std::optional<std::uint8_t> dscp_for(std::uint32_t traffic_type);

}  // namespace kestrune::platform::qos
