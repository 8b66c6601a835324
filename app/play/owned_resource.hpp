#pragma once
// One value and the action that releases it. Dropped while it still holds
// the value, the holder runs the action on it; handing the value over
// empties the holder, and nothing is released.

#include <functional>
#include <optional>
#include <utility>

namespace kestrune::app::play {

template <class T>
class OwnedResource {
 public:
  using Release = std::function<void(T)>;

  OwnedResource() = default;
  OwnedResource(T value, Release release) : value_(std::move(value)), release_(std::move(release)) {}
  OwnedResource(OwnedResource&& other) noexcept
      : value_(std::exchange(other.value_, std::nullopt)), release_(std::move(other.release_)) {}
  OwnedResource& operator=(OwnedResource&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, std::nullopt);
      release_ = std::move(other.release_);
    }
    return *this;
  }
  OwnedResource(const OwnedResource&) = delete;
  OwnedResource& operator=(const OwnedResource&) = delete;
  ~OwnedResource() { reset(); }

  bool holds() const { return value_.has_value(); }
  T& get() { return *value_; }
  const T& get() const { return *value_; }

  // The value, no longer this holder's to release.
  std::optional<T> take() { return std::exchange(value_, std::nullopt); }

  // Releases the value now, when there is one.
  void reset() {
    if (auto v = take(); v && release_) release_(std::move(*v));
  }

 private:
  std::optional<T> value_;
  Release release_;
};

}  // namespace kestrune::app::play
