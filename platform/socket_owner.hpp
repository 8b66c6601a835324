#pragma once
// Who owns the other end of a local TCP connection, and keeping a socket
// made by the asynchronous runtime out of child processes.
//
// On Linux the owner is the uid of the socket whose local address is the
// peer's and whose remote address is ours, read from /proc/net/tcp and
// /proc/net/tcp6 (an IPv4 address may stand there in its mapped form).

#include <cstdint>
#include <optional>
#include <system_error>

#include "common/result.hpp"
#include "platform/udp.hpp"

namespace kestrune::platform {

// The uid owning the socket at `peer` connected to `local`; nothing when no
// such socket is listed (it closed, or the tables cannot be read).
std::optional<std::uint32_t> tcp_peer_owner(const IpEndpoint& peer, const IpEndpoint& local);

// Marks a descriptor close-on-exec.
Result<void, std::error_code> set_close_on_exec(int fd);

}  // namespace kestrune::platform
