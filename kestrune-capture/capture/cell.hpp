#pragma once
// A value shared between a capture run and its starter, read and written
// only by single atomic loads, stores and swaps: no read-modify-write ever
// spans two operations, so each side sees whole values and a request taken
// by a swap is taken exactly once.

#include <atomic>
#include <memory>

namespace kestrune::capture {

template <class T>
class Cell {
 public:
  explicit Cell(T initial) : value_(initial) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T load() const { return value_.load(std::memory_order_acquire); }
  void store(T v) { value_.store(v, std::memory_order_release); }
  T swap(T v) { return value_.exchange(v, std::memory_order_acq_rel); }

 private:
  std::atomic<T> value_;
};

// Reference-counted: it lives until both sides have let go of it.
template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;

template <class T>
SharedCell<T> make_cell(T initial) {
  return std::make_shared<Cell<T>>(initial);
}

}  // namespace kestrune::capture
