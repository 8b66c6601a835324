#pragma once
// Small routines of the window-event handler and one command: which
// application windows hold the focus, and the memory the application and its
// child processes use.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestrune::app {

inline constexpr int kMaxParentSteps = 64;

// The labels of the windows that have the focus, with the lock the
// window-event handler holds while it changes them.
struct FocusSet {
  std::mutex mu;
  std::set<std::string, std::less<>> labels;
};
FocusSet& focus_set();

// Adds or removes the label (caller holds the lock); answers whether any
// window is focused afterwards.
bool note_window_focus(FocusSet& set, std::string_view label, bool focused);

// The processes counted for `self`: itself and every process whose chain of
// parents (at most 64 steps) reaches it.
std::set<std::int64_t> descendants_and_self(const std::map<std::int64_t, std::int64_t>& parents, std::int64_t self);

using PrivateBytes = std::function<std::optional<std::uint64_t>(std::int64_t pid)>;
std::uint64_t app_memory_bytes(const std::map<std::int64_t, std::int64_t>& parents, std::int64_t self,
                               const PrivateBytes& bytes);
// Of this process, from the system's process list.
std::uint64_t app_memory_bytes();

}  // namespace kestrune::app
