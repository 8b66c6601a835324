#pragma once
// Counts the calling thread's operator new calls while a scope lives (the
// test binary replaces the global operator new).

#include <cstddef>

namespace kestrune::app::testing {

class AllocationScope {
 public:
  AllocationScope();
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

  std::size_t count() const;
  // Allocations of at least `bytes`.
  std::size_t count_at_least(std::size_t bytes) const;
  std::size_t largest() const;
};

}  // namespace kestrune::app::testing
