#pragma once
// The node's own outbound connects that wait for an answer, by session id.
// The connect code owns the life of each entry; dispatch only asks whether
// one is open and which key it pins.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/noise/v6_handshake.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

// ---- outbound connect slots (see pending_connect.hpp) ----
struct ConnectWaiter;

enum class SlotState : std::uint8_t { Empty, Waiting, Completed };

// Waiting: holds the waiter of the connect that waits on it; completed:
// holds the session id (or none for an empty result) for that connect.
struct WaitingSlot {
  SlotState state = SlotState::Empty;
  std::weak_ptr<ConnectWaiter> waiter;
  std::optional<std::uint64_t> session;
};

struct RelayAnswerRecord {
  std::weak_ptr<ConnectWaiter> waiter;
  std::uint32_t rate_cap_kbps = 0;
};

struct PunchWaiterSlot {
  std::shared_ptr<runtime::Notify> signal;
  std::weak_ptr<ConnectWaiter> owner;
};

struct V6Slot {
  std::optional<noise::V6InitiatorState> state;  // none once taken or when the start failed
  bool expect_v6 = false;
  std::weak_ptr<ConnectWaiter> waiter;
};

struct PendingConnect {
  bool open = true;
  // The target's key from the known-key store, when the connect pins one.
  std::optional<proto::PublicKey> expected_key;
  // ---- outbound connect bookkeeping ----
  proto::Salt our_salt{};
  std::weak_ptr<ConnectWaiter> waiter;
  WaitingSlot relay_slot;
  WaitingSlot direct_slot;
  std::optional<RelayAnswerRecord> relay_answer;
  std::optional<PunchWaiterSlot> punch;
  std::weak_ptr<ConnectWaiter> identity_target;
  std::optional<V6Slot> v6;

  // Not open and nothing left in any slot: the entry goes.
  bool spent() const {
    return !open && relay_slot.state == SlotState::Empty && direct_slot.state == SlotState::Empty &&
           !relay_answer && !punch && !v6;
  }
};

using PendingTable = std::unordered_map<std::uint64_t, PendingConnect, SessionIdHash>;

}  // namespace kestrune::core::connection
