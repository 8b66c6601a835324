#include "kestrune-core/config/peer_keys.hpp"

#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::config::known_peers {

namespace {
constexpr std::size_t kPinHexLength = 64;
}  // namespace

json::Result<Table> read(std::string_view bytes) { return json::from_text<Table>(bytes); }

std::string to_text(const Table& table) { return json::to_text(table, json::Style::Compact); }

std::string peer_name(std::string_view relay_address, std::uint64_t device_number) {
  return text::to_lower(relay_address) + "/" + std::to_string(device_number);
}

std::optional<ByteArray<32>> parse_pin(std::string_view value) {
  if (value.size() != kPinHexLength) return std::nullopt;
  Bytes raw;
  if (!from_hex(value, raw) || raw.size() != 32) return std::nullopt;
  ByteArray<32> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

Loaded Store::load() const {
  auto bytes = read_file_bytes(path_);
  if (!bytes.ok()) {
    if (is_missing_file(bytes.error())) return Loaded{{}, LoadState::Missing};
    log::warn(kLogTarget, kUnreadableKeptLog, {{"path", path_}, {"error", bytes.error()}});
    return Loaded{{}, LoadState::Unreadable};
  }
  auto parsed = read(*bytes);
  if (!parsed.ok()) {
    log::warn(kLogTarget, kUnreadableKeptLog, {{"path", path_}, {"error", parsed.error().to_string()}});
    return Loaded{{}, LoadState::Unreadable};
  }
  return Loaded{std::move(parsed).value(), LoadState::Loaded};
}

std::optional<Pin> Store::lookup(std::string_view relay_address, std::uint64_t device_number) const {
  const Loaded loaded = load();
  const std::string name = peer_name(relay_address, device_number);
  const auto it = loaded.table.find(name);
  if (it == loaded.table.end()) return std::nullopt;
  auto key = parse_pin(it->second);
  if (!key) return std::nullopt;
  const auto mark = loaded.table.find(name + std::string(kVersionMarkSuffix));
  return Pin{*key, mark != loaded.table.end() && mark->second == kVersionMarkValue};
}

void Store::save(std::string_view name, const ByteArray<32>& key, bool v6) const {
  Loaded loaded = load();
  if (loaded.state == LoadState::Unreadable) return;
  const auto old = loaded.table.find(std::string(name));
  if (old != loaded.table.end() && !parse_pin(old->second)) log::warn(kLogTarget, kMalformedPinLog, {{"peer", name}});
  loaded.table[std::string(name)] = to_hex(key);
  if (v6) loaded.table[std::string(name) + std::string(kVersionMarkSuffix)] = std::string(kVersionMarkValue);
  write(loaded.table);
}

void Store::forget(std::string_view name) const {
  Loaded loaded = load();
  if (loaded.state == LoadState::Unreadable) return;
  loaded.table.erase(std::string(name));
  loaded.table.erase(std::string(name) + std::string(kVersionMarkSuffix));
  write(loaded.table);
}

bool Store::write(const Table& table) const {
  auto r = write_text_file(path_, to_text(table));
  if (!r.ok()) {
    log::warn(kLogTarget, kSaveFailedLog, {{"path", path_}, {"error", r.error()}});
    return false;
  }
  return true;
}

}  // namespace kestrune::core::config::known_peers
