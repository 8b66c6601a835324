/*
 * Keeps a small name-to-port table in a JSON file. Both the lookup and the update go through load,
 * which turns a failed read or parse into an empty table, so callers see no error. The update
 * rereads the file first, so entries for other names survive the rewrite.
 */
#include "kestrune-core/config/forward_ports.hpp"

namespace kestrune::core::config {

namespace {
PortsFile load(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return {};
  auto parsed = PortsFile::read(*bytes);
  if (!parsed.ok()) return {};
  return std::move(parsed).value();
}
}  // namespace

json::Result<PortsFile> PortsFile::read(std::string_view bytes) { return json::from_text<PortsFile>(bytes); }

std::string PortsFile::to_text() const { return json::to_text(*this, json::Style::Pretty); }

std::optional<std::uint16_t> remembered_port(const std::filesystem::path& path, std::string_view name) {
  const PortsFile file = load(path);
  const auto it = file.ports.find(std::string(name));
  if (it == file.ports.end()) return std::nullopt;
  return it->second;
}

void remember_port(const std::filesystem::path& path, std::string_view name, std::uint16_t port) {
  PortsFile file = load(path);
  // Inserts a new name or overwrites its old port.
  file.ports[std::string(name)] = port;
  // Replaced whole, so a crash mid-write cannot leave a truncated table.
  (void)write_text_file(path, file.to_text());
}

}  // namespace kestrune::core::config
