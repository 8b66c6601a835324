/*
 * Decodes a key from settings text; the length check comes first, so that 64 digits yield 32 bytes
 * and the copy fits the fixed array.
 */
#include "app/host/relay_key.hpp"

#include <algorithm>

#include "common/bytes.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::host {

std::optional<std::array<std::uint8_t, 32>> parse_relay_key(std::string_view text) {
  const auto trimmed = core::text::trim(text);
  if (trimmed.size() != 64) return std::nullopt;
  Bytes bytes;
  if (!from_hex(trimmed, bytes)) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace kestrune::app::host
