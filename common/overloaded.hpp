/*
 * Merges several callables into one object whose call operators overload each other.
 */
#pragma once

namespace kestrune {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace kestrune
