/*
 * Turns a marker name into an optional path in the local data folder, and writes, removes or reads
 * the small file there. Callers may pass the path on unchecked: without one a write fails, a
 * removal does nothing and a read finds the marker missing.
 */
#include "kestrune-core/audio/markers.hpp"

#include "kestrune-core/fs/atomic_write.hpp"
#include "platform/files.hpp"

namespace kestrune::core::audio {

std::optional<std::filesystem::path> marker_path(std::string_view name, const fs::EnvLookup& env) {
  auto dir = fs::local_data_dir(env);
  if (!dir) return std::nullopt;
  return *dir / std::string(name);
}

Result<void, std::error_code> write_marker(const std::optional<std::filesystem::path>& path, std::string_view content) {
  if (!path) return err(std::make_error_code(std::errc::no_such_file_or_directory));
  return fs::write_file_atomic(*path, as_bytes(content), fs::WriteOptions{.secret = true});
}

void remove_marker(const std::optional<std::filesystem::path>& path) {
  if (path) platform::remove_quietly(*path);
}

MarkerRead read_marker(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto r = platform::read_small_regular_file(*path, kMaxMarkerBytes, /*own_only=*/true);
  if (r) return {MarkerRead::Kind::Content, std::move(r).value(), {}};
  // A file that is not there is the ordinary case without a crash. Other read errors become
  // Refused and keep their code for the caller's log.
  if (r.error() == std::errc::no_such_file_or_directory) return {};
  return {MarkerRead::Kind::Refused, {}, r.error()};
}

}  // namespace kestrune::core::audio
