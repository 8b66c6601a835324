#pragma once
// The file list of a files offer, sent to the peer before the files themselves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::config::manifest {

// The clipboard pulls fail with this text followed by the reading error.
inline constexpr std::string_view kBadListPrefix = "a bad list of files: ";

struct Entry {
  std::string path;  // relative to the offer's top, "/" between folders
  std::uint64_t size = 0;
  bool dir = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

KR_JSON_RECORD(Entry, "struct Entry", json::field("path", &Entry::path),
               json::field("size", &Entry::size, json::kDefault), json::field("dir", &Entry::dir, json::kDefault))

}  // namespace kestrune::core::config::manifest

namespace kestrune::core::json {
template <>
struct Codec<config::manifest::Entry> : config::ObjectRecord<config::manifest::Entry> {};
}  // namespace kestrune::core::json

namespace kestrune::core::config::manifest {

struct Manifest {
  std::vector<Entry> entries;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

KR_JSON_RECORD(Manifest, "struct Manifest", json::field("entries", &Manifest::entries))

}  // namespace kestrune::core::config::manifest

namespace kestrune::core::json {
template <>
struct Codec<config::manifest::Manifest> : config::ObjectRecord<config::manifest::Manifest> {};
}  // namespace kestrune::core::json

namespace kestrune::core::config::manifest {

json::Result<Manifest> read(std::string_view bytes);
// Compact, every entry with all three keys.
std::string to_text(const Manifest& manifest);
// "a bad list of files: <message> at line L column C"
std::string bad_list_text(const json::Error& error);

}  // namespace kestrune::core::config::manifest

namespace kestrune::core::config {
using manifest::Manifest;
}  // namespace kestrune::core::config
