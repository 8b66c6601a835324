#pragma once
// The optional dump of every access unit, appended to the file named by
// KESTRUNE_DUMP_BITSTREAM (read for each unit): Annex B for H.264 and HEVC,
// concatenated temporal units for AV1.

#include <string_view>

#include "common/bytes.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::capture::encode {

inline constexpr std::string_view kDumpBitstreamEnv = "KESTRUNE_DUMP_BITSTREAM";

// Every failure is ignored.
void dump_bitstream(ByteView access_unit, const core::fs::EnvLookup& env);

}  // namespace kestrune::capture::encode
