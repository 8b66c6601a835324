#include "kestrune-core/config/tunnels.hpp"

#include "kestrune-core/log/log.hpp"

namespace kestrune::core::config::tunnels {

json::Result<FileData> read(std::string_view bytes) { return json::from_text<FileData>(bytes); }

std::string to_text(const FileData& data) { return json::to_text(data, json::Style::Pretty); }

FileData load_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return {};
  auto parsed = read(*bytes);
  if (!parsed.ok()) return {};
  return std::move(parsed).value();
}

bool save_file(const std::filesystem::path& path, const FileData& data) {
  auto r = write_text_file(path, to_text(data));
  if (!r.ok()) {
    log::warn(kLogTarget, kWriteFailedLog, {{"path", path}, {"error", r.error()}});
    return false;
  }
  return true;
}

}  // namespace kestrune::core::config::tunnels
