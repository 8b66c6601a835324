#pragma once
// session_links.json: the session links this device has made.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::config::session_links {

inline constexpr std::string_view kFileName = "session_links.json";
inline constexpr std::string_view kWriteFailedLog = "session links: cannot write the file";
inline constexpr std::string_view kLogTarget = "kestrune_core::config::session_links";

struct Entry {
  std::string id;
  std::string digest;  // lower-case hex SHA-256 of the link's secret text
  std::uint64_t expires_at = 0;  // ms since 1970
  std::uint64_t created_at = 0;  // ms since 1970
  bool ask = false;
  std::string url;
  // Never stored: known only to the process that made the link, and set while a peer is admitted.
  std::string secret;
  bool claimed = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

KR_JSON_RECORD(Entry, "struct Entry", json::field("id", &Entry::id), json::field("digest", &Entry::digest),
               json::field("expires_at", &Entry::expires_at), json::field("created_at", &Entry::created_at),
               json::field("ask", &Entry::ask), json::field("url", &Entry::url))

}  // namespace kestrune::core::config::session_links

namespace kestrune::core::json {
template <>
struct Codec<config::session_links::Entry> : config::ObjectRecord<config::session_links::Entry> {};
}  // namespace kestrune::core::json

namespace kestrune::core::config::session_links {

struct FileData {
  std::vector<Entry> links;
  friend bool operator==(const FileData&, const FileData&) = default;
};

KR_JSON_RECORD(FileData, "struct FileData", json::field("links", &FileData::links, json::kDefault))

}  // namespace kestrune::core::config::session_links

namespace kestrune::core::json {
template <>
struct Codec<config::session_links::FileData> : config::ObjectRecord<config::session_links::FileData> {};
}  // namespace kestrune::core::json

namespace kestrune::core::config::session_links {

// Strict read of the file's bytes.
json::Result<FileData> read(std::string_view bytes);
// The file's text: pretty, two-space indent, no final line feed.
std::string to_text(const std::vector<Entry>& links);

// The list stored at `path`; a missing, unreadable or bad file gives an empty list, silently.
std::vector<Entry> load_file(const std::filesystem::path& path);
// Writes the whole list (0600 in a 0700 folder: the digests stand for the link secrets).
Result<void, std::error_code> write_store(const std::filesystem::path& path, const std::vector<Entry>& links);
// write_store, logging a failure; the caller keeps its list either way.
bool save(const std::filesystem::path& path, const std::vector<Entry>& links);

}  // namespace kestrune::core::config::session_links
