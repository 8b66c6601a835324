#pragma once
// A value behind a lock of its own, shared by reference count as one cell of
// the application state. The lock is held only to copy, replace or look up,
// never across I/O or a wait.

#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrune::app::state {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::scoped_lock lock(mu_);
    return value_;
  }
  void set(T value) {
    std::scoped_lock lock(mu_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock and answers its result.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F, T&> {
    std::scoped_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const -> std::invoke_result_t<F, const T&> {
    std::scoped_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;  // guards value_
  T value_{};
};

}  // namespace kestrune::app::state
