/*
 * Keeps children in a shared list so that they can be ended as one batch. A scope remembers the
 * generation it was made at and compares it under the list's lock before touching the list. Since
 * kill_all raises the generation and empties the list under that same lock, a child is either
 * listed in time to be taken or refused afterwards.
 */
#include "app/process/child_group.hpp"

#include <algorithm>

#include "app/process/media_job.hpp"

namespace kestrune::app::process {

void ChildList::add(OwnedChild guard) {
  std::scoped_lock hold(mu_);
  // transfer() takes the child out of the guard, so the guard's end no longer ends it. No
  // generation is checked here.
  children_.push_back(guard.transfer());
}

ChildGroup::ChildGroup()
    : list_(std::make_shared<ChildList>()), generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

ChildScope ChildGroup::scope() const {
  std::scoped_lock hold(list_->mu_);
  return ChildScope(list_, generation_, generation_->load());
}

std::uint64_t ChildGroup::generation() const { return generation_->load(); }

void ChildGroup::kill_all() const {
  std::vector<platform::ChildRecord> taken;
  {
    std::scoped_lock hold(list_->mu_);
    // A scope made at generation 0 is stale once this stores 1, so its later add hands the guard
    // back.
    generation_->fetch_add(1);
    taken.swap(list_->children_);
  }
  for (auto& child : taken) kill_and_reap(child);
}

Result<std::uint32_t, OwnedChild> ChildScope::add(OwnedChild guard) const {
  std::scoped_lock hold(list_->mu_);
  if (!current()) return err(std::move(guard));
  auto child = guard.transfer();
  // Read before the record is moved into the list.
  const auto id = child.process->id();
  list_->children_.push_back(std::move(child));
  return id;
}

std::optional<platform::ChildRecord> ChildScope::take(std::uint32_t id) const {
  std::scoped_lock hold(list_->mu_);
  if (!current()) return std::nullopt;
  auto& children = list_->children_;
  auto it = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.process->id() == id; });
  if (it == children.end()) return std::nullopt;
  auto child = std::move(*it);
  children.erase(it);
  // The record has left the list, so kill_all no longer reaches it and the caller must see to its
  // end.
  return child;
}

Result<std::uint32_t, OwnedChild> ChildScope::replace(std::uint32_t old_id, OwnedChild child) const {
  std::optional<platform::ChildRecord> old;
  std::uint32_t id = 0;
  {
    std::scoped_lock hold(list_->mu_);
    if (!current()) return err(std::move(child));
    auto& children = list_->children_;
    auto it = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.process->id() == old_id; });
    // Both refusals come before transfer(), so the guard still holds the new child and the list is
    // unchanged.
    if (it == children.end()) return err(std::move(child));
    old = std::move(*it);
    children.erase(it);
    auto record = child.transfer();
    id = record.process->id();
    children.push_back(std::move(record));
  }
  kill_and_reap(*old);
  return id;
}

ChildPoll ChildScope::poll(std::uint32_t id) const {
  std::scoped_lock hold(list_->mu_);
  if (!current()) return ChildPoll::Unknown;
  for (auto& c : list_->children_) {
    if (c.process->id() != id) continue;
    auto exited = c.process->has_exited();
    // A failed query counts as Running; only a confirmed exit answers Exited.
    return exited && *exited ? ChildPoll::Exited : ChildPoll::Running;
  }
  return ChildPoll::Unknown;
}

}  // namespace kestrune::app::process
