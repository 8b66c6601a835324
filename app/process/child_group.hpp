#pragma once
// Children ended together later: the plain ChildList, and the ChildGroup
// whose generation makes a child registered after a stop harmless, seen by a
// stream through a ChildScope taken at one moment.
//
// A list's lock is held only to append, search and remove; nothing waits for
// a process while holding it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/process/owned_child.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"

namespace kestrune::app::process {

enum class ChildPoll : std::uint8_t { Exited, Running, Unknown };

// Shared by reference count; owns its records, and whoever empties it ends them.
class ChildList {
 public:
  void add(OwnedChild guard);

 private:
  friend class ChildGroup;
  friend class ChildScope;
  std::mutex mu_;  // guards children_ and the generation of a group over this list
  std::vector<platform::ChildRecord> children_;
};

class ChildScope;

// Copies share the list and the generation.
class ChildGroup {
 public:
  ChildGroup();

  // A view at the current generation.
  ChildScope scope() const;
  std::uint64_t generation() const;
  // Moves to the next generation and takes every child out under one hold
  // of the lock, then ends them outside it, in list order.
  void kill_all() const;

 private:
  std::shared_ptr<ChildList> list_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;  // written under the list's lock
};

// Once the group has moved on, a scope acts as if its list were empty.
class ChildScope {
 public:
  // Lists the child and answers its process id; after the group was ended,
  // the guard comes back still holding its child (dropping it ends the child).
  Result<std::uint32_t, OwnedChild> add(OwnedChild guard) const;
  // The listed child with that id, out of the list; nothing when none.
  std::optional<platform::ChildRecord> take(std::uint32_t id) const;
  // Puts `child` where the listed child with `old_id` was (found, removed and
  // appended under one hold of the lock) and answers the new child's id; the
  // old child is ended after the lock is let go. When the old one is no
  // longer listed (the group was ended) the guard comes back still holding
  // the new child, so a stopped stream never gets it.
  Result<std::uint32_t, OwnedChild> replace(std::uint32_t old_id, OwnedChild child) const;
  // Whether the listed child with that id has exited; it stays listed.
  ChildPoll poll(std::uint32_t id) const;
  // Whether the group is still at the generation of this scope.
  bool current() const { return generation_->load() == seen_; }

 private:
  friend class ChildGroup;
  ChildScope(std::shared_ptr<ChildList> list, std::shared_ptr<std::atomic<std::uint64_t>> generation,
             std::uint64_t seen)
      : list_(std::move(list)), generation_(std::move(generation)), seen_(seen) {}

  std::shared_ptr<ChildList> list_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::uint64_t seen_;
};

}  // namespace kestrune::app::process
