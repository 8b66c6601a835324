// Where dispatch hands over to the path code: an accepted punch (or punch
// answer) may move a session's path. Called with the state lock held.

#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/node.hpp"

namespace kestrune::core::connection {

namespace {

// The peer's IP as its blob was checked against; an entry without one (a
// direct session) takes it as the datagrams first showed it: the accepted
// Hello's source, else the address the entry starts from.
SocketAddress observed_of(const SessionEntry& entry) {
  if (entry.candidates.observed_ip) return *entry.candidates.observed_ip;
  if (entry.canonical_ip) return *entry.canonical_ip;
  return observed_ip_of(entry.peer_addr);
}

}  // namespace

bool Node::offer_path(SessionEntry& entry, const SocketAddress& from, PathRule rule) {
  PathRecord record{.path = entry.peer_addr, .candidates = entry.candidates, .relayed = entry.relayed,
                    .confirmed = entry.path_confirmed};
  record.candidates.observed_ip = observed_of(entry);
  const bool accepted =
      rule == PathRule::Signed ? offer_path_signed(record, from) : offer_path_unsigned(record, from);
  if (!accepted) return false;
  auto routes = state_.sessions.lock_routes();  // a send reads the path
  entry.peer_addr = record.path;
  entry.relayed = record.relayed;
  entry.path_confirmed = record.confirmed;
  return true;
}

}  // namespace kestrune::core::connection
