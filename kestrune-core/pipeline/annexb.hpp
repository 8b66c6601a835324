#pragma once
// Start codes of an Annex B byte stream, shared by the host's packetiser and
// the viewer's decoder.

#include <cstddef>

#include "common/bytes.hpp"

namespace kestrune::core::pipeline {

// Offset of the next 00 00 01 at or after `from`, or the stream's size when none.
std::size_t find_start_code(ByteView stream, std::size_t from);

}  // namespace kestrune::core::pipeline
