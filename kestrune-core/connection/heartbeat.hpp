#pragma once
// Node-internal: the keepalive that holds our registration, one Keepalive to
// the relay every 10 s while registered.

namespace kestrune::core::connection {

struct NodeCore;

// Ends the heartbeat task when the node goes; shared with the task.
struct HeartbeatTask;

// Starts the keepalive task unless one runs.
void start_heartbeat(NodeCore& node);

}  // namespace kestrune::core::connection
