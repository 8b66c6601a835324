/*
 * Holds a version string as one inline constant for its includers.
 */
#pragma once

namespace kestrune::proto {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace kestrune::proto
