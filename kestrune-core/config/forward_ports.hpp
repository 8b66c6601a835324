#pragma once
// forwards.json: the local TCP port each port forward used last.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::config {

inline constexpr std::string_view kForwardsFileName = "forwards.json";

struct PortsFile {
  std::map<std::string, std::uint16_t> ports;

  static json::Result<PortsFile> read(std::string_view bytes);
  // Pretty, two-space indent.
  std::string to_text() const;

  friend bool operator==(const PortsFile&, const PortsFile&) = default;
};

KR_JSON_RECORD(PortsFile, "struct PortsFile", json::field("ports", &PortsFile::ports, json::kDefault))

// The port remembered for a forward; a missing, unreadable or bad file gives none.
std::optional<std::uint16_t> remembered_port(const std::filesystem::path& path, std::string_view name);
// Sets the forward's port and writes the whole table (a bad file counts as an
// empty table). A failure to write is ignored.
void remember_port(const std::filesystem::path& path, std::string_view name, std::uint16_t port);

}  // namespace kestrune::core::config

namespace kestrune::core::json {
template <>
struct Codec<config::PortsFile> : config::ObjectRecord<config::PortsFile> {};
}  // namespace kestrune::core::json
