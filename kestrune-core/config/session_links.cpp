/*
 * Loads and saves the list of links as one JSON document. Loading turns a failure into an empty
 * list, while saving goes through write_store and reports a failure as a log line and a false
 * result.
 */
#include "kestrune-core/config/session_links.hpp"

#include "kestrune-core/log/log.hpp"

namespace kestrune::core::config::session_links {

json::Result<FileData> read(std::string_view bytes) { return json::from_text<FileData>(bytes); }

// Only the fields bound in the record are written, so secret and claimed are back at their
// defaults after a load.
std::string to_text(const std::vector<Entry>& links) { return json::to_text(FileData{links}, json::Style::Pretty); }

std::vector<Entry> load_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return {};
  auto parsed = read(*bytes);
  if (!parsed.ok()) return {};
  return std::move(parsed).value().links;
}

Result<void, std::error_code> write_store(const std::filesystem::path& path, const std::vector<Entry>& links) {
  return write_text_file(path, to_text(links), /*secret=*/true);
}

bool save(const std::filesystem::path& path, const std::vector<Entry>& links) {
  auto r = write_store(path, links);
  if (!r.ok()) {
    log::warn(kLogTarget, kWriteFailedLog, {{"path", path}, {"error", r.error()}});
    return false;
  }
  return true;
}

}  // namespace kestrune::core::config::session_links
