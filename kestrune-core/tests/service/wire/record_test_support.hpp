#pragma once
// Reading and round-trip helpers shared by the wire record tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire::testing {

// The reader's message, or "" when the text reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r.ok() ? std::string() : r.error().message;
}

// The value read; a failure is reported and a default value returned.
template <class T>
T read_ok(std::string_view text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : T{};
}

template <class T>
void expect_round_trip(const T& v) {
  const std::string text = json::to_text(v);
  EXPECT_EQ(read_ok<T>(text), v) << text;
}

}  // namespace kestrune::core::service::wire::testing
