#pragma once
// The host's places for connection tasks that have not reached their
// decision, shared fairly among callers. A caller (an IPv4 address, an IPv6
// /64, or a relayed caller's device) has at most kCallerShare tasks waiting
// for their first message; a newer session of a caller over its share takes
// the place of that caller's oldest such task, which gives up. The last
// kNewcomerPlaces places are kept for callers that hold none, so a few
// addresses that keep calling cannot shut everybody else out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::app::host {

inline constexpr std::uint32_t kAuthWaitingLimit = 32;
inline constexpr std::size_t kCallerShare = 4;
inline constexpr std::size_t kNewcomerPlaces = 8;

// Who a session counts for: a relayed caller's device when the relay named
// one, else the address the session came from (by IPv4 address or IPv6 /64).
struct Caller {
  std::uint32_t device = 0;
  core::connection::SocketAddress group{};
  auto operator<=>(const Caller&) const = default;
};
Caller caller_of(const core::connection::Session& session);

struct WaitingLimits {
  std::uint32_t places = kAuthWaitingLimit;
  std::size_t share = kCallerShare;
  std::size_t reserve = kNewcomerPlaces;
};

class WaitingPlaces {
 public:
  // `taken` counts the places in use; it is the process's counter of
  // connection tasks waiting for their decision.
  explicit WaitingPlaces(std::atomic<std::uint32_t>& taken, WaitingLimits limits = {})
      : taken_(taken), limits_(limits) {}

  struct Place {
    std::uint64_t ticket = 0;
    // Notified when a newer session of the same caller took the place over.
    std::shared_ptr<core::runtime::Notify> given_up;
  };
  // A place for a new task of `caller`; none when the caller may have no
  // more and holds no task that could give its place up.
  std::optional<Place> admit(const Caller& caller);
  // The task's first message came: it no longer counts toward its caller's
  // share (it keeps its place until its decision). False when a newer
  // session took the place over meanwhile.
  bool began(std::uint64_t ticket);
  // The task decided or ended; its place goes back unless it was taken over.
  void leave(std::uint64_t ticket);

  // The caller's tasks still waiting for their first message.
  std::size_t waiting_first(const Caller& caller) const;

 private:
  struct Held {
    Caller caller;
    bool first = true;  // still waiting for its first message
    std::shared_ptr<core::runtime::Notify> given_up;
  };

  std::atomic<std::uint32_t>& taken_;
  const WaitingLimits limits_;
  mutable std::mutex mu_;  // guards the fields below and every change of taken_ made here
  std::map<std::uint64_t, Held> held_;  // by ticket, so the oldest come first
  std::uint64_t next_ticket_ = 1;
};

// The process's places, over auth_waiting().
WaitingPlaces& waiting_places();

}  // namespace kestrune::app::host
