#pragma once
// known_peers.json as text: the strict reader and the compact writer. The pin
// store itself (lookup, save, forget under one lock) is in kestrune-core/known_peers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "kestrune-core/json/error.hpp"

namespace kestrune::core::config::known_peers {

inline constexpr std::string_view kFileName = "known_peers.json";
inline constexpr std::string_view kVersionMarkSuffix = "#v6";
inline constexpr std::string_view kVersionMarkValue = "6";

// Peer name (or name + "#v6") to text. Ordered, so the written file is stable.
using Table = std::map<std::string, std::string>;

// Strict read: one object whose every value is a string; a repeated key keeps the later value.
json::Result<Table> read(std::string_view bytes);
// Compact: one object of strings, no spaces.
std::string to_text(const Table& table);

// A stored value read as a key: exactly 64 hexadecimal digits (either case).
std::optional<ByteArray<32>> parse_pin(std::string_view value);

}  // namespace kestrune::core::config::known_peers
