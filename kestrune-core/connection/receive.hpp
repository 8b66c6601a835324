#pragma once
// Node-internal: the receive loops, one per socket, each feeding its
// datagrams to dispatch strictly one after another.

#include <cstddef>
#include <string_view>
#include <system_error>

namespace kestrune::core::connection {

struct NodeCore;

inline constexpr std::string_view kRecvErrorLog = "recv_loop: unexpected socket error";
inline constexpr std::size_t kRecvBufferBytes = 65536;

// How the receive loop treats a receive error.
enum class RecvErrorAction { Skip, Backoff };
// ICMP answers to earlier sends come back as these errors and are skipped.
RecvErrorAction classify_recv_error(const std::error_code& error);

// One weak loop per socket on the socket's strand.
void start_receive_loops(NodeCore& node);

}  // namespace kestrune::core::connection
