/*
 * Appends one access unit's raw bytes to the file the environment names, reopening it on each
 * call.
 */
#include "kestrune-capture/encode/dump_bitstream.hpp"

#include <fstream>

#include "kestrune-core/text/text.hpp"

namespace kestrune::capture::encode {

void dump_bitstream(ByteView unit, const core::fs::EnvLookup& env) {
  const auto path = env(kDumpBitstreamEnv);
  // An unset, empty or non-UTF-8 path turns the dump off.
  if (!path || path->empty() || !core::text::is_valid_utf8(*path)) return;
  std::ofstream out(*path, std::ios::binary | std::ios::app);
  if (!out) return;
  out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
}

}  // namespace kestrune::capture::encode
