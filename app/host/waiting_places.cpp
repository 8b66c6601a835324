/*
 * Hands out a bounded number of places to connection tasks and decides who yields when a caller or
 * the host is full. admit gives a ticket, began marks that the first message came, and leave gives
 * the place back. They share one mutex, so the table of holders and the changes made here to the
 * shared counter stay in step.
 */
#include "app/host/waiting_places.hpp"

#include <iterator>

#include "app/host/serve_connection.hpp"
#include "kestrune-core/ids/device_id.hpp"

namespace kestrune::app::host {

Caller caller_of(const core::connection::Session& session) {
  const auto& facts = *session.facts();
  if (facts.relayed && facts.caller_relay_id >= core::ids::kMinDeviceId) return Caller{.device = facts.caller_relay_id};
  return Caller{.group = core::connection::caller_group(facts.peer_addr)};
}

std::optional<WaitingPlaces::Place> WaitingPlaces::admit(const Caller& caller) {
  std::scoped_lock lock(mu_);
  std::size_t holds = 0;
  std::size_t firsts = 0;
  auto oldest_first = held_.end();
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->second.caller != caller) continue;
    ++holds;
    if (!it->second.first) continue;
    ++firsts;
    if (oldest_first == held_.end()) oldest_first = it;
  }
  const std::uint32_t taken = taken_.load();
  const bool over_share = firsts >= limits_.share;
  // With the defaults, 24 taken plus 8 reserved reaches 32: from there a caller that holds a place
  // can only swap, while a newcomer still gets in.
  const bool in_reserve = holds > 0 && taken + limits_.reserve >= limits_.places;
  bool take_over = false;
  if (over_share || in_reserve) {
    // Tasks past their first message are not evicted, so a caller holding just those is refused.
    if (oldest_first == held_.end()) return std::nullopt;
    take_over = true;
  } else if (taken >= limits_.places) {
    return std::nullopt;
  }
  if (take_over) {
    // The place passes to the newer session; the counter stays as it is.
    oldest_first->second.given_up->notify_one();
    held_.erase(oldest_first);
  } else {
    taken_.fetch_add(1);
  }
  const std::uint64_t ticket = next_ticket_++;
  auto given_up = std::make_shared<core::runtime::Notify>();
  held_.emplace(ticket, Held{.caller = caller, .first = true, .given_up = given_up});
  return Place{.ticket = ticket, .given_up = std::move(given_up)};
}

bool WaitingPlaces::began(std::uint64_t ticket) {
  std::scoped_lock lock(mu_);
  auto it = held_.find(ticket);
  if (it == held_.end()) return false;
  it->second.first = false;
  return true;
}

void WaitingPlaces::leave(std::uint64_t ticket) {
  std::scoped_lock lock(mu_);
  auto it = held_.find(ticket);
  if (it == held_.end()) return;  // taken over: the newer session holds the place
  held_.erase(it);
  // The counter is unsigned: a step below zero would wrap to a huge value and refuse later
  // callers.
  if (taken_.load() > 0) taken_.fetch_sub(1);
}

std::size_t WaitingPlaces::waiting_first(const Caller& caller) const {
  std::scoped_lock lock(mu_);
  std::size_t n = 0;
  for (const auto& [ticket, held] : held_) n += held.caller == caller && held.first ? 1 : 0;
  return n;
}

WaitingPlaces& waiting_places() {
  static WaitingPlaces places(auth_waiting());
  return places;
}

}  // namespace kestrune::app::host
