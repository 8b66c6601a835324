#pragma once
// The crash-recovery markers of machine-wide sound changes. They live in the
// user's local data folder: private to the user (nobody else can plant or
// link one) and kept across a restart of the machine, as the sound server
// keeps the default output and a mute across it too. Written whole and
// owner-only; read without following a link, and only a regular file of
// this user is believed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::core::audio {

// Markers are a line of text; anything larger is not ours.
inline constexpr std::size_t kMaxMarkerBytes = 4096;

// The marker's path in the local data folder; none when there is no such folder.
std::optional<std::filesystem::path> marker_path(std::string_view name, const fs::EnvLookup& env);

// Replaces the marker with `content` (0600, through an atomic replacement).
Result<void, std::error_code> write_marker(const std::optional<std::filesystem::path>& path, std::string_view content);

// Removes it, whatever is there under that name; failures are ignored.
void remove_marker(const std::optional<std::filesystem::path>& path);

// What reading a marker found.
struct MarkerRead {
  enum class Kind : std::uint8_t { Missing, Content, Refused };
  Kind kind = Kind::Missing;
  std::string content;  // Content
  std::error_code error;  // Refused: why it is not believed
};
MarkerRead read_marker(const std::optional<std::filesystem::path>& path);

}  // namespace kestrune::core::audio
