#pragma once
// A FIFO of bytes: appended at the back, taken from the front in runs. The
// bytes sit in chunks of up to one run's size, so that a whole chunk leaves
// by a move rather than a copy and a large queue never moves what it holds.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>

#include "common/bytes.hpp"

namespace kestrune::core::forward {

class ByteQueue {
 public:
  explicit ByteQueue(std::size_t chunk_bytes) : chunk_(chunk_bytes) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(ByteView bytes) {
    while (!bytes.empty()) {
      if (chunks_.empty() || chunks_.back().size() >= chunk_) {
        chunks_.emplace_back().reserve(chunk_);
      }
      Bytes& back = chunks_.back();
      const std::size_t n = std::min(bytes.size(), chunk_ - back.size());
      back.insert(back.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      size_ += n;
    }
  }

  // Kept as it is unless it fits into the last chunk: any two neighbouring
  // chunks then hold more than one chunk's size, so small pieces cost no
  // more than their bytes.
  void append(Bytes&& bytes) {
    if (bytes.empty()) return;
    if (!chunks_.empty() && chunks_.back().size() + bytes.size() <= chunk_) {
      append(ByteView(bytes));
      return;
    }
    size_ += bytes.size();
    chunks_.push_back(std::move(bytes));
  }

  // The first min(n, size()) bytes.
  Bytes take(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return {};
    size_ -= n;
    if (head_ == 0 && chunks_.front().size() == n) {
      Bytes out = std::move(chunks_.front());
      chunks_.pop_front();
      return out;
    }
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
      Bytes& front = chunks_.front();
      const std::size_t k = std::min(n - out.size(), front.size() - head_);
      const auto first = front.begin() + static_cast<std::ptrdiff_t>(head_);
      out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(k));
      head_ += k;
      if (head_ == front.size()) {
        chunks_.pop_front();
        head_ = 0;
      }
    }
    return out;
  }

  Bytes take_all() { return take(size_); }

 private:
  std::size_t chunk_;
  std::deque<Bytes> chunks_;
  std::size_t head_ = 0;  // bytes of the front chunk already taken
  std::size_t size_ = 0;
};

}  // namespace kestrune::core::forward
