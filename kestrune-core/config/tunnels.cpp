/*
 * Stores the tunnel list and service flag as JSON, and decides which records survive a comparison
 * with the server's list. Loading falls back to a default FileData on failure. keep_record may
 * change the record it is given but leaves saving to its caller.
 */
#include "kestrune-core/config/tunnels.hpp"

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

namespace {

// A missing member, or one that is not a boolean, counts as false.
bool is_true(const json::Value& object, std::string_view member) {
  const json::Value* v = object.find(member);
  const bool* b = v ? v->if_bool() : nullptr;
  return b && *b;
}

}  // namespace

bool keep_record(Local& record, std::string_view user_id, std::span<const json::Value> server_tunnels) {
  if (!record.user.empty() && record.user != user_id) return true;
  if (record.user.empty() && user_id.empty()) return true;
  // From here on a user is signed in, and the record is either theirs or has no owner.
  for (const json::Value& tunnel : server_tunnels) {
    const json::Value* id = tunnel.find(kTunnelIdMember);
    const std::string* id_text = id ? id->if_string() : nullptr;
    if (!id_text || *id_text != record.id) continue;
    if (is_true(tunnel, kThisDeviceMember)) {
      record.user = std::string(user_id);
      record.enabled = is_true(tunnel, kEnabledMember);
      return true;
    }
    return is_true(tunnel, kDetachedMember);
  }
  return false;
}

Result<void, std::error_code> save_file(const std::filesystem::path& path, const FileData& data) {
  return write_text_file(path, to_text(data));
}

}  // namespace kestrune::core::config::tunnels
