/*
 * Models a window tree as a flat map from handle to parent, so listing children is a scan and
 * moving a window is a change of one field. One counter stamps windows as they are added or moved,
 * and that stamp gives siblings their stacking order. Refusals are set up beforehand and make the
 * matching call fail without changing anything. One mutex covers all of it.
 */
#pragma once
// An in-memory window tree for the video move: windows with their parent and
// owning process, refusals on demand, and every move recorded.

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/window_reparent.hpp"

namespace kestrune::platform::sim {

class SimReparent final : public window_reparent::Reparent {
 public:
  void add_window(std::uint64_t window, std::uint64_t parent, std::optional<std::uint32_t> process) {
    std::scoped_lock hold(mu_);
    windows_[window] = Entry{parent, process, next_++};
  }
  // Moving this child fails with the server's error text.
  void refuse(std::uint64_t child, std::string text) {
    std::scoped_lock hold(mu_);
    refused_[child] = std::move(text);
  }
  // Listing this parent's children fails.
  void refuse_listing(std::uint64_t parent) {
    std::scoped_lock hold(mu_);
    unlistable_.insert(parent);
  }
  std::optional<std::uint64_t> parent_of(std::uint64_t window) const {
    std::scoped_lock hold(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.parent;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moves() const {
    std::scoped_lock hold(mu_);
    return moves_;
  }

  Result<std::vector<window_reparent::ChildWindow>, std::string> children_of(std::uint64_t parent) override {
    std::scoped_lock hold(mu_);
    // Only a refused listing is an error; a parent that was never added simply has no children.
    if (unlistable_.contains(parent)) return err(std::string("BadWindow (invalid Window parameter)"));
    std::vector<std::pair<std::uint64_t, window_reparent::ChildWindow>> order;
    for (const auto& [w, e] : windows_)
      if (e.parent == parent) order.push_back({e.order, window_reparent::ChildWindow{w, e.process}});
    // The map runs by handle, not by age, so the stamps restore bottom-to-top order. If window 9
    // was added before window 3, the list is 9, 3.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<window_reparent::ChildWindow> out;
    for (auto& o : order) out.push_back(o.second);
    return out;
  }

  Result<void, std::string> reparent(std::uint64_t child, std::uint64_t target) override {
    std::scoped_lock hold(mu_);
    // Checked before the window is looked up, so a refusal also holds for a handle never added. A
    // failed move leaves parent, order and the move list as they were.
    if (auto r = refused_.find(child); r != refused_.end()) return err(r->second);
    auto it = windows_.find(child);
    if (it == windows_.end()) return err(std::string("BadWindow (invalid Window parameter)"));
    it->second.parent = target;
    it->second.order = next_++;  // on top of its new siblings
    moves_.emplace_back(child, target);
    return {};
  }

 private:
  struct Entry {
    std::uint64_t parent = 0;
    std::optional<std::uint32_t> process;
    std::uint64_t order = 0;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> windows_;
  std::map<std::uint64_t, std::string> refused_;
  std::set<std::uint64_t> unlistable_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moves_;
  // Shared by all parents and never reset, so a moved window gets a higher stamp than every
  // sibling already there.
  std::uint64_t next_ = 0;
};

}  // namespace kestrune::platform::sim
