#pragma once
// Catches any single allocation larger than the limit set around a call: a
// length prefix must never make the code under test allocate more than its
// input holds.

#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace kestrune::fuzz {

inline thread_local std::size_t g_alloc_limit = 0;

inline void on_malloc(const volatile void*, std::size_t size) {
  if (g_alloc_limit != 0 && size > g_alloc_limit) {
    static const char kMsg[] = "fuzz: allocation beyond the input's size\n";
    (void)!::write(2, kMsg, sizeof kMsg - 1);
    std::abort();
  }
}
inline void on_free(const volatile void*) {}

inline void install_alloc_limit() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }

class AllocLimit {
 public:
  explicit AllocLimit(std::size_t limit) { g_alloc_limit = limit == 0 ? 1 : limit; }
  ~AllocLimit() { g_alloc_limit = 0; }
  AllocLimit(const AllocLimit&) = delete;
  AllocLimit& operator=(const AllocLimit&) = delete;
};

}  // namespace kestrune::fuzz
