#pragma once
// Where this build's source tree and outputs lie. The paths are defined in one
// generated unit per build, so every other test unit compiles to the same
// bytes in any checkout and a shared compiler cache serves them all.

// A namespace of its own: this header is in every test unit, and a
// kestrune::testing declared there would hide ::testing in code inside kestrune.
namespace kestrune_build {
const char* source_dir();
const char* binary_dir();
}  // namespace kestrune_build

#define KESTRUNE_SOURCE_DIR (::kestrune_build::source_dir())
#define KESTRUNE_BINARY_DIR (::kestrune_build::binary_dir())
