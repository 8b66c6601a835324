/*
 * Reads and writes a string-to-string table as JSON, and decodes a stored value into a 32-byte
 * key.
 */
#include "kestrune-core/config/peer_keys.hpp"

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::config::known_peers {

namespace {
constexpr std::size_t kPinHexLength = 64;
}  // namespace

json::Result<Table> read(std::string_view bytes) { return json::from_text<Table>(bytes); }

std::string to_text(const Table& table) { return json::to_text(table, json::Style::Compact); }

std::optional<ByteArray<32>> parse_pin(std::string_view value) {
  if (value.size() != kPinHexLength) return std::nullopt;
  Bytes raw;
  // Two digits make one byte, so 64 digits give 32 bytes; the size check keeps the copy inside the
  // array.
  if (!from_hex(value, raw) || raw.size() != 32) return std::nullopt;
  ByteArray<32> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

}  // namespace kestrune::core::config::known_peers
