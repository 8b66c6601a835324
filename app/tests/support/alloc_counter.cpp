/*
 * Replaces the global operator new and delete with malloc and free, and tallies the calling
 * thread's allocations while a scope is active. The scope's constructor zeroes and switches on the
 * tally, note() adds to it, and the destructor switches it off. The tally is one record per
 * thread, not part of the scope object, so scopes on one thread must not nest: an inner one would
 * restart the count and stop it at its end.
 */
#include "support/alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {

// 16 shifted left by 20 is 16777216 bytes, or 16 MiB.
constexpr std::size_t kLargeBytes = 16u << 20;

struct Counts {
  bool active = false;
  std::size_t count = 0;
  std::size_t large = 0;
  std::size_t largest = 0;
};

thread_local Counts counts;

void note(std::size_t n) {
  if (!counts.active) return;
  ++counts.count;
  if (n >= kLargeBytes) ++counts.large;
  if (n > counts.largest) counts.largest = n;
}

void* allocate(std::size_t n) {
  note(n);
  // malloc(0) may return null, which would be mistaken for running out of memory.
  if (n == 0) n = 1;
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer), so every allocation meets its own release.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note(n);
  return std::malloc(n == 0 ? 1 : n);
}
// Forwards to the single-object form, so note() runs once per allocation.
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kestrune::app::testing {

AllocationScope::AllocationScope() { counts = Counts{true}; }
AllocationScope::~AllocationScope() { counts.active = false; }
std::size_t AllocationScope::count() const { return counts.count; }
std::size_t AllocationScope::count_at_least(std::size_t bytes) const {
  // Only the large threshold is tracked apart.
  return bytes >= kLargeBytes ? counts.large : counts.count;
}
std::size_t AllocationScope::largest() const { return counts.largest; }

}  // namespace kestrune::app::testing
