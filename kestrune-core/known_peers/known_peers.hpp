#pragma once
// The host keys a viewer pins on first use, in known_peers.json of the data
// folder. Pins are scoped to one relay setting. A pin is never replaced by a
// save and never lost to a damaged file: only a missing file reads as empty,
// and a file that cannot be read or parsed is left as it is.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune-core/config/peer_keys.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "platform/clock.hpp"

namespace kestrune::core::connection {
class Session;
}

namespace kestrune::core::known_peers {

inline constexpr std::string_view kFileName = "known_peers.json";
inline constexpr std::string_view kVersionMarkSuffix = "#v6";
inline constexpr std::string_view kVersionMarkValue = "6";
inline constexpr std::string_view kLogTarget = "kestrune_app::util";
inline constexpr std::string_view kSaveFailedLog = "could not save known peer keys";
inline constexpr std::string_view kDamagedFileLog = "known peer keys cannot be read; the file is left unchanged";
inline constexpr std::string_view kMalformedPinLog = "stored peer key is not 64 hexadecimal characters; replacing it";
// A connect that finds the file damaged runs without its pin (the file is
// kept, so a repaired file pins again); said once per connect, at most this often.
inline constexpr std::string_view kUnpinnedLog = "known_peers.json is unreadable; host keys are not being pinned";
inline constexpr auto kUnpinnedLogInterval = std::chrono::seconds(1);

using Table = config::known_peers::Table;
using Key = proto::PublicKey;

struct Pin {
  Key key{};
  bool v6 = false;
  friend bool operator==(const Pin&, const Pin&) = default;
};

enum class LoadState : std::uint8_t { Loaded, Missing, Damaged };

struct Loaded {
  Table table;
  LoadState state = LoadState::Missing;
};

// known_peers.json in the data folder.
std::filesystem::path file_path(const std::filesystem::path& data_folder);

// The file's table; a missing file is empty. Any other failure is an empty
// table marked Damaged (and warned about), which saves and forgets never write over.
Loaded read(const std::filesystem::path& path);
// The table alone, empty on any failure.
Table load(const std::filesystem::path& path);

// Relay setting trimmed and ASCII-lower-cased, '/', the id in decimal.
std::string entry_key(std::string_view relay, std::uint32_t device_id);

// Writes the table compact and atomically; a failure is logged, not returned.
void write(const std::filesystem::path& path, const Table& table);

// The pinned key, when the stored value is 64 hexadecimal digits (either case).
// A connect calls it; a damaged file gives no pin and the warning above.
std::optional<Pin> lookup(const std::filesystem::path& data_folder, std::string_view relay, std::uint32_t device_id,
                          const platform::Clock& clock = platform::system_clock());

// Pins the key on first use; an existing well-formed pin is kept as it is,
// also when it differs. The "#v6" mark is added, never removed.
void save(const std::filesystem::path& data_folder, std::string_view relay, std::uint32_t device_id, const Key& key,
          bool is_v6);

// Removes the pin and its mark; the file is written only when one was there.
void forget(const std::filesystem::path& data_folder, std::string_view relay, std::uint32_t device_id);

// After a connect by device id: pins the session's peer key (and its v6
// mark), on the blocking pool.
boost::asio::awaitable<void> remember(std::filesystem::path data_folder, std::string relay, std::uint32_t device_id,
                                      connection::Session& session);

}  // namespace kestrune::core::known_peers
