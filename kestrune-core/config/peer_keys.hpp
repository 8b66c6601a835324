#pragma once
// known_peers.json: the public keys pinned for the peers this device connected to.
// Pins are never lost to a damaged file: only a missing file counts as empty,
// and a file that cannot be read or parsed is left alone (not rewritten).

#include <cstdint>
#include <filesystem>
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
inline constexpr std::string_view kLogTarget = "kestrune_core::config::known_peers";
inline constexpr std::string_view kSaveFailedLog = "could not save known peer keys";
inline constexpr std::string_view kUnreadableKeptLog = "known peer keys cannot be read; the file is kept as it is";
inline constexpr std::string_view kMalformedPinLog = "pinned key is not 64 hexadecimal characters; replacing it";

// Peer name (or name + "#v6") to text. Ordered, so the written file is stable.
using Table = std::map<std::string, std::string>;

// Strict read: one object whose every value is a string; a repeated key keeps the later value.
json::Result<Table> read(std::string_view bytes);
// Compact: one object of strings, no spaces.
std::string to_text(const Table& table);

// "<relay address in lower case>/<device number>"
std::string peer_name(std::string_view relay_address, std::uint64_t device_number);

// A stored value read as a key: exactly 64 hexadecimal digits (either case).
std::optional<ByteArray<32>> parse_pin(std::string_view value);

struct Pin {
  ByteArray<32> key{};
  bool v6 = false;
  friend bool operator==(const Pin&, const Pin&) = default;
};

enum class LoadState : std::uint8_t { Loaded, Missing, Unreadable };

struct Loaded {
  Table table;
  LoadState state = LoadState::Missing;
};

class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  // The table on disk; a missing file is an empty table, any other failure an
  // empty table marked Unreadable (and warned about).
  Loaded load() const;
  // The pinned key of a peer, when the stored value is a well-formed key.
  std::optional<Pin> lookup(std::string_view relay_address, std::uint64_t device_number) const;
  // Pins `key` under `name` (and marks it v6 when asked). Does not write over a
  // file that could not be read.
  void save(std::string_view name, const ByteArray<32>& key, bool v6) const;
  void forget(std::string_view name) const;
  // Writes the whole table; a failure is logged.
  bool write(const Table& table) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrune::core::config::known_peers
