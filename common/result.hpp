/*
 * Carries either a success value or an error back to the caller, and calls fatal when the wrong
 * side is read. A failing function returns err(...), whose Err wrapper tells the constructors
 * which side to fill even when both types are alike. The void form keeps a flag beside a plain
 * error instead of a variant. The macros unwrap a result or return its error from the enclosing
 * function, whose return type must be constructible from Err.
 */
#pragma once
// A small expected-like result: a value or an error, never an exception.

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/fatal.hpp"

namespace kestrune {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// An empty success value: returning Unit{} yields a successful Result<void, E>.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Result itself is excluded so that copies and moves go to the copy and move constructors. The
  // default U = T lets a braced list build the value.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) fatal("Result::value on an error");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) fatal("Result::value on an error");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) fatal("Result::value on an error");
    return std::get<0>(std::move(v_));
  }
  E& error() & {
    if (ok()) fatal("Result::error on a value");
    return std::get<1>(v_);
  }
  const E& error() const& {
    if (ok()) fatal("Result::error on a value");
    return std::get<1>(v_);
  }
  E&& error() && {
    if (ok()) fatal("Result::error on a value");
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Unit) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : e_(std::move(e.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) fatal("Result::value on an error");
  }
  E& error() & {
    if (ok()) fatal("Result::error on a value");
    return e_;
  }
  const E& error() const& {
    if (ok()) fatal("Result::error on a value");
    return e_;
  }
  E&& error() && {
    if (ok()) fatal("Result::error on a value");
    return std::move(e_);
  }

 private:
  // Initialised even on success, so E must be default constructible here, unlike in the general
  // form.
  E e_{};
  bool failed_ = false;
};

}  // namespace kestrune

// Propagate an error: KR_TRY(auto x, expr); or KR_TRY_VOID(expr);
#define KR_CONCAT_INNER(a, b) a##b
// The extra step expands __LINE__ before ## pastes it, so each line gets its own temporary name.
#define KR_CONCAT(a, b) KR_CONCAT_INNER(a, b)
// Several bare statements, because the declared variable must stay visible after the macro; it
// therefore needs braces under an if.
#define KR_TRY_IMPL(tmp, decl, expr)                        \
  auto tmp = (expr);                                        \
  if (!tmp.ok()) return ::kestrune::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define KR_TRY(decl, expr) KR_TRY_IMPL(KR_CONCAT(kr_try_, __LINE__), decl, expr)
#define KR_TRY_VOID(expr)                                              \
  do {                                                                 \
    auto kr_try_v = (expr);                                            \
    if (!kr_try_v.ok()) return ::kestrune::err(std::move(kr_try_v).error()); \
  } while (0)
