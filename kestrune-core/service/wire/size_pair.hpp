/*
 * Gives a pair of 32-bit numbers its JSON form, so that records can bind sizes like other fields;
 * 1920 by 1080 becomes [1920,1080].
 */
#pragma once
// A width and a height, written as the two-element array [width, height].

#include <array>
#include <cstdint>
#include <utility>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {
using SizePair = std::pair<std::uint32_t, std::uint32_t>;
}

namespace kestrune::core::json {

template <>
struct Codec<service::wire::SizePair> {
  static bool read(Reader& r, service::wire::SizePair& out) {
    // Reading into a temporary leaves out unchanged when the array fails to read.
    std::array<std::uint32_t, 2> a{};
    if (!Codec<std::array<std::uint32_t, 2>>::read(r, a)) return false;
    out = {a[0], a[1]};
    return true;
  }
  static void write(Writer& w, const service::wire::SizePair& v) {
    w.begin_array();
    w.unsigned_integer(v.first);
    w.unsigned_integer(v.second);
    w.end_array();
  }
};

}  // namespace kestrune::core::json
