#pragma once
// Where this build's source tree and outputs lie. The paths are defined in one
// generated unit per build, so every other test unit compiles to the same
// bytes in any checkout and a shared compiler cache serves them all.

namespace kestrune::testing {
const char* build_source_dir();
const char* build_binary_dir();
}  // namespace kestrune::testing

#define KESTRUNE_SOURCE_DIR (::kestrune::testing::build_source_dir())
#define KESTRUNE_BINARY_DIR (::kestrune::testing::build_binary_dir())
