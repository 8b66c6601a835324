#pragma once
// A viewer's play session as the rest of the application reaches it through
// the AppState session table: the senders of its two bounded queues, whose
// receivers the session's own tasks drain toward the host. A sender is
// cloned for each use; a queue closes once the session and every clone have
// dropped theirs.

#include <cstddef>

#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/wire/input_event.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::play {

inline constexpr std::size_t kInputQueueCapacity = 256;
inline constexpr std::size_t kOutgoingQueueCapacity = 512;

struct PlaySession {
  // Local input on its way to the host, one event per Input message.
  core::runtime::Sender<core::service::wire::InputEvent> input;
  // Messages other commands hand to the session for sending.
  core::runtime::Sender<core::service::wire::Message> outgoing;
  // The host's policy (revision and view-only flag); written by the hold
  // task under the session table's lock.
  core::service::wire::PolicyGate policy;
};

}  // namespace kestrune::app::play
